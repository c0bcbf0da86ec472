// One window, one device store: a page that the window leaves while it is inside a
// transaction on the store (the console checking a route's device copy, say, the moment
// SIMULATE takes the window to the driver app) must not stall the next page's writes to
// that store, or the driver app never gets past saving the route it has just read.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { fileLimit, hookLimit, testLimit } from '../support/limits.js';
import { closeWindow, openWindow, startShell, windowSkip } from './shell/app-env.js';

const skip = windowSkip();
fileLimit(import.meta);
const STORE = '/apps/quorvanel/webapp/offline-store.js';
// Far longer than a store operation takes on a loaded machine, far shorter than the wait
// of the script call around it.
const ANSWER_MS = 10000;

let shell, session, origin;

before(async () => {
  if (skip) return;
  shell = await startShell({ name: 'store-handover' });
  ({ origin } = shell);
  session = await openWindow(shell);
}, hookLimit);

after(async () => {
  await closeWindow({ session, ...shell });
}, hookLimit);

// Starts a transaction on the store that stays busy (each read asks for the next) and
// leaves the page while it runs: while the store is first made (its upgrade), or while
// a route's copy is read.
const HOLD = `
  const { OFFLINE_DB_NAME, OFFLINE_DB_VERSION, openOfflineDb } = await import('${STORE}');
  const spin = (store) => { store.get(4).onsuccess = () => spin(store); };
  if (a[0] === 'upgrade') {
    const request = indexedDB.open(OFFLINE_DB_NAME, OFFLINE_DB_VERSION);
    request.onupgradeneeded = () => spin(request.result.createObjectStore('routes', { keyPath: 'routeNumber' }));
  } else {
    const db = await openOfflineDb();
    spin(db.transaction('routes', 'readonly').objectStore('routes'));
  }`;

// The driver app's save and read of a route's copy, each given ANSWER_MS to answer.
const SAVE_AND_READ = `
  const { saveRouteOffline, loadRouteOffline } = await import('${STORE}');
  const bounded = (promise, what) => Promise.race([
    promise,
    new Promise((_, reject) => setTimeout(() => reject(new Error(what + ' did not answer')), ${ANSWER_MS})),
  ]);
  await bounded(saveRouteOffline(4, { waypoints: [{ id: a[0] }], meta: { name: 'Route 4' } }), 'the save');
  return (await bounded(loadRouteOffline(4), 'the read'))?.waypoints?.[0]?.id ?? null;`;

test('a page left inside a store transaction does not stall the next page', { ...testLimit, skip }, async () => {
  for (const held of ['upgrade', 'read']) {
    await session.navigate(`${origin}/shared/version.js?page=left-${held}`);
    const holding = await session.run(HOLD, [held]);
    assert.equal(holding.error, undefined, `${held}: the transaction is started`);
    await session.navigate(`${origin}/shared/version.js?page=next-${held}`);
    const { value, error } = await session.run(SAVE_AND_READ, [`saved-after-${held}`]);
    assert.equal(error, undefined, `${held}: the next page's save and read answer`);
    assert.equal(value, `saved-after-${held}`, `${held}: the next page reads back what it saved`);
  }
});
