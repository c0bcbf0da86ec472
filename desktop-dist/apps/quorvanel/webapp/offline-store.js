// The pages' durable store on the device: one IndexedDB database shared by the driver
// app and the admin console (same origin). Each operation opens the database, runs one
// transaction, closes its connection and settles only after the transaction completed,
// so nothing is held in memory between operations and a failure is the database's own.

import { prepareProofOutboxItem, upsertProofOutboxItem } from '../../../shared/proof-outbox.js';
import { heldTileKeys } from './tile-cache-index.js';

export const OFFLINE_DB_NAME = 'quorvanel-offline';
export const OFFLINE_DB_VERSION = 5;

// Stores and their indexes; the upgrade makes whichever do not exist yet and leaves the
// rest (and their records) alone, from any older version.
const STORES = [
  { name: 'routes', options: { keyPath: 'routeNumber' }, indexes: [] },
  // Outbox items by their row's id, so the write path finds what waits without reading
  // the queue (a run's own row is found under the run's id).
  { name: 'outbox', options: { keyPath: 'seq', autoIncrement: true }, indexes: [['rowId', 'row.id']] },
  { name: 'gps_log', options: { keyPath: 'fixId' }, indexes: [['sessionId', 'sessionId']] },
  { name: 'proof_outbox', options: { keyPath: 'id' }, indexes: [['openKey', 'openKey']] },
];

function upgrade(db, transaction) {
  for (const { name, options, indexes } of STORES) {
    const store = db.objectStoreNames.contains(name) ? transaction.objectStore(name) : db.createObjectStore(name, options);
    for (const [indexName, keyPath] of indexes) {
      if (!store.indexNames.contains(indexName)) store.createIndex(indexName, keyPath, { unique: false });
    }
  }
}

export function openOfflineDb(indexedDB = globalThis.indexedDB) {
  return new Promise((resolve, reject) => {
    if (!indexedDB) {
      reject(new Error('IndexedDB is not available'));
      return;
    }
    const request = indexedDB.open(OFFLINE_DB_NAME, OFFLINE_DB_VERSION);
    request.onupgradeneeded = () => upgrade(request.result, request.transaction);
    let blocked = false;
    request.onsuccess = () => {
      // A connection that arrives after the open was given up is closed at once.
      if (blocked) request.result.close();
      else resolve(request.result);
    };
    request.onerror = () => reject(request.error);
    // An older connection that never closes would keep this open waiting for ever.
    request.onblocked = () => {
      blocked = true;
      reject(new Error('The device store is held open by another page'));
    };
  });
}

// Runs `work(store)` in one transaction on `storeName`; resolves with what the last
// request of `work` (if it returns one) produced, once the transaction has completed.
export async function withStore(storeName, mode, work) {
  const db = await openOfflineDb();
  return new Promise((resolve, reject) => {
    let result;
    let tx;
    try {
      tx = db.transaction(storeName, mode);
      const request = work(tx.objectStore(storeName));
      if (request) request.onsuccess = () => (result = request.result);
    } catch (error) {
      db.close();
      reject(error);
      return;
    }
    tx.oncomplete = () => {
      db.close();
      resolve(result);
    };
    tx.onerror = () => {
      db.close();
      reject(tx.error);
    };
    tx.onabort = () => {
      db.close();
      reject(tx.error ?? new Error('IndexedDB transaction aborted'));
    };
  });
}

// Route records: one per route number, each save replacing the whole record.
export async function saveRouteOffline(routeNumber, { waypoints = null, meta = null, osrmResponse = null } = {}) {
  const record = {
    routeNumber: Number(routeNumber),
    waypoints: waypoints ?? null,
    meta: meta ?? null,
    osrmResponse: osrmResponse ?? null,
    syncedAt: Date.now(),
  };
  await withStore('routes', 'readwrite', (store) => store.put(record));
}

export async function loadRouteOffline(routeNumber) {
  const record = await withStore('routes', 'readonly', (store) => store.get(Number(routeNumber)));
  return record ?? null;
}

function recordStatus(record) {
  return {
    hasWaypoints: Array.isArray(record?.waypoints) && record.waypoints.length > 0,
    hasOsrm: record?.osrmResponse !== null && record?.osrmResponse !== undefined,
    hasMeta: record?.meta !== null && record?.meta !== undefined,
    syncedAt: record?.syncedAt ?? null,
  };
}

