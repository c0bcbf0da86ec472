// A web content process that ends in the real desktop window (WebKitGTK under Xvfb,
// through WebKitWebDriver) against the real local backend: the window logs the end with
// its reason and loads the page it showed again by itself; a pickup whose page ended
// between its write to the device's outbox and its serviced mark stays one row; a fix
// whose send was on its way when the page ended lands, and the run counts its fix rows.
import assert from 'node:assert/strict';
import { createServer, request } from 'node:http';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startBackend } from '../backend/harness.js';
import { IDENTIFIER, closeWindow, inDriverApp, openWindow, signedInTeam, startShell, waitFor, windowSkip } from './shell/app-env.js';
import { TEST_MS, fileLimit, hookLimit, testLimit } from '../support/limits.js';
import { MONACO_HOME, MONACO_STOPS } from '../../tools/outside-services/routing-service.js';
import { pickupRows, seedPlainRoute } from './driver/support.js';
import { offsetPoint } from './drives/real-drive.js';

fileLimit(import.meta);

const skip = windowSkip({ backend: true });
const ROUTE = 7;
const RUN_ROUTE = 8;
const FIX_ROUTE = 9;

let backend;
let shell;
let session;
let signed;
let home;
let origin;
let relay;

// Between the window and the backend: every request passed on as it is, but while
// `holdFix` is set the next fix's send is taken, never passed on and never answered.
function startRelay(target) {
  const relayed = { holdFix: false, held: [] };
  const server = createServer((req, res) => {
    if (relayed.holdFix && req.method === 'POST' && req.url.startsWith('/rest/v1/map_truck_locations')) {
      relayed.holdFix = false;
      relayed.held.push(res);
      req.resume();
      return;
    }
    const upstream = request(new URL(req.url, target), { method: req.method, headers: { ...req.headers, host: new URL(target).host } }, (reply) => {
      res.writeHead(reply.statusCode, reply.headers);
      reply.pipe(res);
    });
    upstream.on('error', () => res.destroy());
    req.pipe(upstream);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      relayed.url = `http://127.0.0.1:${server.address().port}`;
      relayed.close = () => {
        for (const res of relayed.held) res.destroy();
        server.closeAllConnections();
        return new Promise((done) => server.close(done));
      };
      resolve(relayed);
    });
  });
}

const read = (file) => {
  try {
    return readFileSync(file, 'utf8');
  } catch {
    return '';
  }
};
const logText = () => read(join(home, 'state', IDENTIFIER, 'logs', 'Quorvanel.log'));

// The processes of this file's window: the quorvanel processes that run with this home
// folder, and their web content processes.
function windowProcesses() {
  const procs = readdirSync('/proc').filter((p) => /^\d+$/.test(p)).map((pid) => {
    const stat = read(`/proc/${pid}/stat`);
    return { pid, comm: read(`/proc/${pid}/comm`).trim(), ppid: stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1] };
  });
  const apps = procs.filter((p) => p.comm === 'quorvanel' && read(`/proc/${p.pid}/environ`).split('\0').includes(`HOME=${home}`));
  const web = procs.filter((p) => p.comm.startsWith('WebKitWebProces') && apps.some((a) => a.pid === p.ppid));
  return { apps: apps.map((p) => Number(p.pid)), web: web.map((p) => Number(p.pid)) };
}
const webProcesses = () => windowProcesses().web;

const driverUrl = () => `${origin}/apps/quorvanel/webapp/index.html?route=${ROUTE}&driver=d1&truck=t1`;
const appReady = () => session.execute(`return typeof window.__quorvanelDrainOutbox === 'function' && location.href;`).catch(() => false);
before(async () => {
  if (skip) return;
  backend = await startBackend();
  signed = await signedInTeam(backend, 'quay', 'quay pass 5', 'Quay depot');
  relay = await startRelay(backend.url);
  shell = await startShell({ name: 'crash-shell', backend: { url: relay.url, key: backend.key } });
  ({ home, origin } = shell);
  session = await openWindow(shell, { team: signed });
  await seedPlainRoute(signed.client, RUN_ROUTE, [MONACO_HOME, ...MONACO_STOPS]);
  await seedPlainRoute(signed.client, FIX_ROUTE, [MONACO_HOME, ...MONACO_STOPS]);
}, hookLimit);

