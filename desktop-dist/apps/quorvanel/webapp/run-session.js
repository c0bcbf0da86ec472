// Run recording and run sessions of the driver app: the page's write path and outbox
// drain schedule, the thinned breadcrumb of fixes (device log first, then the write
// path), the session row from GO to its end, the closing of runs left open, and the
// tabs of one browser agreeing on which one records and on what the run has served.
import { state } from './state.js';
import { hooks } from './hooks.js';
import { backendClient } from './backend.js';
import { getTeamSession } from '../../../shared/team-auth.js';
import { buildLocationRow, distanceStep, genId, locationSamplingThresholds, shouldRecordFix } from '../../../shared/gps-recording.js';
import { REQUEST_TIMEOUT_MS } from '../../../shared/drain-outbox.js';
import {
  appendGpsLog,
  deleteOutboxItems,
  enqueueOutbox,
  getOutboxItems,
  outboxCount,
  outboxHolds,
  pruneGpsLog,
} from './offline-store.js';
import {
  createLocationBufferDrain,
  createOutbox,
  createReachability,
  flagOnline,
  KEPT,
  OUTBOX_FIRST_DRAIN_MS,
  OUTBOX_HEARTBEAT_MS,
} from './outbox.js';
import {
  SESSION_CHANNEL,
  SESSION_STORAGE_KEY,
  STALE_PROCEDURE_IDLE_HOURS,
  _SESSION_IDLE_CHECK_MS,
  autoClosedRecord,
  buildSessionRow,
  closedRecord,
  idleExpired,
  isAttributable,
  isOpen,
  mayResume,
  mergeRunRecords,
  newSessionRecord,
  routeIdentity,
  staleAction,
  staleFlags,
  totalsFromRows,
  withFix,
  withPickup,
} from './session-rules.js';
import { PICKUP_TABLE, servicedAtResume } from './pickup-rules.js';

const teamId = () => getTeamSession()?.teamId ?? null;
const nowIso = () => new Date(Date.now()).toISOString();
// The online flag, or while it says offline the backend's own answer.
const reachable = createReachability({ client: backendClient });

const outbox = createOutbox({
  client: backendClient,
  store: { enqueueOutbox, getOutboxItems, deleteOutboxItems, outboxCount, outboxHolds },
  teamId,
  reachable,
  afterDrain: () => hooks.drainProofOutboxNow(),
});

// The one write path; answers "sent", "queued" or "kept".
export const _flushOrQueue = (table, row, opts) => outbox.flushOrQueue(table, row, opts);
export const drainOutbox = () => outbox.drain();
window.__quorvanelDrainOutbox = drainOutbox;

export const drainLocationBuffer = createLocationBufferDrain({
  shell: () => globalThis.__QV_SHELL__ ?? null,
  client: backendClient,
  teamId,
  reachable,
});

// The drains ask the backend themselves while the online flag says offline, so the
// first one runs whatever the flag said at load, and while it says offline, when no
// online event is to be had, the heartbeat also drains the location buffer.
function startOutboxDrains() {
  setTimeout(() => {
    drainOutbox();
    drainLocationBuffer();
  }, OUTBOX_FIRST_DRAIN_MS);
  setInterval(() => {
    drainOutbox();
    if (!flagOnline()) drainLocationBuffer();
  }, OUTBOX_HEARTBEAT_MS);
  window.addEventListener('online', async () => {
    await Promise.allSettled([drainOutbox(), drainLocationBuffer()]);
    if (state.routeStarted && state.userLatLng) sendCurrentPosition();
  });
}

// --- Sessions -------------------------------------------------------------------

const _TAB_INSTANCE_ID = genId();
let _currentSession = null;
let _recordingLeader = true;
let channel = null;
let watchdog = null;

export const currentSession = () => _currentSession;

function setCurrent(record) {
  _currentSession = record;
  window.__quorvanelSessionId = record?.id ?? null;
}

export function _routeIdentity() {
  return routeIdentity({ driverId: state.driverId, truckId: state.truckId, routeNumber: state.routeNumber });
}