export async function getOfflineStatus(routeNumber) {
  return recordStatus(await loadRouteOffline(routeNumber));
}

const recordComplete = (status) => status.hasWaypoints && status.hasOsrm && status.hasMeta;

export async function clearRouteOffline(routeNumber) {
  await withStore('routes', 'readwrite', (store) => store.delete(Number(routeNumber)));
}

// Map tiles held by the tile cache, the one count the route sync, the start gate and the
// admin console's "Synced" mark all rely on. The service worker writes that cache too.
export const TILE_CACHE_NAME = 'quorvanel-tiles-v3';
export const TILE_SYNC_ZOOMS = Object.freeze([8, 9, 10, 11, 12, 13, 14]);
const READY_SHARE = 0.8;

export function tileColumn(lon, zoom) {
  return Math.floor(((lon + 180) / 360) * 2 ** zoom);
}

export function tileRow(lat, zoom) {
  const phi = (lat * Math.PI) / 180;
  return Math.floor(((1 - Math.log(Math.tan(phi) + 1 / Math.cos(phi)) / Math.PI) / 2) * 2 ** zoom);
}

// The tile ranges of a box, per zoom: columns west to east, rows north to south, ends
// included.
export function boxTileRanges(bbox, zoomLevels = TILE_SYNC_ZOOMS) {
  return zoomLevels.map((z) => ({
    z,
    x0: tileColumn(bbox.west, z),
    x1: tileColumn(bbox.east, z),
    y0: tileRow(bbox.north, z),
    y1: tileRow(bbox.south, z),
  }));
}

export { cachedTileKey } from './tile-cache-index.js';

// Whether `cached` of `total` tiles lets the route count its map as present.
export function tilesReady(cached, total) {
  return total > 0 && cached >= Math.ceil(total * READY_SHARE);
}

function isBox(bbox) {
  return Boolean(bbox) && ['west', 'south', 'east', 'north'].every((side) => Number.isFinite(Number(bbox[side])));
}

function tileRanges(tileBbox, zoomLevels) {
  const bbox = {
    west: Number(tileBbox.west),
    south: Number(tileBbox.south),
    east: Number(tileBbox.east),
    north: Number(tileBbox.north),
  };
  return boxTileRanges(bbox, zoomLevels);
}

function tileTotal(ranges) {
  return ranges.reduce((sum, r) => sum + Math.max(0, r.x1 - r.x0 + 1) * Math.max(0, r.y1 - r.y0 + 1), 0);
}

function countHeld(ranges, held) {
  let cached = 0;
  for (const { z, x0, x1, y0, y1 } of ranges) {
    for (let x = x0; x <= x1; x += 1) {
      for (let y = y0; y <= y1; y += 1) if (held.has(`${z}/${x}/${y}`)) cached += 1;
    }
  }
  return cached;
}

// The tile keys the cache holds, or null (logged) when it cannot be read.
async function readHeldTiles(cacheStorage) {
  try {
    return await heldTileKeys(await cacheStorage.open(TILE_CACHE_NAME));
  } catch (error) {
    console.warn('Tile cache could not be read:', error);
    return null;
  }
}

export async function getTileCacheStatus(tileBbox, zoomLevels = TILE_SYNC_ZOOMS, cacheStorage = globalThis.caches) {
  if (!isBox(tileBbox) || !cacheStorage) return { cached: 0, total: 0 };
  const ranges = tileRanges(tileBbox, zoomLevels);
  const held = await readHeldTiles(cacheStorage);
  return { cached: held ? countHeld(ranges, held) : 0, total: tileTotal(ranges) };
}

const boxGiven = (tileBbox) => Boolean(tileBbox) && typeof tileBbox.west === 'number';

// Whether this device holds everything a route needs to start offline; the reroute graph
// is not part of it.
export async function isDeviceFullySynced(routeNumber, tileBbox, cacheStorage = globalThis.caches) {
  const status = await getOfflineStatus(routeNumber);
  if (!recordComplete(status)) return false;
  if (!boxGiven(tileBbox)) return false;
  const { cached, total } = await getTileCacheStatus(tileBbox, TILE_SYNC_ZOOMS, cacheStorage);
  return tilesReady(cached, total);
}

