// Capture-order mode: the driver drives the route in their own order while the page
// records a dense path as a run of type "order_capture"; no stop order, no navigation,
// no arrival or pickup. Here: the gate before and after a capture with its upload
// status, START and FINISH CAPTURE, the recording line, the poll that empties the
// outbox after a capture, the capture header, and the record that lets the console
// (or a reload of this window) find the finished capture.
import { state } from './state.js';
import { el } from './markup.js';
import { hooks } from './hooks.js';
import { backendClient } from './backend.js';
import { setFollowView, setMapViewMode } from './map-view.js';
import { gpsLogCount, outboxCountForSession } from './offline-store.js';
import { _endSession, _startSession, currentSession, drainOutbox } from './run-session.js';
import { launcherHref } from './branding.js';
import { summarizeCaptureUpload } from '../../../shared/capture-upload-status.js';
import { buildAdminReturnUrl } from '../../../shared/navigation.js';
import { REQUEST_TIMEOUT_MS } from '../../../shared/drain-outbox.js';
import { QUORVANEL_VERSION } from '../../../shared/version.js';

export const CAPTURE_RETURN_KEY = 'quorvanel_capture_return';
export const CAPTURE_PURPOSE = 'capture-order';
const CAPTURE_DRAIN_POLL_MS = 4000;
const GATE_FADE_MS = 300;
const ADMIN_PATH = '../../../admin/';
const NO_WAYPOINTS_TEXT = 'Route waypoints not loaded yet — wait for sync, then try again.';
const OFFLINE_UPLOAD_TEXT = 'No network — connect to Wi‑Fi or cellular, then try Upload now again.';
const READY_NOTE =
  'Drive your usual route — stop order is not prescribed. Your GPS path will be used to infer the order afterward.';

Object.assign(state, { captureActive: false, lastCaptureSessionId: null });

let drainPoll = null;
let doneButtonWired = false;
// Refreshes overlap (each fix, the poll, "Upload now"): an answer is dropped only when
// a later-started one has already been written. Dropping every answer overtaken by a
// later start would starve the line while starts come faster than answers.
let statusSeq = 0;
let writtenSeq = 0;

const byId = (id) => document.getElementById(id);
const setText = (id, text) => {
  const node = byId(id);
  if (node) node.textContent = text;
};
const returnsToAdmin = () => state.captureMode && state.captureSource !== 'driver';

// --- The return record -----------------------------------------------------------

export function readCaptureReturn() {
  try {
    const record = JSON.parse(sessionStorage.getItem(CAPTURE_RETURN_KEY) ?? 'null');
    return record && typeof record === 'object' && typeof record.sessionId === 'string' && record.sessionId ? record : null;
  } catch {
    return null;
  }
}

function writeCaptureReturn(record) {
  try {
    sessionStorage.setItem(CAPTURE_RETURN_KEY, JSON.stringify(record));
  } catch {
    // The in-memory last capture session still drives this page.
  }
}

function clearCaptureReturn() {
  try {
    sessionStorage.removeItem(CAPTURE_RETURN_KEY);
  } catch {
    // Nothing stored, or storage denied: nothing to clear.
  }
}

// The finished capture this window knows of, if any.
const finishedSessionId = () => state.lastCaptureSessionId ?? readCaptureReturn()?.sessionId ?? null;

// --- Upload status ---------------------------------------------------------------

const countOr0 = async (read) => {
  try {
    const n = Number(await read());
    return Number.isFinite(n) && n > 0 ? n : 0;
  } catch {
    return 0;
  }
};

export async function _fetchCaptureServerFixCount(sessionId) {
  if (!sessionId) return 0;
  return countOr0(async () => {
    const { count, error } = await backendClient()
      .from('map_truck_locations')
      .select('id', { count: 'exact', head: true })
      .eq('session_id', sessionId)
      .abortSignal(AbortSignal.timeout(REQUEST_TIMEOUT_MS));
    if (error) throw error;
    return count;
  });
}

export async function _gatherCaptureUploadStats(sessionId) {
  const [logged, sessionPending, fixPending] = sessionId
    ? await Promise.all([
      countOr0(() => gpsLogCount(sessionId)),
      countOr0(() => outboxCountForSession(sessionId)),
      countOr0(() => outboxCountForSession(sessionId, { table: 'map_truck_locations' })),
    ])
    : [0, 0, 0];
  // No server query while recording: the status refreshes on every fix.
  const serverUploaded = state.captureActive ? 0 : await _fetchCaptureServerFixCount(sessionId);
  const stored = readCaptureReturn();
  const storedExpected = stored?.sessionId === sessionId ? Number(stored.expectedFixes) || 0 : 0;
  return summarizeCaptureUpload({ logged, sessionPending, fixPending, serverUploaded, expected: Math.max(logged, storedExpected) });
}

function statusSessionId() {
  return currentSession()?.id ?? finishedSessionId() ?? window.__quorvanelSessionId ?? null;
}

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

