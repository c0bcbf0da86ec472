// Stop-proof photos: where an image is stored, the backend row that describes it and the
// image retention rule. Pure: no store, no network, no page.

export const STOP_PROOF_BUCKET = 'stop-proof-photos';
export const STOP_PROOF_TABLE = 'map_stop_proof_photos';
export const PROOF_IMAGE_RETENTION_DAYS = 30;
export const PROOF_SIDES = Object.freeze(['left', 'right']);

const DAY_MS = 24 * 3600 * 1000;

export function normalizeProofSide(side) {
  return side === 'left' || side === 'right' ? side : null;
}

function randomHex(digits, cryptoImpl) {
  const bytes = new Uint8Array(Math.ceil(digits / 2));
  if (typeof cryptoImpl?.getRandomValues === 'function') cryptoImpl.getRandomValues(bytes);
  else for (let i = 0; i < bytes.length; i += 1) bytes[i] = Math.floor(Math.random() * 256);
  return [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('').slice(0, digits);
}

export function newProofId(cryptoImpl = globalThis.crypto, now = Date.now()) {
  if (typeof cryptoImpl?.randomUUID === 'function') return cryptoImpl.randomUUID();
  return `proof-${now}-${randomHex(12, cryptoImpl)}`;
}

const present = (value) => value !== undefined && value !== null && value !== '';

// Items of one stop, side and run share this key while they wait, so a retake finds
// the capture it replaces.
export function proofOpenKey({ waypointId = null, publishedWaypointId = null, sessionId = null, side } = {}) {
  const stop = present(waypointId) ? waypointId : present(publishedWaypointId) ? publishedWaypointId : 'none';
  return `${present(sessionId) ? sessionId : 'nosession'}:${stop}:${normalizeProofSide(side) ?? 'left'}`;
}

// TEAM/YYYY-MM-DD/ID-SIDE.jpg, the day in UTC. The server takes proof objects only inside
// the caller's own team folder, so a path without a team could never be stored: one
// shared "unknown" folder would also mix every team's images.
export function buildProofStoragePath({ teamId, proofId, side, capturedAt } = {}) {
  if (!present(teamId)) throw new Error('a proof image needs the signed-in team');
  const time = present(capturedAt) ? new Date(capturedAt) : new Date();
  const day = (Number.isNaN(time.getTime()) ? new Date() : time).toISOString().slice(0, 10);
  return `${teamId}/${day}/${present(proofId) ? proofId : newProofId()}-${normalizeProofSide(side) ?? 'left'}.jpg`;
}

const orNull = (value) => (present(value) ? value : null);

export function buildProofPhotoRow({
  id,
  teamId = null,
  waypointId = null,
  customerId = null,
  sessionId = null,
  pickupEventId = null,
  side,
  storagePath = null,
  capturedAt = null,
  replacedAt = null,
  driverId = null,
  truckId = null,
  adminNote = '',
  imageExpiredAt = null,
} = {}) {
  const checked = normalizeProofSide(side);
  if (!checked) throw new Error('proof side must be left or right');
  return {
    id,
    team_id: orNull(teamId),
    waypoint_id: orNull(waypointId),
    customer_id: orNull(customerId),
    session_id: orNull(sessionId),
    pickup_event_id: orNull(pickupEventId),
    side: checked,
    storage_path: orNull(storagePath),
    captured_at: present(capturedAt) ? capturedAt : new Date().toISOString(),
    replaced_at: orNull(replacedAt),
    driver_id: orNull(driverId),
    truck_id: orNull(truckId),
    admin_note: adminNote ?? '',
    image_expired_at: orNull(imageExpiredAt),
  };
}

// The backend's daily job applies the same rule: captured at or before now minus the
// period is due, so an image captured exactly 30 days ago goes.
export function isProofImageDueForPurge(row, now = Date.now(), retentionDays = PROOF_IMAGE_RETENTION_DAYS) {
  if (!row || !present(row.storage_path) || present(row.image_expired_at)) return false;
  const captured = Date.parse(row.captured_at ?? '');
  if (!Number.isFinite(captured)) return false;
  const at = now instanceof Date ? now.getTime() : Number(now);
  return captured <= at - retentionDays * DAY_MS;
}

export function selectProofsDueForPurge(rows, now = Date.now(), retentionDays = PROOF_IMAGE_RETENTION_DAYS) {
  return (rows ?? []).filter((row) => isProofImageDueForPurge(row, now, retentionDays));
}

export function applyProofImagePurge(row, purgedAt = new Date().toISOString()) {
  return { ...row, storage_path: null, image_expired_at: purgedAt };
}

export async function purgeExpiredProofImages({ listRows, removeObject, expireRow, now = Date.now(), retentionDays = PROOF_IMAGE_RETENTION_DAYS } = {}) {
  if (typeof listRows !== 'function' || typeof removeObject !== 'function' || typeof expireRow !== 'function') {
    throw new Error('purgeExpiredProofImages requires listRows, removeObject, expireRow');
  }
  const at = now instanceof Date ? now.getTime() : Number(now);
  const purgedAt = new Date(at).toISOString();
  const due = selectProofsDueForPurge(await listRows(), at, retentionDays);
  const result = { scanned: due.length, deleted: 0, expired: 0, errors: [] };
  for (const row of due) {
    try {
      await removeObject(row.storage_path);
      result.deleted += 1;
      await expireRow(row.id, applyProofImagePurge(row, purgedAt));
      result.expired += 1;
    } catch (error) {
      result.errors.push({ id: row.id, message: error?.message ?? String(error) });
    }
  }
  return result;
}