after(async () => {
  await closeWindow({ session, ...shell });
  await relay?.close();
  await backend?.stop();
}, hookLimit);

// The automation session ends with the content process it drove, so what comes back
// is seen from outside: the end and its reason in the log, the page that was shown
// loaded again, in a new content process of the same window.
test('an ended content process is logged and the page it showed comes back by itself', { ...testLimit, skip }, async () => {
  // The app's own readiness is what counts: on a busy machine the load event (which the
  // navigation's answer waits for) can come long after the app is up.
  await session.navigate(driverUrl()).catch((error) => console.warn('navigation:', error.message));
  await waitFor(async () => (await appReady()) === driverUrl(), 'the driver app', 60000);
  const [victim] = webProcesses();
  assert.ok(victim, 'a web content process of the window');
  process.kill(victim, 'SIGKILL');
  await waitFor(() => logText().includes(`content process ended: it crashed (showing ${driverUrl()})`), 'the end in the log');
  await waitFor(() => logText().includes(`reloading ${driverUrl()}`), 'the reload in the log');
  await waitFor(() => webProcesses().some((pid) => pid !== victim), 'a new content process for the page');
});

// The session that drove an ended content process is gone with it, while its window
// lives on: that window is ended, and a new one on the same web view profile drives on.
async function newWindow() {
  await session.close().catch(() => {});
  for (const pid of windowProcesses().apps) process.kill(pid, 'SIGTERM');
  await waitFor(() => windowProcesses().apps.length === 0, 'the old window ended');
  session = await openWindow(shell);
}

const runUrl = (route = RUN_ROUTE) => `${origin}/apps/quorvanel/webapp/index.html?route=${route}&driver=d1&truck=t1`;
const inApp = (body, args) => inDriverApp(session, body, args);
const queuedPickups = () => inApp(`return (await store.getOutboxItems()).filter((i) => i.table === 'map_waypoint_pickup_events').length;`);
const popupStop = () => inApp(`return document.getElementById('arrival-popup')?.dataset.waypointId ?? null;`);
const skipTile = () => inApp(`[...document.querySelectorAll('.arrival-tile')].find((t) => t.textContent.includes('Skip')).click(); return true;`);

async function openRun(route = RUN_ROUTE) {
  await session.navigate(runUrl(route)).catch((error) => console.warn('navigation:', error.message));
  await waitFor(async () => (await inApp(`return state.waypoints.length;`).catch(() => 0)) === 4, 'the route loaded', 60000);
}

// One fix into the page's position intake, taken (the intake takes one a second).
async function feed({ lat, lon }) {
  const before = await inApp(`return state.lastGpsTime;`);
  await inApp(`const { handleGpsPosition } = await import('/apps/quorvanel/webapp/position.js');
    handleGpsPosition({ coords: { latitude: a[0], longitude: a[1], accuracy: 5, speed: 0, heading: 0, altitude: null } });`, [lat, lon]);
  await waitFor(async () => (await inApp(`return state.lastGpsTime;`)) !== before, 'the fix to be taken');
  await waitFor(async () => (await inApp(`return Date.now() - state.lastGpsTime;`)) >= 1000, 'a second to pass');
}

// GO, past the readiness check in front of it; answers the run's id.
async function go() {
  await inApp(`hooks.routeStartBlocked = () => false; window.startRoute(); return true;`);
  await waitFor(() => inApp(`return state.routeStarted;`), 'the run started');
  return inApp(`return window.__quorvanelSessionId;`);
}

