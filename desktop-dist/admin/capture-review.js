// The route editor's drive panel: which recorded drive of the open route is reviewed,
// the capture the console was sent back from, the drive's upload state on this device
// and on the server, its path, the queue actions for rows still on this device, the
// launch of a capture, and opening a route with a given drive from the run report.
import { supabase } from '../shared/supabase.js';
import { getTeamSession } from '../shared/team-auth.js';
import { isInShell } from '../shared/gps.js';
import { deriveSessionStatus } from '../shared/reporting.js';
import { backendAnswers, drainOutbox } from '../shared/drain-outbox.js';
import { summarizeCaptureUpload } from '../shared/capture-upload-status.js';
import {
  deleteOutboxItems,
  discardOutboxExceptSession,
  getOutboxItems,
  gpsLogCount,
  outboxCountExceptSession,
  outboxCountForSession,
  outboxRowSessionId,
} from '../apps/quorvanel/webapp/offline-store.js';
import { SESSION_STORAGE_KEY, isOpen } from '../apps/quorvanel/webapp/session-rules.js';
import { state } from './state.js';
import { registerHooks } from './hooks.js';
import { registerRouteHooks, routeHooks } from './route-hooks.js';
import { renderAll } from './render.js';
import { selectRoute } from './route-open.js';
import { setRouteStatus } from './route-save.js';
import { setStatus } from './status.js';
import { formatDateTime } from './report-format.js';
import { FIXES, RUNS } from './report-data.js';
import { currentReport } from './report-detail.js';
import {
  CAPTURE_POLL_MS,
  DRIVE_LIST_LIMIT,
  MIN_INFER_GPS_POINTS,
  QUEUE_WARNING_TAIL,
  capturePanelView,
  clearedText,
  discardConfirmText,
  driveLabel,
  fallbackSummary,
  parseCaptureReturn,
  queueWarningLead,
  shouldPollCapture,
  withoutCaptureKeys,
} from './capture-rules.js';
import {
  _destroyCaptureRoutePathMap,
  _loadAndRenderCaptureRoutePath,
  _setCaptureRoutePathVisible,
  mountReportScrubber,
} from './drive-map.js';

const $ = (id) => document.getElementById(id);
const PICKUP_TABLE = 'map_waypoint_pickup_events';

// --- reads ---

export async function readSessionRow(sessionId) {
  const { data, error } = await supabase.from(RUNS).select('*').eq('id', sessionId).limit(1);
  if (error) throw error;
  return data?.[0] ?? null;
}

// Head-only exact count; a session that answers nothing counts 0.
export async function _fetchServerFixCount(sessionId) {
  if (!sessionId) return 0;
  const { count, error } = await supabase.from(FIXES).select('id', { count: 'exact', head: true }).eq('session_id', sessionId);
  if (error) throw error;
  return count ?? 0;
}

// The newest copy of a session's row still queued on this device: a capture recorded
// here offline is known before its row reaches the server.
async function queuedSessionRow(sessionId) {
  const items = await getOutboxItems().catch(() => []);
  const rows = items.filter((item) => item.table === RUNS && item.row?.id === sessionId);
  return rows.length ? rows[rows.length - 1].row : null;
}

export async function _listInferableSessionsForRoute(routeNumber) {
  if (!Number.isFinite(routeNumber)) return [];
  const { data, error } = await supabase
    .from(RUNS)
    .select('*')
    .eq('route_number', routeNumber)
    .eq('is_simulation', false)
    .eq('superseded_by_split', false)
    .order('started_at', { ascending: false })
    .limit(DRIVE_LIST_LIMIT);
  if (error) throw error;
  const entries = await Promise.all(
    (data ?? []).map(async (session) => {
      const known = Number(session.gps_fix_count) || 0;
      return { session, uploaded: known < MIN_INFER_GPS_POINTS ? await _fetchServerFixCount(session.id) : known };
    }),
  );
  return entries.filter((entry) => entry.uploaded >= MIN_INFER_GPS_POINTS);
}

