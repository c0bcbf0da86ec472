// The stop-proof queue's item shape and its retake merge, shared by the device store and
// the drivers of the proof upload. Pure: no store, no network.
import { genId } from './gps-recording.js';

export function proofOpenKey({ sessionId = null, waypointId = null, publishedWaypointId = null, side }) {
  return `${sessionId || 'nosession'}:${waypointId || publishedWaypointId || 'none'}:${side}`;
}

const idOrNull = (value) => (value === undefined || value === '' ? null : value);

export function prepareProofOutboxItem(partial = {}) {
  const { side } = partial;
  if (side !== 'left' && side !== 'right') throw new Error('prepareProofOutboxItem requires side left|right');
  const ids = {};
  for (const name of ['waypointId', 'publishedWaypointId', 'customerId', 'sessionId', 'pickupEventId', 'driverId', 'truckId', 'teamId']) {
    ids[name] = idOrNull(partial[name]) ?? null;
  }
  return {
    id: partial.id || genId(),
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