// Two pages of the device may record one run: each writes its copy merged with the
// stored one, so neither takes back what the other added, and a run that has ended is
// never stored open again. Answers the record as stored (the given one when the device
// cannot store it).
export function _savePersistedSession(record) {
  try {
    if (!record) {
      localStorage.removeItem(SESSION_STORAGE_KEY);
      return null;
    }
    if (record.ended_at) rememberEnded(record.id);
    else if (endedOnDevice(record.id)) return null;
    const merged = mergeRunRecords(loadPersistedSession(), record);
    localStorage.setItem(SESSION_STORAGE_KEY, JSON.stringify(merged));
    return merged;
  } catch {
    // Storage full or denied: the session lives on in memory and in its rows.
    return record;
  }
}

// The runs that ended on this device, newest last: their stored record goes once the
// final row is away, and a page still holding one open must not bring it back.
const ENDED_RUNS_KEY = 'quorvanel_ended_runs';
const ENDED_RUNS_KEPT = 20;

function endedRuns() {
  try {
    const ids = JSON.parse(localStorage.getItem(ENDED_RUNS_KEY) ?? '[]');
    return Array.isArray(ids) ? ids : [];
  } catch {
    return [];
  }
}

const endedOnDevice = (id) => id != null && endedRuns().includes(id);

function rememberEnded(id) {
  try {
    const ids = endedRuns().filter((other) => other !== id);
    localStorage.setItem(ENDED_RUNS_KEY, JSON.stringify([...ids, id].slice(-ENDED_RUNS_KEPT)));
  } catch {
    // Storage full or denied: nothing is stored of any run then.
  }
}

// The current run with what the device's other pages stored of it; null, and no current
// run any more, once it has ended on the device.
function currentOnDevice() {
  if (!_currentSession) return null;
  const merged = mergeRunRecords(loadPersistedSession(), _currentSession);
  if (merged.ended_at || endedOnDevice(merged.id)) {
    setCurrent(null);
    return null;
  }
  return merged;
}

// Changes the current run (the device's copy of it, merged) and stores it.
function updateCurrent(change) {
  const record = currentOnDevice();
  if (!record) return null;
  change(record);
  setCurrent(record);
  _savePersistedSession(record);
  return record;
}

function loadPersistedSession() {
  try {
    const record = JSON.parse(localStorage.getItem(SESSION_STORAGE_KEY) ?? 'null');
    return record && typeof record === 'object' && record.id ? record : null;
  } catch {
    return null;
  }
}

const writeSessionRow = (record) => _flushOrQueue('map_route_sessions', buildSessionRow(record), { upsert: true });

function bounded(query) {
  return typeof query?.abortSignal === 'function' ? query.abortSignal(AbortSignal.timeout(REQUEST_TIMEOUT_MS)) : query;
}

// Other open runs of this driver and truck are closed as abandoned. Their pages are gone
// with their records, so each closes with the totals of what the backend stores of it.
async function closeOtherOpenServerSessions(record) {
  if (!isAttributable(record) || !(await reachable())) return;
  try {
    let select = backendClient().from('map_route_sessions').select('id,stops_serviced,total_extra_gallons,gps_fix_count').is('ended_at', null);
    if (record.driver_id) select = select.eq('driver_id', record.driver_id);
    if (record.truck_id) select = select.eq('truck_id', record.truck_id);
    const { data, error } = await bounded(select);
    if (error) throw error;
    for (const other of (data ?? []).filter((row) => row.id !== record.id)) {
      const reply = await bounded(
        backendClient()
          .from('map_route_sessions')
          .update({ ended_at: nowIso(), end_reason: 'abandoned', ...(await storedTotals(other)) })
          .eq('id', other.id)
          .is('ended_at', null),
      );
      if (reply.error) throw reply.error;
    }
  } catch (error) {
    console.warn('closeOtherOpenServerSessions failed:', error?.message ?? error);
  }
}

// The totals of run `row` from its stored pickups and fixes; its own when they cannot be
// read (the run is closed all the same).
async function storedTotals(row) {
  try {
    const pickups = await bounded(backendClient().from(PICKUP_TABLE).select('id,published_waypoint_id,waypoint_id,extra_gallons').eq('session_id', row.id));
    if (pickups.error) throw pickups.error;
    const fixes = await bounded(backendClient().from('map_truck_locations').select('id', { count: 'exact', head: true }).eq('session_id', row.id));
    if (fixes.error) throw fixes.error;
    return totalsFromRows(row, pickups.data ?? [], fixes.count ?? 0);
  } catch (error) {
    console.warn('Reading the totals of a run left open failed:', error?.message ?? error);
    return {};
  }
}