async function newestCaptureRow(routeNumber) {
  const { data, error } = await supabase
    .from(RUNS)
    .select('*')
    .eq('route_number', routeNumber)
    .eq('session_type', 'order_capture')
    .order('started_at', { ascending: false })
    .limit(1);
  if (error) throw error;
  return data?.[0] ?? null;
}

async function readLogged(sessionId, what) {
  try {
    return (await readSessionRow(sessionId)) ?? (await queuedSessionRow(sessionId));
  } catch (error) {
    console.warn(`Could not read the ${what} session:`, error);
    return null;
  }
}

export async function _resolveRouteCaptureSession(routeNumber, inferableRows) {
  const preferred = state.preferredInferSessionId;
  state.preferredInferSessionId = null;
  if (preferred) {
    const row = await readLogged(preferred, 'preferred');
    if (row && (row.route_number === null || row.route_number === undefined || row.route_number === routeNumber)) return row;
  }
  const watch = state.captureWatch;
  if (watch && !watch.dismissed && watch.routeNumber === routeNumber && watch.sessionId) {
    const row = await readLogged(watch.sessionId, 'watched');
    if (row) return row;
  }
  const selected = state.routeCapture;
  if (selected?.routeNumber === routeNumber && selected.sessionId) {
    const listed = inferableRows.find((entry) => entry.session.id === selected.sessionId);
    const row = listed?.session ?? (await readSessionRow(selected.sessionId));
    if (row) return row;
  }
  if (inferableRows.length) return inferableRows[0].session;
  return newestCaptureRow(routeNumber);
}

export function _activeRouteCaptureSessionId() {
  const open = state.selectedRouteNumber;
  const drive = state.routeCapture;
  if (drive?.sessionId && drive.routeNumber === open) return drive.sessionId;
  const watch = state.captureWatch;
  if (watch && !watch.dismissed && watch.sessionId && watch.routeNumber === open) return watch.sessionId;
  return null;
}

// A run still open in another tab of this browser: its queued rows are not a backlog.
function openRunSessionId() {
  try {
    const record = JSON.parse(localStorage.getItem(SESSION_STORAGE_KEY) ?? 'null');
    return isOpen(record) ? record.id : null;
  } catch {
    return null;
  }
}

// A device store that does not answer (a page that left mid-write can hold the
// database) counts as empty after a while, so the panel still shows the server's state
// instead of waiting for ever.
const DEVICE_READ_MS = 3000;
const deviceCount = (promise) => {
  let timer;
  const limit = new Promise((resolve) => {
    timer = setTimeout(() => resolve(0), DEVICE_READ_MS);
  });
  const counted = Promise.resolve(promise).then((n) => Number(n) || 0, () => 0);
  return Promise.race([counted, limit]).finally(() => clearTimeout(timer));
};

export async function _gatherAdminCaptureUploadStats(sessionId, knownRow = null) {
  const openRun = openRunSessionId();
  const keep = openRun && openRun !== sessionId ? [openRun] : [];
  const [logged, sessionPending, fixPending, orphanPending, olderPending] = await Promise.all([
    deviceCount(sessionId ? gpsLogCount(sessionId) : 0),
    deviceCount(outboxCountForSession(sessionId)),
    deviceCount(outboxCountForSession(sessionId, { table: FIXES })),
    deviceCount(outboxCountExceptSession(sessionId)),
    deviceCount(outboxCountExceptSession(sessionId, { keep })),
  ]);
  let serverUploaded = 0;
  let expected = logged;
  let row = knownRow;
  try {
    serverUploaded = await _fetchServerFixCount(sessionId);
    row ??= sessionId ? await readSessionRow(sessionId) : null;
    expected = Math.max(logged, Number(row?.gps_fix_count) || 0);
  } catch (error) {
    console.warn('Capture upload status: server read failed:', error);
  }
  const summary = summarizeCaptureUpload({ logged, sessionPending, fixPending, orphanPending, serverUploaded, expected });
  return { summary, row, olderPending };
}

// --- the panel ---

let poll = null;
let refreshTicket = 0;
let lastRefresh = Promise.resolve();

function stopPoll() {
  clearInterval(poll);
  poll = null;
}

