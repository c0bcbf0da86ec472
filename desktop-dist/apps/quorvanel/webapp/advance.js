// After a confirmed pickup: the next target is the nearest unserviced stop from where the
// truck is, then home; "✓ Done" at home completes the run and offers it again. The
// progress record follows every change, so a reload mid-route resumes.
import { state } from './state.js';
import { hooks } from './hooks.js';
import { buildDisplayList } from './stop-records.js';
import { clearStoredProgress, readStoredProgress, saveProgress } from './progress.js';
import { renderWaypointList } from './stop-list.js';
import { updateStopHud } from './hud.js';
import { getDistanceMeters } from './route-geometry.js';
import { updateMarkerOpacity, updateRouteSegments } from './route-line.js';
import { updateRoute } from './routing.js';
import { clearDirections, updateDirections } from './directions.js';
import { textEl } from './markup.js';
import { computeStopsSkipped, isCustomerStop, nextNavIndexAfterService, stopIdentity } from '../../../shared/any-order-nav.js';
import { QUORVANEL_VERSION } from '../../../shared/version.js';
import { holdFocus } from '../../../shared/dialog-focus.js';

function removePopupNow() {
  document.getElementById('arrival-popup')?.remove();
  state._activeArrival = null;
}

// The next entry in configured order from `from` on, passing serviced customer stops.
function nextIndexInOrder(list, from) {
  let i = from;
  while (i < list.length && isCustomerStop(list[i]) && state.servicedStopIds.has(stopIdentity(list[i]))) i++;
  return Math.min(i, list.length);
}

export function advanceToNextStop() {
  const list = buildDisplayList(state.waypoints);
  // The stop whose popup was confirmed, not the entry at the cursor: a jump while the
  // popup was open moved the cursor to a stop nobody has visited.
  const confirmed = state._activeArrival?.waypoint ?? list[state.currentStopIndex] ?? null;
  removePopupNow();
  if (confirmed && !confirmed.isReturnHome) {
    const id = stopIdentity(confirmed);
    if (id !== null) state.servicedStopIds.add(id);
  }
  hooks.dropLocalDetour();

  const position = state.userLatLng;
  const confirmedIndex = confirmed ? list.findIndex((entry) => stopIdentity(entry) === stopIdentity(confirmed)) : -1;
  if (position) {
    state.currentStopIndex = nextNavIndexAfterService({
      lat: position[0],
      lon: position[1],
      displayList: list,
      servicedIds: state.servicedStopIds,
      justServiced: confirmed,
      distanceFn: getDistanceMeters,
    }).index;
  } else {
    const from = (confirmedIndex >= 0 ? confirmedIndex : state.currentStopIndex) + 1;
    state.currentStopIndex = nextIndexInOrder(list, from);
  }

  state.arrivalPopupShown = false;
  if (state.legTracker) state.legTracker._legAdvanceFromStop = true;
  hooks.resetLegProgress();
  hooks.resetArrivalHysteresis();
  saveProgress();

  renderWaypointList();
  updateRoute();
  updateRouteSegments();
  updateMarkerOpacity();
  updateDirections();
  updateStopHud();
  hooks.updateMarkArrivedButton();
  hooks.drawArrivalCircle();

  if (position) hooks.checkArrival(position[0], position[1]);
}

// Stops of this run that another page of the device served are served here as well:
// a popup open for one of them goes, as its confirmation there wrote the stop's row,
// and a target served there gives way to the next, so home comes once every stop is
// served on any page.
export function takeServedElsewhere(ids) {
  if (!state.routeStarted) return;
  const added = [...ids].map(String).filter((id) => !state.servicedStopIds.has(id));
  if (added.length === 0) return;
  for (const id of added) state.servicedStopIds.add(id);
  const list = buildDisplayList(state.waypoints);
  const served = (entry) => Boolean(entry) && !entry.isReturnHome && added.includes(stopIdentity(entry));
  const open = state._activeArrival?.waypoint ?? null;
  if (open ? served(open) : served(list[state.currentStopIndex])) {
    advanceToNextStop();
    return;
  }
  saveProgress();
  renderWaypointList();
  updateRouteSegments();
  updateMarkerOpacity();
  updateStopHud();
}

