// The desktop shell end to end: the real WebKitGTK window under Xvfb, driven through
// WebKitWebDriver, with the pages served by the application itself.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import {
  existsSync, readFileSync, readdirSync, readlinkSync, realpathSync, rmSync, writeFileSync,
} from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import {
  IDENTIFIER, app, appEnv, buildDir, closeWindow, openWindow, startShell, waitFor, waitForStartPage,
} from './shell/app-env.js';
import { startReceiver } from './shell/receiver.js';
import { fileLimit, hookLimit, testLimit } from '../support/limits.js';

fileLimit(import.meta);

// A quote and a backslash, so the settings module must escape them.
const backendUrl = 'http://127.0.0.1:9/"q\\';

let shell;
let session;
let home;
let origin;
let statusFile;

// The application processes started for this test run (their environment names our
// status file), restarted ones included.
function ourInstances() {
  const exe = realpathSync(app);
  const pids = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`) !== exe) continue;
      const environ = readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0');
      if (environ.includes(`QV_STATUS_FILE=${statusFile}`)) pids.push(Number(entry));
    } catch {
      // ended meanwhile
    }
  }
  return pids;
}


// Runs `core.call(name, args)` in the page; answers {value} or {error}.
function call(name, args) {
  return session.run(`return await window.__QV_SHELL__.core.call(a[0], a[1]);`, [name, args]);
}

before(async () => {
  assert.ok(buildDir, 'QV_BUILD_DIR must name the build folder');
  assert.ok(existsSync(app), `${app} is missing: build the target quorvanel first`);
  shell = await startShell({
    name: 'shell',
    backend: { url: backendUrl, key: 'key-1' },
    recordStatus: true,
    env: {
      // Nothing listens there: the update check fails without leaving loopback.
      QUORVANEL_UPDATE_ENDPOINT: 'https://127.0.0.1:9/download/updater.json',
      QUORVANEL_SETTING_WEATHER_BASE_URL: backendUrl,
    },
  });
  ({ home, origin, statusFile } = shell);
  // The start comes to rest before the tests run scripts in the page: a script that the
  // launcher's hand-over to the login overtakes is cut off by the unload.
  session = await openWindow(shell, { timeouts: { script: 15000, pageLoad: 15000 } });
}, hookLimit);

after(async () => {
  await closeWindow({ session, driver: shell?.driver });
  if (statusFile) {
    for (const pid of ourInstances()) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
    }
  }
  await closeWindow({ xvfb: shell?.xvfb, home });
}, hookLimit);

test('the window opens the launcher from the page server with the global object', testLimit, async () => {
  // The launcher is the first page; without a team session it hands over to the login,
  // naming itself as the return.
  assert.equal(await session.currentUrl(), `${origin}/login/?return=%2Findex.html`);
  const shape = await session.execute(`const s = window.__QV_SHELL__;
    return s ? [typeof s.core.call, typeof s.core.Channel, typeof s.event.listen, window.isSecureContext] : null;`);
  assert.deepEqual(shape, ['function', 'function', 'function', true]);
  assert.deepEqual(await call('window.title', {}), { value: 'Quorvanel' });
  assert.deepEqual(await call('window.inner_size', {}), { value: { width: 1280, height: 800 } });
  const png = Buffer.from(await session.screenshot(), 'base64');
  assert.equal(png.subarray(1, 4).toString(), 'PNG');
  writeFileSync(join(buildDir, 'shell-screenshot.png'), png);
});

test('commands: storage on disk, argument error, unknown name, refused facility', testLimit, async () => {
  const doc = JSON.stringify({ session: { teamId: 't-1' } });
  assert.deepEqual(await call('write_team_session', { json: doc }), { value: null });
  assert.equal(readFileSync(join(home, 'data', IDENTIFIER, 'team-session.json'), 'utf8'), doc);
  assert.deepEqual(await call('read_team_session'), { value: doc });

  const wrongType = await call('write_team_session', { json: 5 });
  assert.match(wrongType.error, /^invalid args `json` for command `write_team_session`: /);
  assert.deepEqual(await call('read_Team_session', {}), { error: 'Command read_Team_session not found' });
  assert.deepEqual(await call('window.set_title', { title: 'x' }),
    { error: 'Command window.set_title not allowed by ACL' });
  const check = await call('updater.check', {});
  assert.match(check.error, /^Update manifest from https:\/\/127\.0\.0\.1:9\/download\/updater\.json failed: /);
});

test('event.listen resolves an unlisten function; channels cross as ids', testLimit, async () => {
  const result = await session.run(`const s = window.__QV_SHELL__;
    const unlisten = await s.event.listen('serial-gps-position', () => {});
    const channel = new s.core.Channel();
    channel.onmessage = () => {};
    unlisten();
    return [typeof unlisten, JSON.stringify({ onEvent: channel })];`);
  assert.equal(result.value[0], 'function');
  assert.match(result.value[1], /^\{"onEvent":\{"__qvChannel":\d+\}\}$/);
});

test('the page server answers GET and HEAD only, with the settings from the environment', testLimit, async () => {
  const settings = await fetch(`${origin}/shared/settings.js`);
  assert.equal(settings.headers.get('content-type'), 'text/javascript; charset=utf-8');
  const text = await settings.text();
  assert.ok(text.includes(`export const BACKEND_URL = ${JSON.stringify(backendUrl)};\n`), text);
  assert.ok(text.includes('export const BACKEND_KEY = "key-1";\n'), text);
  assert.ok(text.includes('export const TEAM_TOKEN_HEADER = '), text);
  // Any one-line setting is answered from QUORVANEL_SETTING_<NAME>.
  assert.ok(text.includes(`export const WEATHER_BASE_URL = ${JSON.stringify(backendUrl)};\n`), text);

  const head = await fetch(`${origin}/login`, { method: 'HEAD' });
  assert.equal(head.status, 200);
  assert.equal(head.headers.get('content-type'), 'text/html; charset=utf-8');
  const post = await fetch(`${origin}/index.html`, { method: 'POST', body: '{}' });
  assert.equal(post.status, 405);
});

test('serial GPS events from the reader thread reach the page', testLimit, async () => {
  const { portName, stop } = await startReceiver();
  try {
    // Each listener is in place (its listen has resolved) before the call that fires it.
    const result = await session.run(`const s = window.__QV_SHELL__;
      let gotFix;
      const fix = new Promise((ok) => { gotFix = ok; });
      const unlisten = await s.event.listen('serial-gps-position', (e) => gotFix(e.payload));
      await s.core.call('connect_serial_gps', { portName: a[0], baudRate: 9600 });
      const payload = await fix;
      unlisten();
      let gotEnd;
      const ended = new Promise((ok) => { gotEnd = ok; });
      await s.event.listen('serial-gps-disconnected', (e) => gotEnd(e));
      await s.core.call('disconnect_serial_gps');
      return [payload, await ended];`, [portName]);
    assert.ok(result.value, result.error);
    const [fix, ended] = result.value;
    assert.ok(Math.abs(fix.lat - 48.1173) < 1e-6 && Math.abs(fix.lon - 11.516666) < 1e-5, JSON.stringify(fix));
    assert.deepEqual(ended, { event: 'serial-gps-disconnected', payload: null });
  } finally {
    stop();
  }
});

test('the global object and storage survive navigation between pages', testLimit, async () => {
  await session.execute(`localStorage.setItem('quorvanel_shell_test', 'kept');`);
  const launcher = await (await fetch(`${origin}/index.html`)).text();
  const login = await (await fetch(`${origin}/login/index.html`)).text();
  const second = login !== launcher ? `${origin}/login/index.html` : `${origin}/index.html?x=1`;
  for (const url of [second, `${origin}/index.html`]) {
    await session.navigate(url);
    // The login finds the session that the commands test stored in the native file and
    // hands over to the launcher by itself.
    await waitForStartPage(session);
    const seen = await session.run(`return [typeof window.__QV_SHELL__, localStorage.getItem('quorvanel_shell_test'),
      await window.__QV_SHELL__.core.call('read_team_session')];`);
    assert.deepEqual(seen.value, ['object', 'kept', JSON.stringify({ session: { teamId: 't-1' } })], url);
  }
});

// The geolocation error code a page gets: 1 when the shell refuses the permission;
// when it grants it, 0 or another code, depending on the machine's position source.
const geolocationCode = `return await new Promise((ok) => navigator.geolocation.getCurrentPosition(
  () => ok(0), (e) => ok(e.code), { timeout: 5000 }));`;

test('another origin gets no global object, no command and no permission', testLimit, async () => {
  const foreign = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(`<!doctype html><title>other</title><iframe src="${origin}/index.html"></iframe>`);
  });
  await new Promise((ok) => foreign.listen(0, '127.0.0.1', ok));
  try {
    // The last test's navigations between the launcher and the login hand over by
    // themselves (the login restores the session from the native file); one of those
    // coming after the navigation below would take the window back to our origin.
    await waitForStartPage(session);
    const own = await session.run(geolocationCode);
    assert.ok(typeof own.value === 'number' && own.value !== 1, JSON.stringify(own));
    const other = `http://127.0.0.1:${foreign.address().port}`;
    await session.navigate(`${other}/`);
    assert.deepEqual(await session.execute('return [location.origin, typeof window.__QV_SHELL__];'), [other, 'undefined']);
    const forged = await session.run(`return await window.webkit.messageHandlers.qvShell.postMessage(
      JSON.stringify({ token: '', name: 'read_team_session', args: null }));`);
    assert.deepEqual(JSON.parse(forged.value), { err: 'Calls are accepted only from the application\'s pages' });
    assert.deepEqual(await session.run(geolocationCode), { value: 1 });
    // The app's page framed by another origin is not a top frame: no global there.
    await session.switchToFrame(0);
    assert.deepEqual(await session.execute('return [location.origin, typeof window.__QV_SHELL__];'),
      [origin, 'undefined']);
    await session.switchToFrame(null);
  } finally {
    await session.navigate(`${origin}/index.html`);
    foreign.close();
  }
});