function panelSkeleton(panel) {
  if (panel.dataset.built) return;
  panel.dataset.built = '1';
  panel.innerHTML = `<div class="capture-panel-head"><h4 id="capturePanelTitle"></h4>
<button type="button" id="captureDismissBtn" class="link-button" hidden>Dismiss</button></div>
<label class="capture-drive-pick">Drive <select id="inferDriveSelect"></select></label>
<p id="capturePanelSummary" class="capture-panel-line"></p>
<p id="capturePanelPhase" class="capture-return-phase"></p>
<p id="captureQueueWarning" class="capture-queue-warning" hidden></p>
<p id="capturePanelSession" class="muted"></p>
<p id="capturePanelError" class="status-line" hidden></p>
<div class="capture-panel-actions">
<button type="button" id="captureViewPathBtn">View drive path</button>
<button type="button" id="captureLaunchBtn">Launch Capture</button>
<button type="button" id="captureUploadBtn">Upload from this device</button>
<button type="button" id="captureReturnInferBtn" class="route-action-infer">Infer from drive</button>
<button type="button" id="captureClearQueueBtn"></button>
</div>
<section id="captureRoutePathSection" class="capture-path" hidden>
<p id="captureRoutePathStatus" class="status-line"></p>
<div id="captureRoutePathMap" class="capture-path-map"></div>
<div id="capturePathScrubber" class="report-scrubber" hidden>
<input id="capturePathScrubRange" type="range" min="0" max="1000" value="1000" step="1" aria-label="Time along the drive">
<span id="capturePathScrubTime" class="muted"></span>
<button id="capturePathScrubPlay" type="button" class="secondary-button">Play</button></div>
</section>`;
  $('inferDriveSelect').addEventListener('change', (event) => void onPickDrive(event.target.value));
  $('captureDismissBtn').addEventListener('click', () => dismissCaptureReturnWatch());
  $('captureViewPathBtn').addEventListener('click', () => void _setCaptureRoutePathVisible(!state.routeCapture?.mapVisible));
  $('captureLaunchBtn').addEventListener('click', () => void captureRoute(state.selectedRouteNumber));
  $('captureUploadBtn').addEventListener('click', () => void uploadCaptureFromThisDevice());
  $('captureReturnInferBtn').addEventListener('click', () => routeHooks.inferFromDrive());
  $('captureClearQueueBtn').addEventListener('click', () => void discardOlderCaptureQueue());
}

function hidePanel() {
  const panel = $('routeCapturePanel');
  if (panel) panel.hidden = true;
}

function show(id, visible) {
  const el = $(id);
  if (el) el.hidden = !visible;
}

function setInferAllowed(allowed) {
  const button = $('captureReturnInferBtn');
  button.dataset.inferAllowed = allowed ? '1' : '';
  button.disabled = !allowed || routeHooks.inferRunning();
  button.title = allowed ? 'Infer waypoint order from this drive' : 'Need at least 2 GPS fixes on the server before inferring';
}