function stopsPlanned() {
  return (state.waypoints ?? []).filter((w) => !w?.is_home && !w?.isHome).length;
}

// The run GO may resume: this page's or the stored one, as the device's pages together
// hold it; never one that has ended on the device.
function resumeCandidate() {
  const own = currentOnDevice();
  if (own) return own;
  const stored = loadPersistedSession();
  return stored && !endedOnDevice(stored.id) ? stored : null;
}

export function _startSession({ sessionType = state.captureMode ? 'order_capture' : 'normal' } = {}) {
  const identity = _routeIdentity();
  if (!isAttributable(identity)) return null;
  const now = Date.now();
  const stored = resumeCandidate();
  let record;
  if (mayResume(stored, { truckId: identity.truck_id, routeNumber: identity.route_number, sessionType, now })) {
    record = { ...stored };
  } else {
    if (isOpen(stored)) _abandonSession(stored);
    resetAnchor();
    record = newSessionRecord({
      id: genId(),
      identity,
      isSimulation: state.simMode,
      sessionType,
      nowIso: nowIso(),
      stopsPlanned: stopsPlanned(),
    });
  }
  record.last_activity_at = nowIso();
  record = _savePersistedSession(record) ?? record;
  setCurrent(record);
  _recordingLeader = true;
  writeSessionRow(record);
  channel?.postMessage({ type: 'session-claimed', tabId: _TAB_INSTANCE_ID, sessionId: record.id });
  closeOtherOpenServerSessions(record);
  return record;
}

// The local copy stays until the final row is sent or queued, so a row the device could
// not keep is written again at the next page start. A run another page of the device
// has ended already is left as that page ended it.
function closeCurrent(reason) {
  const current = currentOnDevice();
  if (!current) return null;
  const record = closedRecord(current, reason, nowIso());
  setCurrent(null);
  _savePersistedSession(record);
  return record;
}

function settleEnded(record, answer) {
  if (answer !== KEPT && loadPersistedSession()?.id === record.id) _savePersistedSession(null);
  return answer;
}

export async function _endSession(reason = 'completed') {
  const record = closeCurrent(reason);
  if (!record) return null;
  return settleEnded(record, await writeSessionRow(record));
}

// Leaving the page cancels a send still in flight, and the run would stay open on the
// backend until the app is opened again: the final row is sent before the page goes,
// or, past the limit, put in the device's outbox, which the next drain sends.
export const LEAVE_WRITE_LIMIT_MS = 3000;
const TIMED_OUT = Symbol('timed out');
const within = (promise, ms) =>
  Promise.race([promise, new Promise((resolve) => setTimeout(resolve, ms, TIMED_OUT))]);

export async function _endSessionBeforeLeaving(reason, limitMs = LEAVE_WRITE_LIMIT_MS) {
  const record = closeCurrent(reason);
  if (!record) return null;
  const answer = await within(writeSessionRow(record).then((a) => settleEnded(record, a)), limitMs);
  if (answer !== TIMED_OUT) return answer;
  const queued = await within(outbox.queue('map_route_sessions', buildSessionRow(record)), limitMs);
  return queued === TIMED_OUT ? null : queued;
}

export function _abandonSession(record) {
  if (!record || record.ended_at) return null;
  rememberEnded(record.id);
  return writeSessionRow(closedRecord(record, 'abandoned', nowIso()));
}

export function _autoCloseSession(record) {
  if (!record || record.ended_at) return null;
  rememberEnded(record.id);
  return writeSessionRow(autoClosedRecord(record));
}

function demote(claimedSessionId, tabId) {
  if (tabId === _TAB_INSTANCE_ID) return;
  if (_currentSession && _currentSession.id === claimedSessionId) {
    _recordingLeader = true;
    return;
  }
  if (_currentSession) setCurrent(null);
  _recordingLeader = false;
}