// The route numbers among `routes` ({ routeNumber, tileBbox } each) that
// `isDeviceFullySynced` would answer true for, from one transaction over the route
// records (only the records present are read) and one reading of the tile cache.
export async function deviceSyncedRoutes(routes, cacheStorage = globalThis.caches) {
  const boxes = new Map(routes.map(({ routeNumber, tileBbox }) => [Number(routeNumber), tileBbox]));
  const complete = [];
  await withStore('routes', 'readonly', (store) => {
    const keys = store.getAllKeys();
    keys.onsuccess = () => {
      for (const key of keys.result) {
        if (!boxes.has(key)) continue;
        const read = store.get(key);
        read.onsuccess = () => {
          if (recordComplete(recordStatus(read.result))) complete.push(key);
        };
      }
    };
  });
  const synced = new Set();
  const counted = complete.filter((n) => boxGiven(boxes.get(n)) && isBox(boxes.get(n)));
  const held = counted.length && cacheStorage ? await readHeldTiles(cacheStorage) : null;
  for (const n of counted) {
    const ranges = tileRanges(boxes.get(n), TILE_SYNC_ZOOMS);
    if (tilesReady(held ? countHeld(ranges, held) : 0, tileTotal(ranges))) synced.add(n);
  }
  return synced;
}

// Outbox: keys only grow, so key order is queue order.
export async function enqueueOutbox(table, row) {
  return withStore('outbox', 'readwrite', (store) => store.add({ table, row, queuedAt: Date.now() }));
}

export async function getOutboxItems() {
  return (await withStore('outbox', 'readonly', (store) => store.getAll())) ?? [];
}

export async function deleteOutboxItems(seqs) {
  if (!Array.isArray(seqs) || seqs.length === 0) return;
  await withStore('outbox', 'readwrite', (store) => {
    for (const seq of seqs) store.delete(seq);
  });
}

// Whether an item of `table` whose row has the id `id` waits in the outbox, for each of
// `wanted` ([table, id] pairs), answered from the index by row id: the cost does not grow
// with the queue.
export async function outboxHolds(wanted) {
  const found = wanted.map(() => false);
  const valid = (id) => typeof id === 'string' || (typeof id === 'number' && Number.isFinite(id));
  await withStore('outbox', 'readonly', (store) => {
    const index = store.index('rowId');
    wanted.forEach(([table, id], i) => {
      if (!valid(id)) return;
      const read = index.getAll(id);
      read.onsuccess = () => (found[i] = (read.result ?? []).some((item) => item.table === table));
    });
  });
  return found;
}

export async function outboxCount() {
  return withStore('outbox', 'readonly', (store) => store.count());
}

export function outboxRowSessionId(item) {
  const row = item?.row;
  if (!row || typeof row !== 'object') return null;
  const value = item.table === 'map_route_sessions' ? row.id : row.session_id;
  return value ?? null;
}

// `table` narrows the count to one table's items (a session's fixes without its own row).
export async function outboxCountForSession(sessionId, { table = null } = {}) {
  if (!sessionId) return 0;
  return (await getOutboxItems()).filter((item) => outboxRowSessionId(item) === sessionId && (!table || item.table === table))
    .length;
}

// `keep`: further sessions whose items count as kept, such as a run still open in
// another tab of this browser.
export async function outboxCountExceptSession(sessionId, { keep = [] } = {}) {
  const items = await getOutboxItems();
  if (!sessionId) return items.length;
  const kept = new Set([sessionId, ...keep]);
  return items.filter((item) => !kept.has(outboxRowSessionId(item))).length;
}

export async function discardOutboxExceptSession(sessionId, { keep = [] } = {}) {
  const kept = new Set([sessionId, ...keep]);
  let deleted = 0;
  await withStore('outbox', 'readwrite', (store) => {
    const cursor = store.openCursor();
    cursor.onsuccess = () => {
      const at = cursor.result;
      if (!at) return;
      if (!kept.has(outboxRowSessionId(at.value))) {
        at.delete();
        deleted += 1;
      }
      at.continue();
    };
  });
  return deleted;
}

// GPS log: every fix accepted on a run, written before any send so a fix survives even
// when neither the send nor the outbox took it. Keyed by the fix's id, so a retry
// overwrites rather than duplicates.
export async function appendGpsLog(sessionId, row) {
  if (!row || row.id === undefined || row.id === null) throw new Error('appendGpsLog requires a row with a client id');
  await withStore('gps_log', 'readwrite', (store) =>
    store.put({ fixId: row.id, sessionId: sessionId ?? null, recordedAt: row.recorded_at ?? null, row }),
  );
  return row.id;
}

