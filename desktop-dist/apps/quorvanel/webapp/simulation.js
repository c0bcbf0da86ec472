// Simulated driving: the debug panel (the D key), manual steps, teleport, snap to the
// next stop and the auto-drive along the route line, and the console-launched
// simulation page (`sim=1`): its header chrome, its switch into simulated driving at
// home after GO, and the one-time grant that lets it change the route's stop order.
import { state } from './state.js';
import { hooks } from './hooks.js';
import { placePositionMarker, setDrivePerspective, setFollowView } from './map-view.js';
import { startGpsTracking, stopGpsTracking } from './position.js';
import { _currentLegIndexForRoute, _resetLegProgress, displayList, updateRouteSegments } from './route-line.js';
import { getEffectiveArrivalRadiusMeters } from './arrival.js';
import { getDistanceMeters, legCoordsAt } from './route-geometry.js';
import { hasLegs } from './route-rules.js';
import { buildAdminReturnUrl } from '../../../shared/navigation.js';
import {
  SIM_DEFAULT_SPEED_MPS,
  SIM_GRANT_KEY,
  clampPanelPosition,
  defaultPanelPosition,
  frameSeconds,
  grantMatches,
  manualStep,
  parseSimSpeed,
  simKeyAction,
  simSpeedMphText,
  stepAlongLeg,
  straightToward,
} from './simulation-rules.js';

Object.assign(state, {
  simulationMode: false,
  simLat: null,
  simLon: null,
  simSpeed: SIM_DEFAULT_SPEED_MPS,
  teleportMode: false,
  debugPanelUserPositioned: false,
  // Whether this simulation page may write the route's stop order (the console's grant).
  simOrderGrant: false,
});

let autoDriveFrame = null;
let autoDriving = false;
let prevFrameTs = 0;

const $ = (id) => document.getElementById(id);
// Written on every auto-drive frame: only a changed text touches the page.
const setText = (id, text) => {
  const element = $(id);
  if (element && element.textContent !== text) element.textContent = text;
};
const finite = (...values) => values.every((v) => typeof v === 'number' && Number.isFinite(v));

function homeStop() {
  const list = state.waypoints;
  return list.find((record) => record.isHome) ?? list[0] ?? null;
}

// Per-frame timings for the benchmark: off unless the page asks for them.
function timed(name, work) {
  if (!globalThis.__QV_SIM_TIMING__) return work();
  const start = performance.now();
  const out = work();
  performance.measure(`sim-${name}`, { start, end: performance.now() });
  return out;
}

// --- Publishing a position ---------------------------------------------------------

export function updateSimPosition() {
  const lat = state.simLat;
  const lon = state.simLon;
  if (!finite(lat, lon)) return;
  setText('sim-position', `${lat.toFixed(5)}, ${lon.toFixed(5)}`);
  state.userLatLng = [lat, lon];
  state.initialFramingDone = true;
  timed('camera', () => {
    placePositionMarker(lat, lon, state.lastHeadingDeg);
    if (state.mapViewMode === 'auto') setFollowView(lat, lon);
  });
  timed('arrival', () => hooks.checkArrival(lat, lon));
  timed('directions', () => hooks.updateDirections());
  if (state.routeStarted && hasLegs(state.routeData)) timed('segments', () => updateRouteSegments());
  timed('record', () =>
    hooks.recordLocationSample({
      lat,
      lon,
      accuracy: 5,
      speed: state.lastSpeedMps,
      heading: state.lastHeadingDeg,
      timestamp: Date.now(),
    }),
  );
}

function setSimPosition(lat, lon) {
  state.simLat = lat;
  state.simLon = lon;
}

function turnTo(heading) {
  if (!finite(heading)) return;
  state.lastHeadingDeg = heading;
  state.targetBearing = heading;
  placePositionMarker(state.simLat, state.simLon, heading);
}

// --- Movement ----------------------------------------------------------------------

export function _moveSimStraightToward(target, advanceMeters) {
  const next = straightToward([state.simLat, state.simLon], target, advanceMeters);
  setSimPosition(next.lat, next.lon);
  turnTo(next.heading);
}

// Along the leg being driven, the leg the solid line is drawn from.
export function moveAlongRoute(target, advanceMeters) {
  const route = state.routeData;
  const legIndex = _currentLegIndexForRoute(route);
  const leg = hasLegs(route) ? legCoordsAt(route, legIndex) : [];
  if (leg.length < 2) {
    _moveSimStraightToward([target.lat, target.lon], advanceMeters);
    return;
  }
  const step = stepAlongLeg(state.legTracker, leg, legIndex, [state.simLat, state.simLon], advanceMeters);
  if (step.merge) {
    _moveSimStraightToward(step.merge, advanceMeters);
    return;
  }
  setSimPosition(step.lat, step.lon);
  turnTo(step.heading);
}