test('a page port in use ends start-up with status 101 instead of moving elsewhere', testLimit, async () => {
  const holder = createServer();
  await new Promise((ok) => holder.listen(0, '127.0.0.1', ok));
  const { port } = holder.address();
  let run;
  try {
    run = spawn(app, [], {
      env: appEnv({ DISPLAY: shell.xvfb.display, XDG_DATA_HOME: join(home, 'data'),
        XDG_STATE_HOME: join(home, 'state'), QUORVANEL_PAGE_PORT: String(port) }),
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let stderr = '';
    run.stderr.on('data', (chunk) => { stderr += chunk; });
    const status = await new Promise((ok) => run.on('exit', ok));
    assert.equal(status, 101);
    assert.match(stderr, new RegExp(`running the application failed: page server cannot listen on 127\\.0\\.0\\.1:${port}: Address already in use`));
  } finally {
    if (run && run.exitCode === null && run.signalCode === null) run.kill('SIGKILL');
    holder.close();
  }
});

test('process.exit ends the application with its code', testLimit, async () => {
  // The driver may lose its answer when the application ends under it.
  await session.run(`window.__QV_SHELL__.core.call('process.exit', { code: 3 }); return null;`)
    .catch(() => {});
  const status = await waitFor(() => existsSync(statusFile) && readFileSync(statusFile, 'utf8').trim(),
    'the exit status');
  assert.equal(status, '3');
  await session.close().catch(() => {});
  session = null;
});

test('the profile persists; process.restart starts a new instance on the same origin', testLimit, async () => {
  if (session) await session.close().catch(() => {});
  await waitFor(() => ourInstances().length === 0, 'the first session to end');
  rmSync(statusFile, { force: true });
  session = await openWindow(shell, { timeouts: { script: 15000 } });
  // A new process on the same origin finds the browser storage of the last one.
  assert.equal(await session.execute(`return localStorage.getItem('quorvanel_shell_test');`), 'kept');
  const [first] = ourInstances();
  await session.run(`window.__QV_SHELL__.core.call('process.restart'); return null;`).catch(() => {});
  const status = await waitFor(() => existsSync(statusFile) && readFileSync(statusFile, 'utf8').trim(),
    'the first instance to end');
  assert.equal(status, '0');
  session = null;  // its browser is gone
  const [second] = await waitFor(() => {
    const pids = ourInstances();
    return pids.length === 1 && pids[0] !== first && pids;
  }, 'the new instance');
  const page = await waitFor(async () => {
    try { return (await fetch(`${origin}/index.html`)).status; } catch { return 0; }
  }, 'the new instance to serve the pages');
  assert.equal(page, 200);
  // No descriptor of the old instance may leak into the new one.
  const fds = readdirSync(`/proc/${second}/fd`).length;
  assert.ok(fds < 200, `${fds} descriptors open`);
  process.kill(second, 'SIGTERM');
});