function drawRecordingNav() {
  const bar = byId('directions-bar');
  if (bar) bar.hidden = false;
  setText('directions-icon', '●');
  setText('directions-text', 'Capture Order');
  setText('directions-then', '');
  setText('directions-eta', '');
  setText('nav-stop', 'Recording');
}

// Answers the summary it wrote, or null when it wrote none.
export async function _updateCaptureStatus() {
  if (!state.captureMode) return null;
  const seq = (statusSeq += 1);
  const sessionId = statusSessionId();
  if (!state.captureActive && !sessionId) return null;
  const summary = await _gatherCaptureUploadStats(sessionId);
  if (seq < writtenSeq) return null;
  writtenSeq = seq;
  if (state.captureActive) {
    drawRecordingNav();
    setText('directions-nextstop',
      `Recording · ${plural(summary.logged, 'fix', 'fixes')} · ${summary.localSynced} synced · ${summary.sessionPending} pending`);
    return summary;
  }
  setText('capture-status', summary.headline);
  return summary;
}

// --- The gate --------------------------------------------------------------------

function dismissGate() {
  const popup = byId('arrival-popup');
  if (!popup || popup.dataset.purpose !== CAPTURE_PURPOSE) return;
  popup.classList.remove('visible');
  popup.removeAttribute('id');
  setTimeout(() => popup.remove(), GATE_FADE_MS);
}

function button(id, text, className, onClick) {
  const node = el('button', { className, text, attrs: { id, type: 'button' } });
  node.addEventListener('click', (event) => {
    event.stopPropagation();
    onClick(node);
  });
  return node;
}

const backButton = (text) => button('capture-back-btn', text, 'gate-back', () => hooks.returnToRouteList());

async function uploadNow(node) {
  node.disabled = true;
  node.textContent = 'Uploading…';
  // The pass asks the backend itself when the browser says it is offline: the warning
  // stands for a backend that did not answer, not for the flag.
  try {
    if ((await drainOutbox())?.offline) hooks.showOfflineWarning(OFFLINE_UPLOAD_TEXT);
  } catch {
    // The status below shows what is still queued.
  }
  await _updateCaptureStatus();
  node.disabled = false;
  node.textContent = 'Upload now';
}

function completeCard() {
  return [
    el('div', { className: 'gate-heading', text: 'Capture complete' }),
    el('div', { className: 'capture-status', text: 'Checking upload status…', attrs: { id: 'capture-status', role: 'status' } }),
    el('div', { className: 'gate-buttons' }, [
      button('capture-upload-btn', 'Upload now', 'capture-upload', uploadNow),
      backButton(returnsToAdmin() ? 'Return to Admin →' : 'Return to routes →'),
    ]),
  ];
}

function readyCard() {
  const heading = el('div', { className: 'gate-heading' });
  heading.append('Ready to record ', el('b', { text: state.loadedRouteName || 'this route' }));
  const parts = [heading, el('div', { className: 'gate-notes capture-note', text: READY_NOTE })];
  if (state.loadedRouteNotes) parts.push(el('div', { className: 'gate-notes', text: state.loadedRouteNotes }));
  parts.push(el('div', { className: 'gate-buttons' }, [
    backButton('BACK'),
    button('capture-start-btn', 'START CAPTURE →', 'capture-start', () => startCapture()),
  ]));
  return parts;
}

export function _showCaptureGatePopup() {
  if (!state.captureMode || state.captureActive) return;
  byId('arrival-popup')?.remove();
  const card = el('div', { className: 'arrival-card' }, finishedSessionId() ? completeCard() : readyCard());
  card.append(el('div', { className: 'gate-version', text: `v${QUORVANEL_VERSION}` }));
  const popup = el('div', { className: 'arrival-popup route-gate capture-gate', attrs: { id: 'arrival-popup' } }, [card]);
  popup.dataset.purpose = CAPTURE_PURPOSE;
  popup.addEventListener('click', (event) => event.stopPropagation());
  document.body.append(popup);
  requestAnimationFrame(() => popup.classList.add('visible'));
  // A finished capture shown again (a reload) may still have fixes on their way.
  if (finishedSessionId() && !drainPoll) _startCaptureDrainPoll();
  void _updateCaptureStatus();
}

// --- Drain poll ------------------------------------------------------------------

function stopCaptureDrainPoll() {
  if (drainPoll) clearInterval(drainPoll);
  drainPoll = null;
}

// The poll ends on the headline it wrote showing that the server holds every fix. An
// empty outbox is not enough: the last fix of a capture goes out directly and may still
// be on its way, and a drain started elsewhere (the online event) may land after this
// tick's reading, so a headline read before it would stand for good.
export function _startCaptureDrainPoll() {
  stopCaptureDrainPoll();
  let busy = false;
  const poll = setInterval(async () => {
    if (busy) return;
    busy = true;
    try {
      await drainOutbox();
    } catch {
      // Tried again on the next tick.
    }
    try {
      const summary = await _updateCaptureStatus();
      if (summary?.serverComplete && drainPoll === poll) stopCaptureDrainPoll();
    } finally {
      busy = false;
    }
  }, CAPTURE_DRAIN_POLL_MS);
  drainPoll = poll;
}

