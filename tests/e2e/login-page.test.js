// The team login page in a browser, with the backend out of reach: the form gate, the
// return address, recovery from the shell's native file and the offline sign-in.
// Online sign-in against the real backend is in login-backend.test.js.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { pbkdf2Sync } from 'node:crypto';
import path from 'node:path';
import { mkdir } from 'node:fs/promises';
import { launchBrowser, ARTIFACTS_DIR } from './browser/harness.js';
import { startPageServer } from './browser/page-server.js';
import { teamSessionCommands } from './fakes/fake-shell.js';
import { fileLimit, hookLimit, testLimit } from '../support/limits.js';

fileLimit(import.meta);

const SESSION = { teamId: 'team-7', teamName: 'East Depot', loginName: 'east' };

let browser;
let server;
before(async () => {
  browser = await launchBrowser();
  // Port 9 on loopback refuses connections: every backend request is a transport error.
  server = await startPageServer({ backendUrl: 'http://127.0.0.1:9' });
}, hookLimit);
after(async () => {
  await browser?.close();
  await server?.stop();
}, hookLimit);

function seedStorage(context, items) {
  return context.addInitScript((entries) => {
    if (sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
  }, items);
}

function verifierRecord(loginName, password) {
  const salt = 'a1'.repeat(16);
  const verifier = pbkdf2Sync(`${loginName}:${password}`, Buffer.from(salt, 'hex'), 100000, 32, 'sha256').toString('hex');
  return { ...SESSION, verifier, salt, verifiedAt: '2026-01-01T00:00:00.000Z' };
}

test('without a session the form appears, focused on the team name', testLimit, async () => {
  const { page, context, pageErrors } = await browser.newPage();
  await page.goto(`${server.url}/login/`);
  await page.locator('#loginForm').waitFor({ state: 'visible' });
  assert.equal(await page.title(), 'Team Login — quorvanel');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'loginName');
  assert.equal(await page.locator('#loginVersion').textContent(), 'v4.184');
  assert.equal(await page.locator('#loginError').isHidden(), true);
  assert.equal(await page.locator('#loginNotice').isHidden(), true);
  assert.deepEqual(
    await page.locator('#loginName').evaluate((i) => [i.getAttribute('autocapitalize'), i.spellcheck]),
    ['off', false],
  );
  await mkdir(ARTIFACTS_DIR, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS_DIR, 'login-page.png') });
  assert.deepEqual(pageErrors, []);
  await context.close();
});

test('an existing session leaves at once, to a same-origin return path only', testLimit, async () => {
  const cases = [
    ['', '/index.html'],
    ['?return=' + encodeURIComponent('/index.html?route=4#stops'), '/index.html?route=4#stops'],
    ['?return=' + encodeURIComponent('//evil.example/x'), '/index.html'],
    ['?return=' + encodeURIComponent('http://evil.example/'), '/index.html'],
    ['?return=' + encodeURIComponent('/\\evil.example'), '/index.html'],
    ['?return=/%09/evil.example', '/index.html'],
  ];
  for (const [query, landing] of cases) {
    const { page, context } = await browser.newPage();
    await seedStorage(context, { quorvanel_team_session: JSON.stringify(SESSION) });
    await page.goto(`${server.url}/login/${query}`);
    await page.waitForURL((url) => url.pathname === '/index.html');
    const url = new URL(page.url());
    assert.equal(url.origin, server.url, query);
    assert.equal(url.pathname + url.search + url.hash, landing, query);
    // Replaced, not pushed: going back does not return to the login.
    await page.goBack();
    assert.ok(!page.url().includes('/login/'), query);
    await context.close();
  }
});

test('inside the shell a session on disk is restored without showing the form', testLimit, async () => {
  const doc = { session: SESSION, verifier: verifierRecord('east', 'pw'), deviceToken: 'tok-east' };
  const { commands } = teamSessionCommands(JSON.stringify(doc));
  const { page, context, shell } = await browser.newPage({ shell: commands });
  await page.goto(`${server.url}/login/`);
  await page.waitForURL((url) => url.pathname === '/index.html');
  const stored = await page.evaluate(() => ({
    session: JSON.parse(localStorage.getItem('quorvanel_team_session')),
    token: localStorage.getItem('quorvanel_device_token'),
  }));
  assert.deepEqual(stored, { session: SESSION, token: 'tok-east' });
  // Only the launcher it lands on reads anything else.
  assert.deepEqual(shell.calls.map((c) => c.name).filter((name) => name.includes('team_session')), ['read_team_session']);
  await context.close();
});

test('a disk document whose session lacks teamId shows the form', testLimit, async () => {
  const { commands } = teamSessionCommands(JSON.stringify({ session: { teamName: 'x' }, verifier: null }));
  const { page, context } = await browser.newPage({ shell: commands });
  await page.goto(`${server.url}/login/`);
  await page.locator('#loginForm').waitFor({ state: 'visible' });
  await context.close();
});

test('the Download link shows in a browser and not inside the shell', testLimit, async () => {
  const { commands } = teamSessionCommands(JSON.stringify({ session: null, verifier: null }));
  for (const [where, shell, shown] of [['browser', undefined, true], ['shell', commands, false]]) {
    const { page, context, pageErrors } = await browser.newPage({ shell });
    await page.goto(`${server.url}/login/`);
    await page.locator('#loginForm').waitFor({ state: 'visible' });
    assert.equal(await page.locator('footer a', { hasText: 'Download' }).isVisible(), shown, where);
    assert.deepEqual(pageErrors, [], where);
    await context.close();
  }
});

test('server out of reach: the saved verifier signs in offline, anything else is refused', testLimit, async () => {
  const { page, context } = await browser.newPage();
  await seedStorage(context, { quorvanel_team_verifier: JSON.stringify(verifierRecord('east', ' pw ')) });
  await page.goto(`${server.url}/login/?return=%2Findex.html%3Fok%3D1`);
  await page.locator('#loginForm').waitFor({ state: 'visible' });

  for (const [name, password] of [['east', 'pw'], ['west', ' pw ']]) {
    await page.fill('#loginName', name);
    await page.fill('#loginPassword', password);
    await page.click('#loginSubmit');
    await page.locator('#loginError').waitFor({ state: 'visible' });
    assert.equal(
      await page.locator('#loginError').textContent(),
      'No connection, and this device has no saved sign-in for that team. Connect to the internet once to sign in.',
    );
    assert.equal(await page.inputValue('#loginPassword'), '');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'loginPassword');
    assert.equal(await page.locator('#loginSubmit').textContent(), 'Sign In');
    assert.equal(await page.locator('#loginSubmit').isEnabled(), true);
  }

  await page.fill('#loginName', '  EAST ');
  await page.fill('#loginPassword', ' pw ');
  await page.click('#loginSubmit');
  await page.waitForURL((url) => url.pathname === '/index.html');
  assert.equal(new URL(page.url()).search, '?ok=1');
  assert.deepEqual(
    await page.evaluate(() => JSON.parse(localStorage.getItem('quorvanel_team_session'))),
    SESSION,
  );
  await context.close();
});

test('empty fields are refused without a request', testLimit, async () => {
  const { page, context } = await browser.newPage();
  const requests = [];
  page.on('request', (request) => {
    if (new URL(request.url()).port === '9') requests.push(request.url());
  });
  await page.goto(`${server.url}/login/`);
  await page.locator('#loginForm').waitFor({ state: 'visible' });
  await page.fill('#loginName', 'east');
  await page.click('#loginSubmit');
  await page.locator('#loginError').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#loginError').textContent(), 'Enter your team name and password.');
  assert.deepEqual(requests, []);
  await context.close();
});