export function renderCaptureRoutePanel(statsBundle = state.routeCapture?.statsBundle) {
  const panel = $('routeCapturePanel');
  if (!panel) return;
  const drive = state.routeCapture;
  const open = state.selectedRouteNumber;
  if (!drive || drive.routeNumber !== open || (!drive.inferableRows?.length && !drive.sessionRow)) return hidePanel();
  panelSkeleton(panel);
  panel.hidden = false;
  show('capturePanelError', false);
  const row = drive.sessionRow ?? null;
  const summary = statsBundle?.summary ?? fallbackSummary(drive.uploadedPoints);
  const view = capturePanelView({ row, summary, knownFixes: drive.uploadedPoints, olderPending: statsBundle?.olderPending ?? 0 });

  const select = $('inferDriveSelect');
  const list = drive.inferableRows ?? [];
  if (!list.length) {
    const option = new Option('No drives with enough GPS yet', '');
    select.replaceChildren(option);
    select.disabled = true;
  } else {
    select.replaceChildren(
      ...list.map((entry) => {
        const status = deriveSessionStatus(entry.session).label;
        const option = new Option(driveLabel(entry.session, entry.uploaded, status, formatDateTime), entry.session.id);
        option.selected = entry.session.id === drive.sessionId;
        return option;
      }),
    );
    select.disabled = false;
  }
  $('capturePanelTitle').textContent = view.title;
  const watch = state.captureWatch;
  show('captureDismissBtn', Boolean(watch && !watch.dismissed && watch.routeNumber === open));

  if (!row) {
    $('capturePanelSummary').textContent = 'Pick a recorded drive to preview its path and infer stop order.';
    for (const id of ['capturePanelPhase', 'captureQueueWarning', 'capturePanelSession', 'captureViewPathBtn', 'captureUploadBtn', 'captureClearQueueBtn']) {
      show(id, false);
    }
    setInferAllowed(false);
    return;
  }
  const first = view.whenText ? [deriveSessionStatus(row).label, formatDateTime(view.whenText), view.fixText, view.captureText] : [];
  $('capturePanelSummary').textContent = first.filter(Boolean).join(' · ');
  const phase = $('capturePanelPhase');
  phase.className = view.phaseClass;
  phase.textContent = view.headline;
  show('capturePanelPhase', true);

  const warning = $('captureQueueWarning');
  if (view.queueWarning) {
    const strong = document.createElement('strong');
    strong.textContent = 'this browser';
    warning.replaceChildren(queueWarningLead(view.queueWarning), strong, QUEUE_WARNING_TAIL);
  }
  show('captureQueueWarning', view.queueWarning > 0);
  $('capturePanelSession').textContent = `Session ${String(row.id ?? '').slice(0, 8)}…`;
  show('capturePanelSession', true);

  $('captureViewPathBtn').textContent = drive.mapVisible ? 'Hide drive path' : 'View drive path';
  show('captureViewPathBtn', view.showPath);
  show('captureUploadBtn', view.showUpload);
  $('captureClearQueueBtn').textContent = `Clear older queue (${view.clearCount})`;
  show('captureClearQueueBtn', view.clearCount > 0);
  setInferAllowed(view.inferEnabled);
}

function clearSelectedDrive() {
  stopPoll();
  state.routeCapture = null;
  _destroyCaptureRoutePathMap();
  show('captureRoutePathSection', false);
  hidePanel();
}

// Rebuilds the selected drive of a route and redraws the panel. Each refresh takes a
// number: one that a later refresh has overtaken, or whose route is no longer open by
// the time its reads answer, writes nothing.
export function refreshRouteCapturePanel(routeNumber = state.selectedRouteNumber, { relist = true } = {}) {
  lastRefresh = refreshNow(routeNumber, relist);
  return lastRefresh;
}

async function refreshNow(routeNumber, relist) {
  const ticket = (refreshTicket += 1);
  const stale = () => ticket !== refreshTicket || state.selectedRouteNumber !== routeNumber;
  if (routeNumber === null || routeNumber === undefined || !Number.isFinite(routeNumber)) {
    stopPoll();
    return hidePanel();
  }
  try {
    const before = state.routeCapture;
    const sameRoute = before?.routeNumber === routeNumber;
    const list = !relist && sameRoute && before.inferableRows ? before.inferableRows : await _listInferableSessionsForRoute(routeNumber);
    if (stale()) return;
    const row = await _resolveRouteCaptureSession(routeNumber, list);
    if (stale()) return;
    if (!row && !list.length) return clearSelectedDrive();
    const stats = row ? await _gatherAdminCaptureUploadStats(row.id, row) : null;
    if (stale()) return;
    const listed = row ? list.find((entry) => entry.session.id === row.id) : null;
    const uploaded = Math.max(listed?.uploaded ?? 0, stats?.summary.serverUploaded ?? 0);
    if (listed) listed.uploaded = uploaded;
    state.routeCapture = {
      routeNumber,
      sessionId: row?.id ?? null,
      sessionRow: stats?.row ?? row,
      statsBundle: stats,
      inferableRows: list,
      uploadedPoints: uploaded,
      mapVisible: sameRoute ? Boolean(before.mapVisible) : false,
    };
    const drive = state.routeCapture.sessionRow;
    if (drive && (drive.route_number === null || drive.route_number === undefined) && !state.captureWatch?.routeNumber) {
      state.captureWatch ??= { sessionId: drive.id, routeNumber: null, dismissed: false };
      state.captureWatch.routeNumber = routeNumber;
    }
    renderCaptureRoutePanel(stats);
    stopPoll();
    if (drive && shouldPollCapture(drive, stats?.summary)) {
      poll = setInterval(() => void refreshRouteCapturePanel(routeNumber, { relist: false }), CAPTURE_POLL_MS);
    }
    if (state.routeCapture.mapVisible) {
      show('captureRoutePathSection', true);
      await _loadAndRenderCaptureRoutePath();
    }
  } catch (error) {
    if (stale()) return;
    const panel = $('routeCapturePanel');
    if (!panel) return;
    panelSkeleton(panel);
    panel.hidden = false;
    const line = $('capturePanelError');
    setStatus(line, `Could not read drive status: ${error?.message ?? error}`, 'error');
    line.hidden = false;
  }
}

