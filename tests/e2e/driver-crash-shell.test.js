// A web content process that ends in the real desktop window (WebKitGTK under Xvfb,
// through WebKitWebDriver) against the real local backend: the window loads the page it
// showed again by itself, and the driver app picks up from the web view's own store
// what it held (rows queued while the server was away), which land once when it is back.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { startBackend } from '../backend/harness.js';
import { IDENTIFIER, closeWindow, openWindow, signedInTeam, startShell, waitFor, windowSkip } from './shell/app-env.js';
import { fileLimit, hookLimit, testLimit } from '../support/limits.js';

fileLimit(import.meta);

const skip = windowSkip({ backend: true });
const ROUTE = 7;

let backend;
let shell;
let session;
let home;
let origin;

const read = (file) => {
  try {
    return readFileSync(file, 'utf8');
  } catch {
    return '';
  }
};
const logText = () => read(join(home, 'state', IDENTIFIER, 'logs', 'Quorvanel.log'));

// The web content processes of this file's window: the children of the quorvanel
// process that runs with this home folder.
function webProcesses() {
  const procs = readdirSync('/proc').filter((p) => /^\d+$/.test(p)).map((pid) => {
    const stat = read(`/proc/${pid}/stat`);
    return { pid, comm: read(`/proc/${pid}/comm`).trim(), ppid: stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1] };
  });
  const apps = procs.filter((p) => p.comm === 'quorvanel' && read(`/proc/${p.pid}/environ`).split('\0').includes(`HOME=${home}`));
  return procs.filter((p) => p.comm.startsWith('WebKitWebProces') && apps.some((a) => a.pid === p.ppid)).map((p) => Number(p.pid));
}

const driverUrl = () => `${origin}/apps/quorvanel/webapp/index.html?route=${ROUTE}&driver=d1&truck=t1`;
const appReady = () => session.execute(`return typeof window.__quorvanelDrainOutbox === 'function' && location.href;`).catch(() => false);
const inApp = async (body) => {
  const answer = await session.run(
    `const { hooks } = await import('/apps/quorvanel/webapp/hooks.js');
     const store = await import('/apps/quorvanel/webapp/offline-store.js');
     ${body}`,
  );
  if (answer.error) throw new Error(answer.error);
  return answer.value;
};

before(async () => {
  if (skip) return;
  backend = await startBackend();
  const signed = await signedInTeam(backend, 'quay', 'quay pass 5', 'Quay depot');
  shell = await startShell({ name: 'crash-shell', backend });
  ({ home, origin } = shell);
  session = await openWindow(shell, { team: signed });
}, hookLimit);

after(async () => {
  await closeWindow({ session, ...shell });
  await backend?.stop();
}, hookLimit);

// The automation session ends with the content process it drove, so the page that comes
// back is seen through what it does: it drains the rows it finds in the device store.
test('an ended content process brings the page back by itself, with what the app held', { ...testLimit, skip }, async () => {
  await session.navigate(driverUrl());
  await waitFor(async () => (await appReady()) === driverUrl(), 'the driver app');
  await backend.stopServer();
  let started = false;
  try {
    const answers = await inApp(
      `const answers = [];
       for (let i = 0; i < 3; i += 1) {
         answers.push(await hooks.flushOrQueue('map_waypoint_pickup_events', { id: crypto.randomUUID(), route_number: ${ROUTE}, session_id: 'crash', note: String(i) }));
       }
       return answers;`,
    );
    assert.deepEqual(answers, Array(3).fill('queued'));
    const [victim] = webProcesses();
    assert.ok(victim, 'a web content process of the window');
    process.kill(victim, 'SIGKILL');
    await waitFor(() => logText().includes(`content process ended: it crashed (showing ${driverUrl()})`), 'the end in the log');
    await waitFor(() => logText().includes(`reloading ${driverUrl()}`), 'the reload in the log');
    await backend.startServer();
    started = true;
    // Nothing drives the page from here: only the reloaded app can send what it held.
    await waitFor(async () => (await backend.sql(`select count(*) || '/' || count(distinct id) from map_waypoint_pickup_events where session_id = 'crash'`)) === '3/3',
      'the queued rows sent by the reloaded page', 90000);
    assert.equal(webProcesses().filter((pid) => pid !== victim).length > 0, true, 'a new content process');
  } finally {
    if (!started) await backend.startServer();
  }
});
