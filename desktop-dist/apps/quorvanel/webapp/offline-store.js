// The pages' durable store on the device: one IndexedDB database shared by the driver
// app and the admin console (same origin). Each operation opens the database, runs one
// transaction, closes its connection and settles only after the transaction completed,
// so nothing is held in memory between operations and a failure is the database's own.

export const OFFLINE_DB_NAME = 'quorvanel-offline';
export const OFFLINE_DB_VERSION = 4;

// Stores and their indexes; the upgrade makes whichever do not exist yet and leaves the
// rest (and their records) alone, from any older version.
const STORES = [
  { name: 'routes', options: { keyPath: 'routeNumber' }, indexes: [] },
  { name: 'outbox', options: { keyPath: 'seq', autoIncrement: true }, indexes: [] },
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
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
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

export async function getOfflineStatus(routeNumber) {
  const record = await loadRouteOffline(routeNumber);
  return {
    hasWaypoints: Array.isArray(record?.waypoints) && record.waypoints.length > 0,
    hasOsrm: record?.osrmResponse !== null && record?.osrmResponse !== undefined,
    hasMeta: record?.meta !== null && record?.meta !== undefined,
    syncedAt: record?.syncedAt ?? null,
  };
}

export async function clearRouteOffline(routeNumber) {
  await withStore('routes', 'readwrite', (store) => store.delete(Number(routeNumber)));
}