test('a content process that ends between a pickup\'s write to the outbox and its mark: after GO and the stop passed again, one row', { timeout: 2 * TEST_MS /* two windows opened, a run driven in each */, skip }, async () => {
  await newWindow();
  await openRun();
  await feed(MONACO_HOME);
  const run = await go();
  await feed(MONACO_STOPS[0]);
  await waitFor(popupStop, 'the first stop\'s popup');
  const stop = await popupStop();
  // The device stores the row, but the page never hears that the write completed.
  await inApp(`const add = IDBObjectStore.prototype.add;
    const complete = Object.getOwnPropertyDescriptor(IDBTransaction.prototype, 'oncomplete');
    const held = new WeakSet();
    IDBObjectStore.prototype.add = function (value, ...rest) {
      if (value?.table === 'map_waypoint_pickup_events') held.add(this.transaction);
      return add.call(this, value, ...rest);
    };
    Object.defineProperty(IDBTransaction.prototype, 'oncomplete', { ...complete, set(handler) { complete.set.call(this, held.has(this) ? null : handler); } });
    return true;`);
  await skipTile();
  await waitFor(async () => (await queuedPickups()) === 1, 'the row in the outbox');
  assert.equal(await inApp(`return state.servicedStopIds.size;`), 0, 'the stop not marked yet');
  const [victim] = webProcesses();
  process.kill(victim, 'SIGKILL');
  await waitFor(() => logText().includes(`content process ended: it crashed (showing ${runUrl()})`), 'the end in the log');

  await newWindow();
  await openRun();
  await feed(MONACO_STOPS[0]);
  assert.equal(await go(), run, 'the same run');
  await feed(MONACO_STOPS[0]);
  if ((await popupStop()) === stop) await skipTile();
  await feed(MONACO_STOPS[1]);
  await waitFor(async () => ![null, stop].includes(await popupStop()), 'the next stop\'s popup');
  await waitFor(async () => {
    await inApp(`await window.__quorvanelDrainOutbox(); return true;`);
    return (await queuedPickups()) === 0;
  }, 'the outbox drained');
  const rows = (await pickupRows(signed.client, RUN_ROUTE)).filter((r) => r.published_waypoint_id === stop);
  assert.equal(rows.length, 1, 'one row for the stop');
});

test('a content process that ends while a fix\'s send is on its way: after GO and the drains the fix is on the backend, and the run counts its fix rows', { timeout: 2 * TEST_MS /* two windows opened, a run driven in each */, skip }, async () => {
  const fixRows = (id) => backend.sql(`select count(*) from map_truck_locations where session_id = '${id}'`).then(Number);
  const counted = () => inApp(`return JSON.parse(localStorage.getItem('quorvanel_route_session')).gps_fix_count;`);
  await newWindow();
  await openRun(FIX_ROUTE);
  await feed(MONACO_HOME);
  const run = await go();
  await waitFor(async () => (await fixRows(run)) === (await counted()), 'the start fix on the backend');
  relay.holdFix = true;
  await feed(offsetPoint(MONACO_HOME, 60, 0));
  await waitFor(() => relay.held.length === 1, 'the fix on its way');
  const [victim] = webProcesses();
  process.kill(victim, 'SIGKILL');
  await waitFor(() => logText().includes(`content process ended: it crashed (showing ${runUrl(FIX_ROUTE)})`), 'the end in the log');

  await newWindow();
  await openRun(FIX_ROUTE);
  await feed(offsetPoint(MONACO_HOME, 60, 0));
  assert.equal(await go(), run, 'the same run');
  await waitFor(async () => {
    await inApp(`await window.__quorvanelDrainOutbox(); return true;`);
    return (await inApp(`return store.outboxCount();`)) === 0;
  }, 'the outbox drained');
  assert.equal(await fixRows(run), await counted(), "the run's count is its fix rows, the held fix among them");
});
