// The team session inside the real desktop shell: sign in against the local backend,
// wipe the web view's whole profile (all browser storage), start the application again
// and find the device still signed in, restored from the native team-session file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { startBackend } from '../backend/harness.js';
import { IDENTIFIER, closeWindow, openWindow, startShell, windowSkip } from './shell/app-env.js';
import { fileLimit, hookLimit, testLimit } from '../support/limits.js';

fileLimit(import.meta);

const skip = windowSkip({ backend: true });
// A key no page writes: gone after the wipe, it shows the web view's storage went with it.
const PROBE = 'quorvanel_login_shell_probe';

let backend;
let shell;
let session;
let home;
let origin;

const startApp = async () => {
  session = await openWindow(shell, { timeouts: { script: 20000, pageLoad: 20000 } });
};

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
  backend = await startBackend();
  await backend.createTeam('ridge', 'gravel road 12');
  shell = await startShell({ name: 'login-shell', backend });
  ({ home, origin } = shell);
}, hookLimit);

after(async () => {
  await closeWindow({ session, ...shell });
  if (backend) await backend.stop();
}, hookLimit);

// A stuck web view or driver fails the test instead of stalling the whole run.
test('a wiped web view profile is signed in again from the native file', { ...testLimit, skip }, async () => {
  await startApp();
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

  const file = join(home, 'data', IDENTIFIER, 'team-session.json');
  const doc = JSON.parse(readFileSync(file, 'utf8'));
  assert.deepEqual(doc.session, session1);
  assert.equal(doc.deviceToken, signedIn[1]);
  assert.match(doc.verifier.salt, /^[0-9a-f]{32}$/);

  await session.execute(`localStorage.setItem(arguments[0], 'before the wipe');`, [PROBE]);
  await session.close();
  session = null;
  rmSync(join(home, 'state'), { recursive: true, force: true });
  // The start may restore the session from the native file before any look at the
  // storage, so the storage's emptiness is read from the probe once the start is at rest.
  await startApp();
  assert.equal(await session.execute(`return localStorage.getItem(arguments[0]);`, [PROBE]), null);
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
