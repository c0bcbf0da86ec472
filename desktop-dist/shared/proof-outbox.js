// The stop-proof queue's item shape, its retake merge and one upload pass, shared by the
// device store and the driver app's drain. Pure: the store and the backend are handed in.
import { buildProofPhotoRow, buildProofStoragePath, newProofId, normalizeProofSide, proofOpenKey } from './proof-photos.js';

export { proofOpenKey };

const ID_FIELDS = ['waypointId', 'publishedWaypointId', 'customerId', 'sessionId', 'pickupEventId', 'driverId', 'truckId', 'teamId'];

const idOrNull = (value) => (value === undefined || value === '' ? null : value);

export function prepareProofOutboxItem(partial = {}) {
  const side = normalizeProofSide(partial.side);
  if (!side) throw new Error('prepareProofOutboxItem requires side left|right');
  const ids = {};
  for (const name of ID_FIELDS) ids[name] = idOrNull(partial[name]) ?? null;
  return {
    id: partial.id || newProofId(),
    openKey: proofOpenKey({ ...ids, side }),
    side,
    blob: partial.blob ?? null,
    capturedAt: partial.capturedAt ?? new Date().toISOString(),
    deviceId: partial.deviceId ?? '',
    ...ids,
    storagePath: partial.storagePath ?? null,
    status: 'pending',
    queuedAt: partial.queuedAt ?? Date.now(),
    replacedAt: null,
  };
}

export function findOpenProofIndex(items, openKey) {
  return (items ?? []).findIndex((item) => item.status !== 'uploaded' && item.openKey === openKey);
}

// A retake before the upload keeps the first capture's id and queue time, so it replaces
// the image under the same object path and backend row.
export function upsertProofOutboxItem(items, incoming) {
  const prepared = incoming?.status ? incoming : prepareProofOutboxItem(incoming);
  const list = [...(items ?? [])];
  const index = findOpenProofIndex(list, prepared.openKey);
  if (index < 0) {
    list.push(prepared);
    return { items: list, replaced: false, item: prepared };
  }
  const old = list[index];
  const item = { ...prepared, id: old.id, queuedAt: old.queuedAt, replacedAt: prepared.capturedAt, status: 'pending' };
  list[index] = item;
  return { items: list, replaced: true, item };
}

const message = (error) => error?.message ?? String(error);

// One pass over the open items, in the order given. `markUploaded(item, path)` answers
// false when the stored item is no longer the capture that was uploaded (a retake came
// in meanwhile): that item stays open for the next pass, which stores the retake over
// the same object and row. With `teamId`, only that team's items are sent; the others
// wait until their team signs in on this device again.
export async function drainProofOutbox({ items, uploadBlob, upsertRow, markUploaded, teamId } = {}) {
  if (typeof uploadBlob !== 'function' || typeof upsertRow !== 'function' || typeof markUploaded !== 'function') {
    throw new Error('drainProofOutbox requires uploadBlob, upsertRow, markUploaded');
  }
  const result = { uploaded: 0, failed: 0, errors: [] };
  for (const item of items ?? []) {
    if (!item || item.status === 'uploaded') continue;
    if (teamId !== undefined && (!item.teamId || item.teamId !== teamId)) continue;
    try {
      const path =
        item.storagePath || buildProofStoragePath({ teamId: item.teamId, proofId: item.id, side: item.side, capturedAt: item.capturedAt });
      await uploadBlob(path, item.blob, item);
      await upsertRow(buildProofPhotoRow({ ...item, storagePath: path, adminNote: '' }), item);
      if ((await markUploaded(item, path)) !== false) result.uploaded += 1;
    } catch (error) {
      result.failed += 1;
      result.errors.push({ id: item.id, message: message(error) });
    }
  }
  return result;
}