function wireTabCoordination() {
  if (typeof BroadcastChannel === 'function') {
    channel = new BroadcastChannel(SESSION_CHANNEL);
    channel.onmessage = ({ data }) => {
      if (data?.type === 'session-claimed') demote(data.sessionId, data.tabId);
    };
  }
  window.addEventListener('storage', (event) => {
    if (event.key !== SESSION_STORAGE_KEY || !event.newValue) return;
    let record;
    try {
      record = JSON.parse(event.newValue);
    } catch {
      return; // Not a record: nothing to claim.
    }
    if (!record?.id || record.ended_at) return;
    demote(record.id, null);
    if (_currentSession?.id === record.id) takeOtherPagesRecord(record);
  });
}

// Another page of the device stored this run: what it served is served here too, so
// every page shows one account of the run and none offers a stop served elsewhere.
function takeOtherPagesRecord(record) {
  const merged = mergeRunRecords(record, _currentSession);
  setCurrent(merged);
  hooks.takeServedElsewhere(merged.serviced_stop_ids ?? []);
}

async function closeStoredRun() {
  const stored = loadPersistedSession();
  if (!stored) return;
  if (stored.ended_at) {
    // An ended run whose final row could not be kept last time. GO may have stored a
    // new run while the row was on its way: only the record sent is removed.
    if ((await writeSessionRow(stored)) !== KEPT && loadPersistedSession()?.id === stored.id) _savePersistedSession(null);
    return;
  }
  const flags = staleFlags(stored, Date.now());
  const action = staleAction(flags);
  if (action === 'keep') return;
  if (action === 'auto_close') _autoCloseSession(stored);
  else _abandonSession(stored);
  _savePersistedSession(null);
  setCurrent(null);
  console.info('Expired stale persisted route session', stored.id, flags);
}

function startWatchdog() {
  if (watchdog) return;
  watchdog = setInterval(() => {
    if (!idleExpired(_currentSession, Date.now())) return;
    _autoCloseSession(_currentSession);
    _savePersistedSession(null);
    setCurrent(null);
    console.info('Auto-closed idle route session');
  }, _SESSION_IDLE_CHECK_MS);
}

async function callStaleProcedure() {
  if (!(await reachable())) return;
  try {
    const { error } = await bounded(
      backendClient().rpc('map_close_stale_route_sessions', { p_idle_hours: STALE_PROCEDURE_IDLE_HOURS }),
    );
    if (error) throw error;
  } catch (error) {
    console.warn('map_close_stale_route_sessions failed (non-fatal):', error?.message ?? error);
  }
}

export function _initSessionLifecycle() {
  window.__quorvanelSessionId = null;
  wireTabCoordination();
  closeStoredRun();
  startWatchdog();
  callStaleProcedure();
  // The device log of fixes is bounded: old fixes that the backend holds are dropped.
  pruneGpsLog({ currentSessionId: loadPersistedSession()?.id ?? null }).catch(() => {});
}

// --- Recording ------------------------------------------------------------------

let _locLastUploadAt = 0;
let _locLastUploadLat = null;
let _locLastUploadLon = null;

function resetAnchor() {
  _locLastUploadAt = 0;
  _locLastUploadLat = null;
  _locLastUploadLon = null;
}

const runActive = () => state.routeStarted || Boolean(state.captureActive);

export function _maybeUploadLocation(sample, { force = false } = {}) {
  if (!Number.isFinite(sample?.lat) || !Number.isFinite(sample?.lon)) return;
  if (!force && !runActive()) return;
  const { intervalMs, distanceM } = locationSamplingThresholds({ capture: state.captureMode });
  const record = shouldRecordFix({
    lastUploadAt: _locLastUploadAt,
    lastLat: _locLastUploadLat,
    lastLon: _locLastUploadLon,
    lat: sample.lat,
    lon: sample.lon,
    now: Date.now(),
    intervalMs,
    distanceM,
    force,
  });
  return record ? _uploadLocationNow(sample) : null;
}

export async function _uploadLocationNow(sample) {
  const identity = _routeIdentity();
  if (!isAttributable(identity) || !_recordingLeader || !isOpen(_currentSession)) return null;
  const session = updateCurrent((record) => {
    Object.assign(record, withFix(record, _TAB_INSTANCE_ID));
    record.distance_meters = (record.distance_meters ?? 0) + distanceStep(_locLastUploadLat, _locLastUploadLon, sample.lat, sample.lon);
    record.last_activity_at = nowIso();
  });
  if (!session) return null;
  _locLastUploadAt = Date.now();
  _locLastUploadLat = sample.lat;
  _locLastUploadLon = sample.lon;
  const row = buildLocationRow({ id: genId(), coords: sample, identity, sessionId: session.id });
  try {
    await appendGpsLog(session.id, row);
  } catch (error) {
    console.warn('appendGpsLog failed (continuing to upload path):', error?.message ?? error);
  }
  // Counted already, the fix waits in the outbox while its send is in flight: a page
  // that dies meanwhile leaves it to the next drain, which upserts it on its id.
  return _flushOrQueue('map_truck_locations', row, { upsert: true, onStored: () => {} });
}