async function onPickDrive(sessionId) {
  if (!sessionId || state.selectedRouteNumber === null || sessionId === state.routeCapture?.sessionId) return;
  state.preferredInferSessionId = sessionId;
  routeHooks.dismissCaptureProposal();
  await refreshRouteCapturePanel();
  if (state.routeCapture?.sessionRow) await _setCaptureRoutePathVisible(true);
}

export function dismissCaptureReturnWatch() {
  if (state.captureWatch) state.captureWatch.dismissed = true;
  show('captureDismissBtn', false);
  return refreshRouteCapturePanel();
}

export function closeRouteCapturePanel() {
  refreshTicket += 1;
  clearSelectedDrive();
}

// --- the return watch and opening with a drive ---

export async function bootCaptureReturnWatch() {
  const back = parseCaptureReturn(window.location.search);
  if (!back) return;
  window.history.replaceState(window.history.state, '', withoutCaptureKeys(window.location.href));
  const watch = { sessionId: back.sessionId, routeNumber: back.routeNumber, dismissed: false };
  state.captureWatch = watch;
  if (watch.routeNumber === null) {
    const row = await readLogged(watch.sessionId, 'returned');
    if (row && Number.isFinite(row.route_number)) watch.routeNumber = row.route_number;
  }
  const n = watch.routeNumber;
  if (n !== null && state.selectedRouteNumber !== n) {
    selectRoute(n);
    await lastRefresh;
  } else {
    await refreshRouteCapturePanel(n ?? state.selectedRouteNumber);
  }
}

export async function openRouteEditorWithDrive(routeNumber, sessionId) {
  if (!Number.isFinite(routeNumber) || !sessionId) return;
  state.preferredInferSessionId = sessionId;
  state.activeTab = 'routes';
  if (state.selectedRouteNumber === routeNumber) {
    renderAll();
    await refreshRouteCapturePanel(routeNumber);
  } else {
    // Opening resets the editor, takes the route's own draft and weekdays, dismisses
    // every proposal and refreshes the panel.
    selectRoute(routeNumber);
    renderAll();
    await lastRefresh;
  }
  if (state.selectedRouteNumber !== routeNumber || !state.routeCapture?.sessionRow) return;
  await _setCaptureRoutePathVisible(true);
  setRouteStatus('Drive loaded — review the path, then Infer from drive.', 'success');
}

// --- the queue on this device ---

export async function uploadCaptureFromThisDevice() {
  // The browser's online flag is only a hint: while it says offline, the backend is asked.
  if (navigator.onLine === false && !(await backendAnswers(supabase))) {
    setRouteStatus('No network — connect this device, then try Upload from this device again.', 'error');
    return;
  }
  const button = $('captureUploadBtn');
  button.disabled = true;
  button.textContent = 'Uploading…';
  try {
    await drainOutbox({ supabase, getOutboxItems, deleteOutboxItems, teamId: getTeamSession()?.teamId ?? null });
    await refreshRouteCapturePanel();
    setRouteStatus('Upload attempt finished — check status above.', 'success');
  } catch (error) {
    setRouteStatus(`Upload failed: ${error?.message ?? error}`, 'error');
  } finally {
    button.disabled = false;
    button.textContent = 'Upload from this device';
  }
}