// Entries stored without a session are not in the index; a missing id reads nothing
// (an absent query would read the whole index).
async function gpsLogEntries(sessionId) {
  if (sessionId === null || sessionId === undefined) return [];
  return (await withStore('gps_log', 'readonly', (store) => store.index('sessionId').getAll(sessionId))) ?? [];
}

export async function getGpsLog(sessionId) {
  const entries = await gpsLogEntries(sessionId);
  const key = (entry) => entry.row?.recorded_at ?? '';
  return entries.sort((a, b) => (key(a) < key(b) ? -1 : key(a) > key(b) ? 1 : 0)).map((entry) => entry.row);
}

export async function gpsLogCount(sessionId) {
  if (sessionId === null || sessionId === undefined) return 0;
  return withStore('gps_log', 'readonly', (store) => store.index('sessionId').count(sessionId));
}

export async function clearGpsLog(sessionId) {
  if (sessionId === null || sessionId === undefined) return;
  await withStore('gps_log', 'readwrite', (store) => {
    const cursor = store.index('sessionId').openCursor(sessionId);
    cursor.onsuccess = () => {
      if (!cursor.result) return;
      cursor.result.delete();
      cursor.result.continue();
    };
  });
}

// The log would otherwise grow without end: fixes older than `maxAgeMs` are removed
// unless their session is the current one or an outbox item still names it. A run is
// closed within hours (idle limit, next page start), so such a session has ended and
// every one of its fixes reached the backend or waits in the outbox.
export const GPS_LOG_KEEP_MS = 30 * 24 * 3600 * 1000;

export async function pruneGpsLog({ now = Date.now(), maxAgeMs = GPS_LOG_KEEP_MS, currentSessionId = null } = {}) {
  const keepSessions = new Set((await getOutboxItems()).map(outboxRowSessionId).filter(Boolean));
  if (currentSessionId) keepSessions.add(currentSessionId);
  const cutoff = new Date(now - maxAgeMs).toISOString();
  let removed = 0;
  await withStore('gps_log', 'readwrite', (store) => {
    const cursor = store.openCursor();
    cursor.onsuccess = () => {
      const at = cursor.result;
      if (!at) return;
      const entry = at.value;
      if (entry.sessionId && !keepSessions.has(entry.sessionId) && entry.recordedAt && entry.recordedAt < cutoff) {
        at.delete();
        removed += 1;
      }
      at.continue();
    };
  });
  return removed;
}

// Proof items.
export async function getProofOutboxItems() {
  return (await withStore('proof_outbox', 'readonly', (store) => store.getAll())) ?? [];
}

// The read, the merge and the write share one transaction, so a retake and the drain's
// mark of the same item can never interleave (the drain would otherwise delete a retake
// it never uploaded).
export async function enqueueProofOutbox(partial) {
  const incoming = prepareProofOutboxItem(partial);
  let merged = null;
  await withStore('proof_outbox', 'readwrite', (store) => {
    const read = store.getAll();
    read.onsuccess = () => {
      merged = upsertProofOutboxItem(read.result ?? [], incoming);
      const { item } = merged;
      store.put(item);
      for (const other of read.result ?? []) {
        if (other.id !== item.id && other.openKey === item.openKey && other.status !== 'uploaded') store.delete(other.id);
      }
    };
  });
  return { id: merged.item.id, replaced: merged.replaced };
}

// Marks the item uploaded; answers whether it did. With `expected` ({capturedAt,
// replacedAt} of the capture that was sent), an item that a retake has replaced since is
// left open: its newer image still has to go.
export async function markProofOutboxUploaded(id, storagePath, expected) {
  let marked = false;
  await withStore('proof_outbox', 'readwrite', (store) => {
    const read = store.get(id);
    read.onsuccess = () => {
      const item = read.result;
      if (!item) return;
      if (expected && (item.capturedAt !== expected.capturedAt || (item.replacedAt ?? null) !== (expected.replacedAt ?? null))) return;
      store.put({ ...item, status: 'uploaded', storagePath: storagePath ?? item.storagePath });
      marked = true;
    };
  });
  return marked;
}

export async function deleteProofOutboxItems(ids) {
  if (!Array.isArray(ids) || ids.length === 0) return;
  await withStore('proof_outbox', 'readwrite', (store) => {
    for (const id of ids) store.delete(id);
  });
}

export async function proofOutboxCount() {
  return (await getProofOutboxItems()).filter((item) => item.status !== 'uploaded').length;
}
