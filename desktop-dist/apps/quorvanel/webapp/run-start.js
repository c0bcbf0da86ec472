// Starting a run (GO): the route counts as started, the leg progress and the spoken
// turns begin afresh, and the line, the directions and the camera take over. The
// readiness check in front of it and the run session belong to their own concerns,
// through the hooks.
import { state } from './state.js';
import { hooks } from './hooks.js';
import { setFollowView, setMapViewMode } from './map-view.js';
import { updateStopHud } from './hud.js';
import { saveProgress } from './progress.js';
import { renderWaypointList } from './stop-list.js';
import { _resetLegProgress, updateMarkerOpacity, updateRouteSegments } from './route-line.js';
import { updateRoute } from './routing.js';
import { _resetTurnVoiceState, updateDirections } from './directions.js';

const GATE_FADE_MS = 300;

function removeStartGate() {
  const popup = document.getElementById('arrival-popup');
  if (!popup) return;
  popup.classList.remove('visible');
  setTimeout(() => popup.remove(), GATE_FADE_MS);
}

export function startRoute() {
  if (state.captureMode) return;
  if (hooks.routeStartBlocked()) return;
  removeStartGate();

  state.routeStarted = true;
  window.__quorvanelRouteActive = true;
  hooks.startRunSession();

  hooks.allowArrivalPopupAgain();
  const sheet = document.getElementById('offline-footer');
  if (sheet) sheet.hidden = true;
  _resetLegProgress();
  _resetTurnVoiceState();
  saveProgress();

  renderWaypointList();
  updateMarkerOpacity();
  updateRoute();
  updateRouteSegments();
  updateDirections();
  const bar = document.getElementById('directions-bar');
  if (bar) bar.hidden = false;
  updateStopHud();
  hooks.updateMarkArrivedButton();

  if (state.simMode) {
    hooks.enterSimulation();
    return;
  }
  if (state.userLatLng) {
    if (state.mapViewMode === 'auto') setFollowView(state.userLatLng[0], state.userLatLng[1]);
    else setMapViewMode('auto');
    hooks.sendCurrentPosition();
  }
}

window.startRoute = startRoute;
window.restartRoute = () => startRoute();
