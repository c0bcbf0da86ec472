// The team login page served by the local backend and signing in against it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { consoleSkip, consoleStack } from './admin/support.js';
import { teamSessionCommands } from './fakes/fake-shell.js';
import { fileLimit, hookLimit, testLimit } from '../support/limits.js';
import { pageCall } from './browser/harness.js';

fileLimit(import.meta);

const skip = consoleSkip();

let backend;
let browser;
const stack = consoleStack();
before(async () => {
  if (skip) return;
  ({ backend, browser } = await stack.start({ pages: false }));
  await backend.createTeam('harbour', 'tide table 7');
}, hookLimit);
after(() => stack.stop(), hookLimit);

// The launcher placeholder does not load the client library; the checks below do.
async function pageClient(page, body) {
  await page.evaluate(async () => {
    if (!window.supabase) {
      await new Promise((ok, fail) => {
        const script = document.createElement('script');
        script.src = '/shared/vendor/supabase.js';
        script.onload = ok;
        script.onerror = fail;
        document.head.append(script);
      });
    }
  });
  return page.evaluate(pageCall(`async ({ supabase }) => { ${body} }`, ['/shared/supabase.js']));
}

async function submit(page, name, password) {
  await page.fill('#loginName', name);
  await page.fill('#loginPassword', password);
  await page.click('#loginSubmit');
}

test('sign-in inside the shell: session, token and salted verifier stored and mirrored', { ...testLimit, skip }, async () => {
  const { file, commands } = teamSessionCommands();
  const { page, context, pageErrors } = await browser.newPage({ shell: commands });
  const tokens = [];
  const loginTokens = [];
  page.on('request', (request) => {
    if (!request.url().includes('/rest/v1/')) return;
    const token = request.headers()['x-team-token'] ?? null;
    tokens.push(token);
    // The launcher that the login returns to makes its own reads.
    if (new URL(request.frame().url()).pathname.startsWith('/login/')) loginTokens.push(token);
  });
  await page.goto(`${backend.url}/login/?return=${encodeURIComponent('/index.html?after=login')}`);
  await page.locator('#loginForm').waitFor({ state: 'visible' });

  await submit(page, 'harbour', 'wrong');
  await page.locator('#loginError').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#loginError').textContent(), 'Team name or password is incorrect.');
  assert.equal(file.text, null);

  await submit(page, ' Harbour ', 'tide table 7');
  await page.waitForURL((url) => url.pathname === '/index.html');
  assert.equal(new URL(page.url()).search, '?after=login');
  const stored = await page.evaluate(() => ({
    session: JSON.parse(localStorage.getItem('quorvanel_team_session')),
    verifier: JSON.parse(localStorage.getItem('quorvanel_team_verifier')),
    token: localStorage.getItem('quorvanel_device_token'),
  }));
  assert.equal(stored.session.loginName, 'harbour');
  assert.ok(stored.session.teamId);
  assert.ok(stored.token);
  assert.match(stored.verifier.salt, /^[0-9a-f]{32}$/);
  assert.match(stored.verifier.verifier, /^[0-9a-f]{64}$/);
  assert.deepEqual(JSON.parse(file.text), {
    session: stored.session,
    verifier: stored.verifier,
    deviceToken: stored.token,
  });
  assert.deepEqual(loginTokens, [null, null], 'the login calls themselves carry no token yet');

  // The issued token opens the team's tables from the page's own client.
  const read = await pageClient(page, `const { error, data } = await supabase.from('map_users').select('id');
    return { error, rows: data?.length ?? null };`);
  assert.equal(read.error, null);
  assert.equal(tokens.at(-1), stored.token);
  assert.deepEqual(pageErrors, []);
  await context.close();
});

test('a server that refuses the password is final, even with a matching verifier', { ...testLimit, skip }, async () => {
  await backend.createTeam('quay', 'first password');
  const { page, context } = await browser.newPage();
  await page.goto(`${backend.url}/login/`);
  await submit(page, 'quay', 'first password');
  await page.waitForURL((url) => url.pathname === '/index.html');
  // The office changes the password; this device keeps the verifier of the old one.
  const changed = await pageClient(page, `const { teamId } = JSON.parse(localStorage.getItem('quorvanel_team_session'));
    const { error } = await supabase.rpc('map_set_team_password', { p_team_id: teamId, p_password: 'second password' });
    localStorage.removeItem('quorvanel_team_session');
    return error;`);
  assert.equal(changed, null);
  await page.goto(`${backend.url}/login/`);
  await submit(page, 'quay', 'first password');
  await page.locator('#loginError').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#loginError').textContent(), 'Team name or password is incorrect.');
  assert.equal(await page.evaluate(() => localStorage.getItem('quorvanel_team_session')), null);
  await submit(page, 'quay', 'second password');
  await page.waitForURL((url) => url.pathname === '/index.html');
  await context.close();
});
