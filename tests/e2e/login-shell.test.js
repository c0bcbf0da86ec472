// The team session inside the real desktop shell: sign in against the local backend,
// wipe the web view's whole profile (all browser storage), start the application again
// and find the device still signed in, restored from the native team-session file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { startXvfb } from './shell/display.js';
import { Session, freePort, startDriver } from './shell/webdriver.js';
import { waitForStartPage } from './shell/app-env.js';
import { fileLimit, hookLimit, testLimit } from '../support/limits.js';

fileLimit(import.meta);

const HARNESS = new URL('../backend/harness.js', import.meta.url);
const buildDir = process.env.QV_BUILD_DIR;
const app = buildDir && resolve(buildDir, 'quorvanel');
const skip = !existsSync(HARNESS)
  ? 'the local backend harness is not built yet'
  : !app || !existsSync(app)
    ? 'the application is not built (QV_BUILD_DIR/quorvanel)'
    : false;
const identifier = 'com.quorvanel.desktop';

let backend;
let xvfb;
let driver;
let session;
let home;
let origin;

async function startApp() {
  session = await Session.create(driver, app, ['--automation']);
  await session.timeouts({ script: 20000, pageLoad: 20000 });
}

async function waitForPath(pathname, ms = 15000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const url = new URL(await session.currentUrl());
    if (url.pathname === pathname) return url;
    if (Date.now() > deadline) throw new Error(`still on ${url.href}, waited for ${pathname}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

before(async () => {
  if (skip) return;
  const { startBackend } = await import(HARNESS);
  backend = await startBackend();
  await backend.createTeam('ridge', 'gravel road 12');
  home = mkdtempSync(join(tmpdir(), 'qv-login-shell-'));
  const port = await freePort();
  origin = `http://127.0.0.1:${port}`;
  xvfb = await startXvfb();
  driver = await startDriver({
    ...process.env,
    DISPLAY: xvfb.display,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_STATE_HOME: join(home, 'state'),
    QUORVANEL_PAGE_PORT: String(port),
    QUORVANEL_BACKEND_URL: backend.url,
    QUORVANEL_BACKEND_KEY: backend.key,
  });
}, hookLimit);

after(async () => {
  if (session) await session.close().catch(() => {});
  if (driver) await driver.stop();
  if (xvfb) await xvfb.stop();
  if (backend) await backend.stop();
  if (home) rmSync(home, { recursive: true, force: true });
}, hookLimit);

// A stuck web view or driver fails the test instead of stalling the whole run.
test('a wiped web view profile is signed in again from the native file', { ...testLimit, skip }, async () => {
  await startApp();
  await waitForStartPage(session);
  await session.navigate(`${origin}/login/?return=${encodeURIComponent('/index.html?back=1')}`);
  const submitted = await session.run(`
    const form = document.getElementById('loginForm');
    const deadline = Date.now() + 15000;
    while (form.hidden) {
      if (Date.now() > deadline) throw new Error('the login form was never shown');
      await new Promise((r) => setTimeout(r, 50));
    }
    document.getElementById('loginName').value = 'Ridge';
    document.getElementById('loginPassword').value = 'gravel road 12';
    document.getElementById('loginSubmit').click();
    return true;`);
  assert.deepEqual(submitted, { value: true });
  assert.equal((await waitForPath('/index.html')).search, '?back=1');
  const signedIn = await session.execute(`return [localStorage.getItem('quorvanel_team_session'),
    localStorage.getItem('quorvanel_device_token')];`);
  const session1 = JSON.parse(signedIn[0]);
  assert.equal(session1.loginName, 'ridge');
  assert.ok(signedIn[1]);

  const file = join(home, 'data', identifier, 'team-session.json');
  const doc = JSON.parse(readFileSync(file, 'utf8'));
  assert.deepEqual(doc.session, session1);
  assert.equal(doc.deviceToken, signedIn[1]);
  assert.match(doc.verifier.salt, /^[0-9a-f]{32}$/);

  await session.close();
  session = null;
  rmSync(join(home, 'state'), { recursive: true, force: true });
  await startApp();
  assert.equal(await session.execute(`return localStorage.getItem('quorvanel_team_session');`), null);
  await session.navigate(`${origin}/login/`);
  await waitForPath('/index.html');
  const restored = await session.execute(`return [localStorage.getItem('quorvanel_team_session'),
    localStorage.getItem('quorvanel_device_token')];`);
  assert.deepEqual(JSON.parse(restored[0]), session1);
  assert.equal(restored[1], signedIn[1]);
  // The restored token still opens the team's tables.
  const read = await session.run(`if (!window.supabase) await new Promise((ok, fail) => { const s = document.createElement('script'); s.src = '/shared/vendor/supabase.js'; s.onload = ok; s.onerror = fail; document.head.append(s); });
    const { supabase } = await import('/shared/supabase.js');
    const { error } = await supabase.from('map_users').select('id');
    return error;`);
  assert.deepEqual(read, { value: null });
});