// --- Start and finish ------------------------------------------------------------

function showDoneButton(visible) {
  const done = byId('capture-done-btn');
  if (!done) return;
  if (!doneButtonWired) {
    doneButtonWired = true;
    done.addEventListener('click', (event) => {
      event.stopPropagation();
      void endCapture();
    });
  }
  done.hidden = !visible;
}

export function startCapture() {
  if (!state.captureMode || state.captureActive) return;
  if (!state.waypoints.length) {
    hooks.showOfflineWarning(NO_WAYPOINTS_TEXT);
    return;
  }
  clearCaptureReturn();
  state.lastCaptureSessionId = null;
  state.captureActive = true;
  window.__quorvanelRouteActive = true;
  stopCaptureDrainPoll();
  dismissGate();
  drawRecordingNav();
  setText('directions-nextstop', 'Recording GPS path');
  showDoneButton(true);
  const record = _startSession({ sessionType: 'order_capture' });
  state.lastCaptureSessionId = record?.id ?? null;
  if (state.userLatLng) {
    if (state.mapViewMode === 'auto') setFollowView(state.userLatLng[0], state.userLatLng[1]);
    else setMapViewMode('auto');
    hooks.sendCurrentPosition();
  }
  void _updateCaptureStatus();
}

// The page's own `route` value as a number; the state's route number stands in for a
// missing one, which must not be named in the record.
function routeParamNumber() {
  const raw = new URLSearchParams(globalThis.location?.search ?? '').get('route');
  const n = raw === null || raw.trim() === '' ? NaN : Number(raw);
  return Number.isFinite(n) ? Math.trunc(n) : null;
}

export async function endCapture() {
  if (!state.captureMode || !state.captureActive) return;
  hooks.sendCurrentPosition();
  state.captureActive = false;
  window.__quorvanelRouteActive = false;
  const session = currentSession();
  const sessionId = session?.id ?? null;
  const expectedFixes = session?.gps_fix_count ?? 0;
  const ending = _endSession('completed');
  showDoneButton(false);
  setText('directions-nextstop', 'Capture finished');
  setText('nav-stop', '--');
  state.lastCaptureSessionId = sessionId;
  if (sessionId) {
    writeCaptureReturn({
      sessionId,
      routeNumber: routeParamNumber(),
      expectedFixes,
      completedAt: Date.now(),
    });
  }
  try {
    await ending;
  } catch (error) {
    console.warn('capture session end failed:', error?.message ?? error);
  }
  _startCaptureDrainPoll();
  _showCaptureGatePopup();
}

// --- Header ----------------------------------------------------------------------

export function _renderCaptureHeaderChrome() {
  const title = byId('app-title');
  if (title) {
    title.removeAttribute('href');
    title.style.cursor = 'default';
  }
  if (byId('capture-chrome')) return;
  const toAdmin = returnsToAdmin();
  const link = el('a', {
    text: toAdmin ? '← Admin' : '← Routes',
    attrs: {
      id: 'capture-admin-link',
      title: toAdmin ? 'Return to Map Admin' : 'Return to your route list',
      href: toAdmin
        ? buildAdminReturnUrl(state.routeNumber > 0 ? state.routeNumber : null, { adminPath: ADMIN_PATH })
        : launcherHref(state.driverId, state.truckId),
    },
  });
  const chrome = el('div', { className: 'capture-chrome', attrs: { id: 'capture-chrome' } }, [
    el('span', { className: 'capture-badge', text: 'capture order', attrs: { id: 'capture-badge' } }),
    link,
  ]);
  const row = title?.closest('.title-row');
  if (row) row.after(chrome);
  else document.body.prepend(chrome);
}

// --- Wiring ----------------------------------------------------------------------

hooks.presentCaptureGate = _showCaptureGatePopup;
hooks.captureSessionId = finishedSessionId;
// The position input refreshes the status right after handing over a fix, whose
// device writes are still under way: the refresh waits for the last of them, so the
// line counts the fix it follows.
let lastFixWrite = null;
const recordLocationSample = hooks.recordLocationSample;
hooks.recordLocationSample = (sample) => {
  const written = recordLocationSample(sample);
  if (written) lastFixWrite = written;
  return written;
};
hooks.refreshCaptureStatus = () => {
  void Promise.resolve(lastFixWrite).catch(() => {}).then(_updateCaptureStatus);
};
hooks.adjustCaptureButtons = () => showDoneButton(state.captureMode && state.captureActive);

// The mode is known once app.js has read the page address: after this module graph has
// run (a microtask), or at DOMContentLoaded while the document still loads.
function setUpCaptureMode() {
  if (!state.captureMode) return;
  state.lastCaptureSessionId = readCaptureReturn()?.sessionId ?? null;
  window.startCapture = startCapture;
  window.endCapture = endCapture;
  _renderCaptureHeaderChrome();
}
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', setUpCaptureMode, { once: true });
else queueMicrotask(setUpCaptureMode);