export async function discardOlderCaptureQueue() {
  const active = _activeRouteCaptureSessionId();
  if (!active) return;
  const openRun = openRunSessionId();
  const keep = openRun && openRun !== active ? [openRun] : [];
  const kept = new Set([active, ...keep]);
  const dropped = ((await getOutboxItems().catch(() => [])) ?? []).filter((item) => !kept.has(outboxRowSessionId(item)));
  if (!dropped.length) return;
  const pickups = dropped.filter((item) => item.table === PICKUP_TABLE).length;
  if (!window.confirm(discardConfirmText(dropped.length, pickups))) return;
  try {
    const removed = await discardOutboxExceptSession(active, { keep });
    await refreshRouteCapturePanel();
    setRouteStatus(clearedText(removed), removed > 0 ? 'success' : 'muted');
  } catch (error) {
    setRouteStatus(`Could not clear queue: ${error?.message ?? error}`, 'error');
  }
}

// --- launching a capture ---

function assignedIdentity(routeNumber) {
  const link = state.driverRoutes
    .filter((r) => r.route_number === routeNumber)
    .sort((a, b) => (a.position ?? 0) - (b.position ?? 0) || String(a.created_at).localeCompare(String(b.created_at)))[0];
  const user = link && state.drivers.find((u) => u.id === link.driver_id);
  const truckLink = user && state.driverTrucks.find((t) => t.driver_id === user.id);
  const truck = truckLink && state.trucks.find((t) => t.id === truckLink.truck_id);
  return truck ? { driverId: user.id, truckId: truck.id } : null;
}

async function simulatorIdentity() {
  if (!state.simulatorDriver || !state.simulatorTruck) {
    try {
      const [users, trucks] = await Promise.all([
        supabase.from('map_users').select('*').eq('is_simulator', true).eq('role', 'driver').limit(1),
        supabase.from('map_trucks').select('*').eq('is_simulator', true).limit(1),
      ]);
      if (users.error) throw users.error;
      if (trucks.error) throw trucks.error;
      if (users.data?.[0] && trucks.data?.[0]) {
        state.simulatorDriver = users.data[0];
        state.simulatorTruck = trucks.data[0];
      }
    } catch (error) {
      console.warn('Simulator identity read failed:', error);
    }
  }
  return state.simulatorDriver && state.simulatorTruck ? { driverId: state.simulatorDriver.id, truckId: state.simulatorTruck.id } : null;
}

export function captureUrl(routeNumber, { driverId, truckId }) {
  const params = new URLSearchParams({ route: String(routeNumber), driver: String(driverId), truck: String(truckId), capture: '1' });
  return `../apps/quorvanel/webapp/?${params}`;
}

export async function captureRoute(routeNumber) {
  const n = Number(routeNumber);
  if (routeNumber === null || routeNumber === undefined || !Number.isFinite(n)) return;
  const identity = assignedIdentity(n) ?? (await simulatorIdentity());
  if (!identity) {
    window.alert(
      'No driver/truck available to attribute the capture run to. Assign a driver + truck to this route, or apply the simulator-identity migration.',
    );
    return;
  }
  const url = captureUrl(n, identity);
  // The shell's window has no tabs: the capture takes it over and comes back here.
  if (isInShell()) window.location.href = url;
  else window.open(url, '_blank', 'noopener');
}

registerHooks({
  startCaptureReturnWatch: () => void bootCaptureReturnWatch().catch((error) => console.error('Capture return watch failed:', error)),
  openRouteEditorWithDrive: (session) => openRouteEditorWithDrive(Number(session?.route_number), session?.id),
  mountTripScrubber: (args) => mountReportScrubber(args, currentReport()?.session),
});
registerRouteHooks({
  captureRoute: (n) => void captureRoute(n),
  refreshCapturePanel: () => refreshRouteCapturePanel(),
  closeCapturePanel: closeRouteCapturePanel,
});