export function completeRoute() {
  removePopupNow();
  hooks.dropLocalDetour();
  const position = state.userLatLng;
  if (position) {
    hooks.uploadLocationNow({
      lat: position[0],
      lon: position[1],
      accuracy: state.lastGpsAccuracyM,
      speed: state.lastSpeedMps,
      heading: state.lastHeadingDeg,
      timestamp: Date.now(),
    });
  }
  const planned = buildDisplayList(state.waypoints).filter(isCustomerStop).length;
  hooks.setSessionStopsSkipped(computeStopsSkipped(planned, state.servicedStopIds.size));
  hooks.endRunSession('completed');

  state.routeStarted = false;
  window.__quorvanelRouteActive = false;
  state.currentStopIndex = 0;
  state.servicedStopIds = new Set();
  state.arrivalPopupShown = false;
  hooks.resetTurnVoiceState();
  hooks.resetArrivalHysteresis();
  clearStoredProgress();

  renderWaypointList();
  updateRouteSegments();
  updateMarkerOpacity();
  clearDirections();
  updateStopHud();
  hooks.updateMarkArrivedButton();
  hooks.drawArrivalCircle();
  try {
    window.dispatchEvent(new CustomEvent('quorvanel-route-completed'));
  } catch {
    // nobody listening is no failure
  }
}

function homeEntry() {
  return state.waypoints.find((wp) => wp?.isHome) ?? state.waypoints[0] ?? null;
}

export function showRouteRestartPopup() {
  const home = homeEntry();
  if (!home) return;
  hooks.showStartRoutePopup(home, { restart: true });
}

export function showStartRoutePopup(waypoint) {
  hooks.showStartRoutePopup(waypoint);
}

export function showRouteCompletePopup() {
  document.getElementById('arrival-popup')?.remove();
  state._activeArrival = null;
  state.arrivalPopupShown = true;
  const line = textEl('p', 'route-complete-text');
  line.append("You're back at ", textEl('strong', '', 'Home'), '. Tap done when finished.');
  const back = textEl('button', 'route-complete-back', 'BACK');
  back.type = 'button';
  const done = textEl('button', 'route-complete-done', '✓ Done');
  done.type = 'button';
  done.setAttribute('aria-label', 'Done');
  const buttons = textEl('div', 'route-complete-buttons');
  buttons.append(back, done);
  const card = textEl('div', 'arrival-card route-complete-card');
  const title = textEl('div', 'route-complete-title', 'Route complete');
  title.id = 'route-complete-title';
  card.append(title, line, buttons, textEl('div', 'route-complete-version', `v${QUORVANEL_VERSION}`));
  const popup = textEl('div', 'arrival-popup route-complete');
  popup.id = 'arrival-popup';
  popup.dataset.purpose = 'route-complete';
  popup.setAttribute('role', 'dialog');
  popup.setAttribute('aria-modal', 'true');
  popup.setAttribute('aria-labelledby', 'route-complete-title');
  popup.append(card);
  popup.addEventListener('click', (event) => event.stopPropagation());

  back.addEventListener('click', async () => {
    hooks.stopSimulationDrive();
    popup.remove();
    state.arrivalPopupShown = false;
    const ending = state.routeStarted ? hooks.endRunSessionBeforeLeaving('abandoned') : null;
    state.routeStarted = false;
    window.__quorvanelRouteActive = false;
    clearStoredProgress();
    // The run's final row is on its way (bounded) before the page leaves.
    await Promise.resolve(ending).catch((error) => console.warn('Ending the run before leaving failed:', error));
    hooks.returnToRouteList();
  });
  done.addEventListener('click', () => {
    popup.remove();
    hooks.stopSimulationDrive();
    completeRoute();
    showRouteRestartPopup();
  });
  document.body.appendChild(popup);
  holdFocus(popup, { first: done, trap: true });
  requestAnimationFrame(() => popup.classList.add('visible'));
  hooks.updateMarkArrivedButton();
}

// The progress record under the names the rest of the app knows.
export const _persistProgress = () => {
  if (state._activeRouteNumber === null) return;
  saveProgress();
};
export const _readPersistedProgress = (routeNumber) => (state.simMode ? null : readStoredProgress(routeNumber).record);
export const _clearPersistedProgress = clearStoredProgress;

Object.assign(hooks, { advanceToNextStop, completeRoute, showRouteCompletePopup, takeServedElsewhere });
Object.assign(window, { advanceToNextStop, completeRoute, showRouteRestartPopup });