export function moveSimPosition(direction) {
  if (!state.simulationMode || !finite(state.simLat, state.simLon)) return;
  const next = manualStep([state.simLat, state.simLon], direction);
  if (!next) return;
  setSimPosition(next[0], next[1]);
  setText('speed', '-- mph');
  setText('nav-speed', '-- mph');
  updateSimPosition();
}

// --- Auto-drive --------------------------------------------------------------------

function autoDriveStep(ts) {
  autoDriveFrame = null;
  if (!autoDriving) return;
  const dt = frameSeconds(ts, prevFrameTs);
  prevFrameTs = ts;
  if (dt !== null) {
    const list = displayList();
    if (state.currentStopIndex >= list.length) {
      stopAutoDrive();
      return;
    }
    const target = list[state.currentStopIndex];
    const away = getDistanceMeters(state.simLat, state.simLon, target.lat, target.lon);
    if (away > getEffectiveArrivalRadiusMeters(target)) {
      timed('move', () => moveAlongRoute(target, state.simSpeed * dt));
      const mph = simSpeedMphText(state.simSpeed);
      setText('speed', mph);
      setText('nav-speed', mph);
    }
    timed('publish', () => updateSimPosition());
  }
  if (autoDriving) autoDriveFrame = requestAnimationFrame(autoDriveStep);
}

export function startAutoDrive() {
  if (!state.simulationMode || state.waypoints.length === 0 || !finite(state.simLat, state.simLon)) return;
  autoDriving = true;
  const button = $('sim-follow-route');
  if (button) {
    button.textContent = 'Stop driving';
    button.classList.add('driving');
  }
  setDrivePerspective(state.mapViewMode === 'auto');
  prevFrameTs = 0;
  _resetLegProgress();
  if (autoDriveFrame === null) autoDriveFrame = requestAnimationFrame(autoDriveStep);
}

export function stopAutoDrive() {
  autoDriving = false;
  if (autoDriveFrame !== null) cancelAnimationFrame(autoDriveFrame);
  autoDriveFrame = null;
  prevFrameTs = 0;
  const button = $('sim-follow-route');
  if (button) {
    button.textContent = 'Auto-drive route';
    button.classList.remove('driving');
  }
  setDrivePerspective(false);
  state.targetBearing = 0;
  state.map?.setBearing(0);
}

function snapToNextWaypoint() {
  if (!state.simulationMode || state.waypoints.length === 0) return;
  const entry = displayList()[state.currentStopIndex];
  if (!entry || !finite(entry.lat, entry.lon)) return;
  setSimPosition(entry.lat, entry.lon);
  updateSimPosition();
}

function setTeleport(on) {
  state.teleportMode = Boolean(on);
  $('sim-teleport')?.classList.toggle('active', state.teleportMode);
}

// --- Mode --------------------------------------------------------------------------

export function setMode(mode) {
  const sim = mode === 'sim';
  state.simulationMode = sim;
  $('mode-sim')?.classList.toggle('active', sim);
  $('mode-gps')?.classList.toggle('active', !sim);
  const controls = $('sim-controls');
  if (controls) controls.hidden = !sim;
  if (sim) {
    const panel = $('debug-panel');
    if (panel) {
      panel.hidden = false;
      panel.classList.remove('minimized');
    }
    updateDebugPanelChrome();
    applyPanelPosition();
    stopGpsTracking();
    const home = homeStop();
    if (state.userLatLng) setSimPosition(state.userLatLng[0], state.userLatLng[1]);
    else if (home && finite(home.lat, home.lon)) setSimPosition(home.lat, home.lon);
    state.targetBearing = 0;
    state.map?.setBearing(0);
    setDrivePerspective(false);
    // A started simulation page jumps to home next; that jump is the run's first fix.
    if (finite(state.simLat, state.simLon) && !(state.simMode && state.routeStarted)) updateSimPosition();
    return;
  }
  updateDebugPanelChrome();
  stopAutoDrive();
  setTeleport(false);
  setDrivePerspective(state.mapViewMode === 'auto');
  startGpsTracking();
}

// After GO on a simulation page: simulated driving from home, so the run's first fix is
// the route's home point and never the operator's own location.
export function _enterAdminSimulationMode() {
  if (state.waypoints.length === 0 || !state.routeStarted) return;
  try {
    setMode('sim');
    const home = homeStop();
    if (home && finite(home.lat, home.lon)) {
      setSimPosition(home.lat, home.lon);
      updateSimPosition();
    }
  } catch (error) {
    console.warn('Simulation start failed:', error);
  }
}

export function _resetSimulationAfterRoute() {
  stopAutoDrive();
  setTeleport(false);
}

