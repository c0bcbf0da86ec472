// A web content process that ends in the real desktop window (WebKitGTK under Xvfb,
// through WebKitWebDriver) against the real local backend: the window logs the end with
// its reason and loads the page it showed again by itself.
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