function sendCurrentPosition() {
  if (!state.userLatLng) return;
  const [lat, lon] = state.userLatLng;
  _uploadLocationNow({
    lat,
    lon,
    accuracy: state.lastGpsAccuracyM,
    speed: state.lastSpeedMps,
    heading: state.lastHeadingDeg,
    timestamp: Date.now(),
  });
}

hooks.startOutboxDrains = startOutboxDrains;
hooks.startRunSessionLifecycle = _initSessionLifecycle;
hooks.startRunSession = () => _startSession();
hooks.recordLocationSample = (sample) => _maybeUploadLocation(sample);
hooks.sendCurrentPosition = sendCurrentPosition;
hooks.flushOrQueue = _flushOrQueue;
hooks.backendReachable = reachable;
hooks.retryPendingWrites = () => outbox.retryKept();
hooks.currentRunSessionId = () => _currentSession?.id ?? null;
hooks.uploadLocationNow = (sample) => _uploadLocationNow(sample);
hooks.endRunSession = (reason) => _endSession(reason);
hooks.endRunSessionBeforeLeaving = (reason) => _endSessionBeforeLeaving(reason);
// A pickup row counts into the run's totals; the final row carries them.
// The stops with a pickup row in this run stay on the device's record (never in the
// row): a popup opened again after a reload writes no second row for them.
// A stop without an identity counts under its row's id.
hooks.countPickupInSession = (row, stopId = null) => {
  updateCurrent((record) => Object.assign(record, withPickup(record, stopId ?? row?.id, row?.extra_gallons, nowIso())));
};
// Whether GO would resume the run stored on the device: its return home is still part
// of it, so the route load keeps the progress of a run whose stops are all serviced.
hooks.storedRunResumable = () => {
  const identity = _routeIdentity();
  if (!isAttributable(identity)) return false;
  const stored = resumeCandidate();
  return mayResume(stored, { truckId: identity.truck_id, routeNumber: identity.route_number, sessionType: state.captureMode ? 'order_capture' : 'normal', now: Date.now() });
};
// The stops the stored open run has serviced: those `marked` on the device and on its
// record, and those whose pickup row waits in the outbox or is on the backend (read
// from the outbox first: a drain moves a row to the backend, never back). A stop known
// only from a row joins the record, so the run's final row counts it.
hooks.servicedInStoredRun = async (marked = []) => {
  const record = resumeCandidate();
  if (!record) return [...marked];
  const outboxItems = await getOutboxItems().catch(() => []);
  const serverRows = await pickupsOnBackend(record.id);
  const found = servicedAtResume({ sessionId: record.id, marked: [...marked, ...(record.serviced_stop_ids ?? [])], outboxItems, serverRows });
  const known = new Set((record.serviced_stop_ids ?? []).map(String));
  let updated = record;
  for (const [stop, gallons] of found.gallons) if (!known.has(stop)) updated = withPickup(updated, stop, gallons);
  if (updated !== record) {
    if (_currentSession?.id === record.id) setCurrent(_savePersistedSession(updated) ?? updated);
    else _savePersistedSession(updated);
  }
  return [...found.serviced];
};

async function pickupsOnBackend(sessionId) {
  if (!(await reachable())) return [];
  try {
    const { data, error } = await bounded(
      backendClient().from(PICKUP_TABLE).select('published_waypoint_id,waypoint_id,session_id,extra_gallons').eq('session_id', sessionId),
    );
    if (error) throw error;
    return data ?? [];
  } catch (error) {
    console.warn('Reading the run\'s pickups failed:', error?.message ?? error);
    return [];
  }
}
hooks.setSessionStopsSkipped = (skipped) => {
  updateCurrent((record) => {
    record.stops_skipped = Math.max(0, Number(skipped) || 0);
  });
};