// --- The debug panel ---------------------------------------------------------------

const PANEL_HTML = `
<div id="debug-header" class="debug-header"><span class="debug-title">Simulation Mode</span><button type="button" id="debug-close">Hide</button></div>
<div class="debug-body">
  <div class="debug-row"><span>Mode:</span><button type="button" id="mode-gps" class="active">GPS</button><button type="button" id="mode-sim">Simulate</button></div>
  <div id="sim-controls" hidden>
    <div class="debug-row"><span>Position:</span><span id="sim-position">--</span></div>
    <div class="debug-row"><span>Move:</span><button type="button" class="move-btn" data-direction="n">N</button><button type="button" class="move-btn" data-direction="w">W</button><button type="button" class="move-btn" data-direction="s">S</button><button type="button" class="move-btn" data-direction="e">E</button></div>
    <div class="debug-row"><span id="sim-speed-name">Speed:</span><input type="range" id="sim-speed" aria-labelledby="sim-speed-name" min="2" max="360" step="1" value="15"><span id="sim-speed-label">15 m/s</span></div>
    <div class="debug-row debug-actions"><span>Actions:</span><button type="button" id="sim-teleport">Click map to teleport</button><button type="button" id="sim-snap-waypoint">Snap to next waypoint</button><button type="button" id="sim-follow-route">Auto-drive route</button></div>
    <div class="debug-hint">Keyboard: Arrow keys or WASD to move</div>
  </div>
</div>`;

export function updateDebugPanelChrome() {
  const panel = $('debug-panel');
  const title = panel?.querySelector('.debug-title');
  const close = $('debug-close');
  if (!panel || !title || !close) return;
  let text;
  let label;
  if (state.simulationMode) {
    const minimized = panel.classList.contains('minimized');
    title.textContent = 'Sim Controls';
    text = minimized ? '□' : '−';
    label = minimized ? 'Open controls' : 'Minimize controls';
  } else {
    panel.classList.remove('minimized');
    title.textContent = 'Simulation Mode';
    text = 'Hide';
    label = 'Hide controls';
  }
  close.textContent = text;
  close.title = label;
  close.setAttribute('aria-label', label);
}

function placePanel(position) {
  const panel = $('debug-panel');
  if (!panel) return;
  const rect = panel.getBoundingClientRect();
  const at = clampPanelPosition(position, { width: rect.width, height: rect.height }, globalThis);
  Object.assign(panel.style, { left: `${at.left}px`, top: `${at.top}px`, right: 'auto', bottom: 'auto' });
}

function placeAtDefault() {
  const panel = $('debug-panel');
  if (!panel || panel.hidden || state.debugPanelUserPositioned) return;
  const wrapper = $('map-wrapper');
  placePanel(
    defaultPanelPosition({
      mapRect: wrapper ? wrapper.getBoundingClientRect() : null,
      panelHeight: panel.getBoundingClientRect().height,
      sidebarHidden: document.body.classList.contains('sidebar-hidden'),
      innerHeight: globalThis.innerHeight,
    }),
  );
}

// The user's place clamped again, or the default.
export function applyPanelPosition() {
  const panel = $('debug-panel');
  if (!panel || panel.hidden) return;
  if (!state.debugPanelUserPositioned) {
    placeAtDefault();
    return;
  }
  const rect = panel.getBoundingClientRect();
  placePanel({ left: rect.left, top: rect.top });
}

function toggleMinimized() {
  const panel = $('debug-panel');
  if (!panel) return;
  panel.classList.toggle('minimized');
  updateDebugPanelChrome();
  applyPanelPosition();
}

function onPanelKey() {
  const panel = $('debug-panel');
  if (!panel) return;
  if (state.simulationMode) {
    panel.hidden = false;
    toggleMinimized();
    return;
  }
  panel.hidden = !panel.hidden;
  if (!panel.hidden) applyPanelPosition();
  updateDebugPanelChrome();
}

function wirePanelDrag(panel) {
  const header = $('debug-header');
  let grab = null;
  header.addEventListener('pointerdown', (event) => {
    if (event.button !== 0 || event.target.closest('button')) return;
    const rect = panel.getBoundingClientRect();
    state.debugPanelUserPositioned = true;
    grab = { dx: event.clientX - rect.left, dy: event.clientY - rect.top };
    header.setPointerCapture?.(event.pointerId);
    panel.classList.add('dragging');
  });
  header.addEventListener('pointermove', (event) => {
    if (grab) placePanel({ left: event.clientX - grab.dx, top: event.clientY - grab.dy });
  });
  const end = () => {
    grab = null;
    panel.classList.remove('dragging');
  };
  header.addEventListener('pointerup', end);
  header.addEventListener('pointercancel', end);
}

