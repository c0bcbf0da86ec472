// The driver app: boot order and wiring. Each concern lives in a module beside this one
// and shares the page state of state.js. A concern that arrives later is imported here,
// before the boot below, and fills its entries of hooks.js at its top level. Statements
// run in the order the page needs them: nothing but the team gate runs before it, and
// the route loads last, once the map and the controls are wired.
import { requireTeamSession } from '../../../shared/team-auth.js';
import { applyTheme, loadWebFont } from '../../../shared/theme.js';
import { createBackendClient } from '../../../shared/supabase.js';
import { initAutoUpdate } from '../../../shared/updater.js';
import { state, initState, readPageParams } from './state.js';
import { hooks } from './hooks.js';
import { setBackendClient } from './backend.js';
import {
  createMap,
  startRotationLoop,
  setMapViewMode,
  frameFromDeviceCopy,
} from './map-view.js';
import { updateGpsHudStatus } from './hud.js';
import { wireSidebar } from './sidebar.js';
import { showVersionBadge, setupVersionPanel, startScanBox, linkTitleToLauncher } from './branding.js';
import { loadUserWaypoints, refreshRouteNotesButton } from './route-load.js';
import { wireWaypointList } from './stop-list.js';
// Route line, rerouting, directions and voice, geolocation intake, run start.
import './route-line.js';
import './routing.js';
import './directions.js';
import './position.js';
import './run-start.js';
// Offline sync: the start gate, the CONFIG button and sheet, the tile prefetch.
import './offline-status.js';
import './tile-prefetch.js';
// Serial position sources, arrival, the arrival popup and pickup rows, stop advance.
import './position-serial.js';
import './arrival.js';
import './pickups.js';
import './arrival-popup.js';
import './advance.js';
// Run sessions, fix recording, the write path and the outbox drains.
import './run-session.js';
// The CONFIG sheet's GPS and keypad sections, and the truck keypad itself.
import './config-gps.js';
import './keypad.js';
// Stop-proof photos and the truck cameras' section of the CONFIG sheet.
import './proof-capture.js';
import './camera-config.js';
// Capture-order mode: its gate, recording and upload status.
import './capture.js';
// Simulated driving and the debug panel; the staged stop reorder of a simulation.
import './simulation.js';
import './staged-reorder.js';

// 1. Team gate: without a team session the page leaves for the login and stops here.
requireTeamSession('../../../login/');

// 2. Theme and the background update check.
applyTheme();
loadWebFont();
initAutoUpdate();

// 3. Mode flags; the mode header once the document is ready.
initState(readPageParams());
if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', () => hooks.drawModeHeader(), { once: true });
} else {
  hooks.drawModeHeader();
}

// 4. The page's own team-scoped backend client (it sends the device token).
setBackendClient(createBackendClient({ createClient: globalThis.supabase.createClient }));

// 5. Map with its handlers, version badge, position marker, rotation loop, GPS status.
createMap(document.getElementById('map'));
showVersionBadge();
linkTitleToLauncher(state.driverId, state.truckId);
startScanBox();
startRotationLoop();
updateGpsHudStatus();
setInterval(updateGpsHudStatus, 1000);

// 6. The other concerns' start-up.
hooks.setupSerialGpsControls();
hooks.setupSimulationPanel();
frameFromDeviceCopy(state.routeNumber);
hooks.startOutboxDrains();
hooks.startRunSessionLifecycle();
hooks.startPositionInput();
hooks.setupKeypad();
setupVersionPanel();
hooks.setupArrivalRadiusSheet();
hooks.setupTilePrefetchMessages();
document.getElementById('route-info').textContent = 'Add waypoints to create a route';
hooks.setupVoice();
hooks.setupSyncDebugLog();

// 7. The route load 500 ms on; connectivity, view mode, notes and sidebar controls.
setTimeout(async () => {
  // 8. The route, then the sync status (which also decides whether GO may be used).
  // The marks let a benchmark time the load to the drawn list.
  performance.mark('route-load-start');
  await loadUserWaypoints();
  await hooks.refreshSyncStatus();
}, 500);
window.addEventListener('online', () => hooks.refreshSyncStatus());
window.addEventListener('offline', () => hooks.refreshSyncStatus());

document.getElementById('map-view-toggle').addEventListener('click', (event) => {
  event.stopPropagation();
  setMapViewMode(state.mapViewMode === 'auto' ? 'manual' : 'auto');
});
document.getElementById('route-notes-btn').addEventListener('click', (event) => {
  event.stopPropagation();
  hooks.openRouteNotesPopup();
});
refreshRouteNotesButton();
wireSidebar();
wireWaypointList();
