// The driver app's outbox in the real desktop window (WebKitGTK under Xvfb, through
// WebKitWebDriver) against the real local backend: rows written while qv-backend is
// stopped are queued in the web view's own store, survive the window's restart and land
// once when the server is back; the legacy location buffer, a real file in the
// application's data folder, is drained into the backend and cleared.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startBackend } from '../backend/harness.js';
import {
  IDENTIFIER, closeWindow, inDriverApp, openWindow, signedInTeam, startShell, waitFor, windowSkip,
} from './shell/app-env.js';
import { fileLimit, hookLimit, testLimit } from '../support/limits.js';

fileLimit(import.meta);

const skip = windowSkip({ backend: true });

const ROUTE = 7;
const TIMEOUTS = { script: 30000, pageLoad: 30000 };

let backend;
let shell;
let session;
let home;
let origin;
let signed;

const openDriverApp = async () => {
  await session.navigate(`${origin}/apps/quorvanel/webapp/index.html?route=${ROUTE}&driver=d1&truck=t1`);
  await waitFor(() => session.execute(`return typeof window.__quorvanelDrainOutbox === 'function';`), 'the driver app');
};
const inApp = (body, args) => inDriverApp(session, body, args);
const count = async (sql) => Number(await backend.sql(sql));

before(async () => {
  if (skip) return;
  backend = await startBackend();
  signed = await signedInTeam(backend, 'wharf', 'wharf pass 3', 'Wharf depot');
  shell = await startShell({ name: 'outbox-shell', backend });
  ({ home, origin } = shell);
  session = await openWindow(shell, { timeouts: TIMEOUTS, team: signed });
}, hookLimit);

after(async () => {
  await closeWindow({ session, ...shell });
  await backend?.stop();
}, hookLimit);

test('rows written while the server is stopped survive a window restart and land once', { ...testLimit, skip }, async () => {
  await openDriverApp();
  await backend.stopServer();
  let answers;
  try {
    answers = await inApp(
      `const answers = [];
       for (let i = 0; i < 5; i += 1) {
         answers.push(await hooks.flushOrQueue('map_waypoint_pickup_events', { id: crypto.randomUUID(), route_number: ${ROUTE}, session_id: 'restart', note: String(i) }));
       }
       return answers;`,
    );
    assert.deepEqual(answers, Array(5).fill('queued'));
    // The window ends and a new one starts on the same web view profile.
    await session.close();
    session = null;
    session = await openWindow(shell, { timeouts: TIMEOUTS });
    await openDriverApp();
    assert.equal(await inApp(`return store.outboxCount();`), 5);
  } finally {
    await backend.startServer();
  }
  await inApp(`return window.__quorvanelDrainOutbox();`);
  await waitFor(async () => (await inApp(`return store.outboxCount();`)) === 0, 'the outbox emptied');
  assert.equal(await backend.sql(`select count(*) || '/' || count(distinct id) from map_waypoint_pickup_events where session_id = 'restart'`), '5/5');
});

test('the legacy location buffer file is drained once and cleared', { ...testLimit, skip }, async () => {
  const folder = join(home, 'data', IDENTIFIER);
  mkdirSync(folder, { recursive: true });
  const file = join(folder, 'location-buffer.ndjson');
  const lines = Array.from({ length: 250 }, (_, i) =>
    JSON.stringify({ driver_id: 'buffer', lat: 43.7 + i * 1e-5, lon: 7.42, recorded_at: new Date(Date.UTC(2026, 0, 2, 8, 0, i)).toISOString() }),
  );
  writeFileSync(file, `${[...lines, '{broken', lines[0]].join('\n')}\n`);
  await openDriverApp();
  await inApp(`const m = await import('/apps/quorvanel/webapp/run-session.js'); return m.drainLocationBuffer();`);
  await waitFor(() => !existsSync(file) || readFileSync(file, 'utf8') === '', 'the buffer file cleared');
  assert.equal(await backend.sql(`select count(*) || '/' || count(distinct recorded_at) from map_truck_locations where driver_id = 'buffer'`), '250/250');
  // A second drain finds nothing to send.
  await inApp(`const m = await import('/apps/quorvanel/webapp/run-session.js'); return m.drainLocationBuffer();`);
  assert.equal(await count(`select count(*) from map_truck_locations where driver_id = 'buffer'`), 250);
});