function isTextField(target) {
  const tag = String(target?.tagName ?? '').toUpperCase();
  return tag === 'INPUT' || tag === 'TEXTAREA';
}

function onKey(event) {
  const action = simKeyAction(event, isTextField(event.target));
  if (!action) return;
  if (action === 'panel') {
    onPanelKey();
    event.preventDefault();
    return;
  }
  if (!state.simulationMode) return;
  moveSimPosition(action);
  event.preventDefault();
}

// The console's grant, taken once at load: a match moves it from local storage (shared
// by every tab) into this tab's session storage, so only the tab the console opened may
// write, and a reload of that tab still may. This is as strong as the console's own
// sign-in gate, which is also a check in this browser: it keeps a hand-typed `sim=1`
// address from reordering a route, not someone who controls the browser.
function takeOrderGrant() {
  if (!state.simMode) return false;
  const nonce = new URLSearchParams(globalThis.location?.search ?? '').get('simgrant');
  if (!nonce) return false;
  try {
    const kept = sessionStorage.getItem(SIM_GRANT_KEY);
    if (kept) {
      const grant = JSON.parse(kept);
      if (grant?.nonce === nonce && Number(grant.routeNumber) === state.routeNumber) return true;
    }
    if (!grantMatches(localStorage.getItem(SIM_GRANT_KEY), { nonce, routeNumber: state.routeNumber, nowMs: Date.now() })) {
      return false;
    }
    localStorage.removeItem(SIM_GRANT_KEY);
    sessionStorage.setItem(SIM_GRANT_KEY, JSON.stringify({ nonce, routeNumber: state.routeNumber }));
    return true;
  } catch {
    return false;
  }
}

export function setupSimulationPanel() {
  state.simOrderGrant = takeOrderGrant();
  const panel = $('debug-panel');
  if (!panel) return;
  panel.innerHTML = PANEL_HTML;
  $('mode-gps').addEventListener('click', () => setMode('gps'));
  $('mode-sim').addEventListener('click', () => setMode('sim'));
  $('debug-close').addEventListener('click', () => {
    if (state.simulationMode) toggleMinimized();
    else panel.hidden = true;
  });
  for (const button of panel.querySelectorAll('.move-btn')) {
    button.addEventListener('click', () => moveSimPosition(button.dataset.direction));
  }
  const slider = $('sim-speed');
  slider.addEventListener('input', () => {
    state.simSpeed = parseSimSpeed(slider.value);
    setText('sim-speed-label', `${state.simSpeed} m/s`);
  });
  $('sim-teleport').addEventListener('click', () => setTeleport(!state.teleportMode));
  $('sim-snap-waypoint').addEventListener('click', () => snapToNextWaypoint());
  $('sim-follow-route').addEventListener('click', () => (autoDriving ? stopAutoDrive() : startAutoDrive()));
  state.map?.on('click', (event) => {
    if (!state.simulationMode || !state.teleportMode) return;
    setSimPosition(event.lngLat.lat, event.lngLat.lng);
    updateSimPosition();
  });
  wirePanelDrag(panel);
  document.addEventListener('keydown', onKey);
  window.addEventListener('resize', () => applyPanelPosition());
  updateDebugPanelChrome();
}

// The simulation page's header: the title leads nowhere, and a badge and a way back to
// the console sit under it.
function drawSimulationChrome() {
  const title = $('app-title');
  if (title) {
    title.removeAttribute('href');
    title.style.cursor = 'default';
  }
  if ($('simulation-chrome')) return;
  const chrome = document.createElement('div');
  chrome.id = 'simulation-chrome';
  const badge = document.createElement('span');
  badge.id = 'simulation-badge';
  badge.textContent = 'simulator';
  const link = document.createElement('a');
  link.id = 'simulation-admin-link';
  link.textContent = '← Admin';
  link.title = 'Return to Map Admin';
  link.href = buildAdminReturnUrl(state.routeNumber, { adminPath: '../../../admin/' });
  chrome.append(badge, link);
  (title?.closest('.title-row') ?? title)?.after(chrome);
}

const drawEarlierHeader = hooks.drawModeHeader;
hooks.drawModeHeader = () => {
  drawEarlierHeader();
  if (state.simMode) drawSimulationChrome();
};

Object.assign(hooks, {
  setupSimulationPanel,
  resetSimulationPanelPosition: applyPanelPosition,
  isSimulatedDrivingManual: () => state.simulationMode && !autoDriving,
  isSimulationDriving: () => state.simulationMode,
  isAutoDriveRunning: () => autoDriving,
  enterSimulation: _enterAdminSimulationMode,
  stopSimulationDrive: _resetSimulationAfterRoute,
});
Object.assign(window, { setMode, startAutoDrive, stopAutoDrive, updateSimPosition });
