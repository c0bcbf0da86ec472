// Stop-proof photos in the driver app: the Photo key's capture of both side cameras into
// the device's proof queue, and the drain that stores the queued images in the team's
// private bucket with their rows. A capture never waits for the network.
import { state } from './state.js';
import { hooks } from './hooks.js';
import { backendClient } from './backend.js';
import { buildDisplayList } from './stop-records.js';
import { deleteProofOutboxItems, enqueueProofOutbox, getProofOutboxItems, markProofOutboxUploaded } from './offline-store.js';
import { getTeamSession } from '../../../shared/team-auth.js';
import { drainProofOutbox } from '../../../shared/proof-outbox.js';
import { STOP_PROOF_BUCKET, STOP_PROOF_TABLE } from '../../../shared/proof-photos.js';
import { captureBothStills, createCamProvider } from '../../../shared/cam-provider.js';
import { resolveTruckCamConfig } from '../../../shared/truck-cam-config.js';
import { readTruckCamRow } from './truck-cams.js';
import { REQUEST_TIMEOUT_MS } from '../../../shared/drain-outbox.js';

const ERROR_TOAST_MS = 4000;
const NO_TEAM_MESSAGE = 'Sign this device in to a team before taking proof photos';
// An image upload cannot be aborted through the client; past this the pass goes on, so a
// stalled request never holds the one drain of the page for good.
const UPLOAD_LIMIT_MS = 30000;

const teamId = () => getTeamSession()?.teamId ?? null;
const firstPresent = (...values) => values.find((v) => v !== undefined && v !== null && v !== '') ?? null;

function bounded(promise, ms, what) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} timed out`)), ms);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

function withSignal(query) {
  return typeof query?.abortSignal === 'function' ? query.abortSignal(AbortSignal.timeout(REQUEST_TIMEOUT_MS)) : query;
}

// --- Context and cameras ----------------------------------------------------------

function popupStop() {
  const popup = document.getElementById('arrival-popup');
  const id = popup?.getAttribute('data-waypoint-id');
  if (id) {
    const found = state.waypoints.find((record) => String(record.id) === id);
    if (found) return found;
  }
  return state._activeArrival?.waypoint ?? null;
}

function runStop() {
  if (!state.routeStarted) return null;
  const entry = buildDisplayList(state.waypoints)[state.currentStopIndex];
  return entry && !entry.isReturnHome ? entry : null;
}

export function _currentProofContext() {
  const stop = popupStop() ?? runStop();
  return {
    waypointId: firstPresent(stop?.waypointId, stop?.waypoint_id, stop?.sourceWaypointId, stop?.source_waypoint_id),
    publishedWaypointId: firstPresent(stop?.id),
    customerId: firstPresent(stop?.customerId, stop?.customer_id),
    sessionId: firstPresent(hooks.currentRunSessionId()),
    driverId: firstPresent(state.driverId),
    truckId: firstPresent(state.truckId),
  };
}

// Read anew for every capture, so a changed assignment applies at the next photo.
export async function _getCamProvider() {
  return createCamProvider(resolveTruckCamConfig(await readTruckCamRow()));
}

// --- Capture ----------------------------------------------------------------------

let capturing = false;

export async function handleKeypadPhoto() {
  if (capturing) return;
  capturing = true;
  try {
    // The server keeps proof images in each team's own folder only: without a team the
    // images could never be stored and would wait on the device for ever.
    const team = teamId();
    if (!team) throw new Error(NO_TEAM_MESSAGE);
    hooks.showDriverToast('Capturing left + right…');
    const stills = await captureBothStills(await _getCamProvider());
    const context = _currentProofContext();
    let replaced = false;
    for (const side of ['left', 'right']) {
      const still = stills[side];
      const queued = await enqueueProofOutbox({ ...context, teamId: team, side, blob: still.blob, capturedAt: still.capturedAt, deviceId: still.deviceId });
      replaced = replaced || queued.replaced;
    }
    hooks.showDriverToast(replaced ? 'Retake saved (both sides)' : 'Photo saved (both sides)');
    void drainProofOutboxNow();
  } catch (error) {
    console.warn('Photo capture failed:', error);
    hooks.showDriverToast(error?.message || 'Photo failed', { tone: 'err', timeout: ERROR_TOAST_MS });
  } finally {
    capturing = false;
  }
}

// --- Drain ------------------------------------------------------------------------

async function uploadBlob(path, blob) {
  // The client sends a Blob under its own type, whatever the options say.
  const jpeg = blob instanceof Blob && blob.type === 'image/jpeg' ? blob : new Blob([blob], { type: 'image/jpeg' });
  const upload = backendClient().storage.from(STOP_PROOF_BUCKET).upload(path, jpeg, { contentType: 'image/jpeg', upsert: true });
  const { error } = await bounded(upload, UPLOAD_LIMIT_MS, 'proof upload');
  if (error) throw error;
}

async function upsertRow(row) {
  const { error } = await withSignal(backendClient().from(STOP_PROOF_TABLE).upsert(row, { onConflict: 'id' }));
  if (error) throw error;
}

async function markUploaded(item, path) {
  const marked = await markProofOutboxUploaded(item.id, path, { capturedAt: item.capturedAt, replacedAt: item.replacedAt });
  if (marked) await deleteProofOutboxItems([item.id]);
  return marked;
}

async function proofPass() {
  const team = teamId();
  if (!team) return 0;
  try {
    const items = await getProofOutboxItems();
    // Nothing to send asks nothing of the backend.
    if (!items.some((item) => item?.status !== 'uploaded') || !(await hooks.backendReachable())) return 0;
    const result = await drainProofOutbox({ items, teamId: team, uploadBlob, upsertRow, markUploaded });
    for (const { id, message } of result.errors) console.warn(`Proof ${id} not uploaded yet:`, message);
    return result.uploaded;
  } catch (error) {
    console.warn('drainProofOutbox failed:', error?.message ?? error);
    return 0;
  }
}

// One pass at a time: a request during a pass runs one more pass after it, so an older
// image never lands after a newer one and a retake taken meanwhile is sent too. Another
// tab of the app drains the same device queue, so where the platform offers locks the
// pass also holds the origin-wide one: a tab's late upload of an image that another tab
// has since replaced would overwrite the newer object and row.
let running = null;
let again = false;
const PROOF_DRAIN_LOCK = 'quorvanel-proof-drain';

function lockedPass() {
  const locks = globalThis.navigator?.locks;
  return typeof locks?.request === 'function' ? locks.request(PROOF_DRAIN_LOCK, proofPass) : proofPass();
}

export function drainProofOutboxNow() {
  if (running) {
    again = true;
    return running;
  }
  running = (async () => {
    let uploaded = 0;
    do {
      again = false;
      uploaded += await lockedPass();
    } while (again);
    return uploaded;
  })().finally(() => {
    running = null;
  });
  return running;
}

hooks.handleKeypadPhoto = handleKeypadPhoto;
hooks.drainProofOutboxNow = drainProofOutboxNow;
window.drainProofOutboxNow = drainProofOutboxNow;
