// The launcher in a browser against the real local backend: picks with and without a
// PIN, route cards, the trip log and the driver app address, resumes from the address,
// a backend that never answers, and a refused device token.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { resolve } from 'node:path';
import { WAIT_MS, fileLimit, hookLimit, testLimit } from '../support/limits.js';
import { consoleSkip, consoleStack } from './admin/support.js';
import { PINS, seedLauncherTeam, signInContext, stubDriverApp } from './launcher/team.js';

const buildDir = process.env.QV_BUILD_DIR ?? resolve(new URL('../..', import.meta.url).pathname, 'build');
const skip = consoleSkip([resolve(buildDir, 'qv-backend'), 'qv-backend is not built']);
const WAIT = { timeout: WAIT_MS };
const TEST = { ...testLimit, skip };

fileLimit(import.meta);

let backend;
let browser;
let team;
// Four more routes of 300 stops each: the team has over 1,200 published rows.
const BIG_ROUTES = [21, 22, 23, 24].map((routeNumber) => ({ routeNumber, stops: 300 }));

const stack = consoleStack();

before(async () => {
  if (skip) return;
  ({ backend, browser } = await stack.start({ pages: false }));
  team = await seedLauncherTeam(backend, 'millbrook', 'launcher pass 1', { extraRoutes: BIG_ROUTES, truckPort: ' /dev/ttyQV0 ' });
}, hookLimit);

after(() => stack.stop(), hookLimit);

async function openLauncher(query = '', { extra, route } = {}) {
  const opened = await browser.newPage();
  const { context, page } = opened;
  await signInContext(context, team, extra);
  await stubDriverApp(context);
  if (route) await route(context);
  opened.logs = [];
  page.on('console', (message) => opened.logs.push(message.text()));
  await page.goto(`${backend.url}/index.html${query}`);
  return opened;
}

const cardTexts = (page) =>
  page.locator('#selectionGrid .pick-card').evaluateAll((cards) =>
    cards.map((c) => [c.querySelector('.pick-button').textContent, c.querySelector('.pick-name').textContent,
      c.querySelector('.pick-detail').textContent]),
  );
const heading = (page) => page.locator('#stepHeading').textContent();
const waitHeading = (page, text) =>
  page.waitForFunction((t) => document.getElementById('stepHeading').textContent === t, text, WAIT);
const filledDots = (page) => page.locator('.pin-dot.filled').count();
const tripRows = () =>
  backend.sql(`SELECT count(*) FROM map_trip_log WHERE team_id = '${team.teamId}'`).then(Number);

test('drivers as text, no simulator; a wrong then a right six-digit PIN; truck, routes, trip log, driver app', TEST, async () => {
  const { page, context, pageErrors } = await openLauncher();
  await page.locator('.pick-card').first().waitFor(WAIT);
  assert.equal(await page.title(), 'Map');
  assert.equal(await page.locator('#teamName').textContent(), 'millbrook depot');
  assert.deepEqual(await cardTexts(page), [
    ['A', 'Ana Ruiz', '555-0101'],
    ['B', 'Ben <b>Okafor</b>', '555-0102'],
    ['C', 'Cho Park', '555-0103'],
  ]);
  assert.equal(await page.locator('#selectionGrid b').count(), 0);
  assert.equal(await page.locator('#backButton').isHidden(), true);
  assert.equal(await page.locator('#gpsButton').isHidden(), true);
  assert.equal(await page.locator('#downloadLink').isVisible(), true);
  assert.equal(await page.locator('#checkUpdatesButton').isHidden(), true);

  await page.getByRole('button', { name: 'Select Ana Ruiz' }).click();
  assert.equal(await page.locator('.pin-dot').count(), 6);
  // Six wrong digits, the last three from the keyboard; checked only after the sixth.
  for (const digit of '111') await page.locator('.pin-key', { hasText: digit }).first().click();
  await page.keyboard.type('112');
  assert.equal(await filledDots(page), 6);
  await page.locator('.pin-error', { hasText: 'Incorrect PIN' }).waitFor(WAIT);
  assert.equal(await filledDots(page), 0);
  await page.waitForFunction(() => document.querySelector('.pin-error').textContent === '', null, WAIT);
  // Delete takes a digit back; then the right PIN.
  await page.keyboard.type('9');
  await page.keyboard.press('Backspace');
  assert.equal(await filledDots(page), 0);
  await page.keyboard.type(PINS.ana);
  await waitHeading(page, 'Ana Ruiz, which truck?');
  assert.equal(await page.evaluate(() => sessionStorage.getItem('quorvanel_pin_passed_driver')), team.drivers.ana.id);
  assert.deepEqual(await cardTexts(page), [['T', 'Truck 7', 'NY-7777'], ['T', 'Truck <i>9</i>', 'NY-9999']]);
  assert.equal(await page.locator('#backButton').isVisible(), true);

  await page.getByText('Truck <i>9</i>').click();
  await waitHeading(page, "Ana Ruiz's routes");
  assert.equal(await page.locator('#captureRow').isVisible(), true);
  assert.deepEqual((await cardTexts(page)).slice(0, 5), [
    ['1', 'North Loop', '3 stops'],
    ['2', 'Closed Road', 'Unavailable'],
    ['3', 'Yard', '0 stops'],
    ['4', 'Not Yet', 'Unavailable'],
    ['5', 'Big 21', '300 stops'],
  ]);
  // Over the row cap in all: every route still has its full count.
  assert.deepEqual((await cardTexts(page)).slice(5).map((c) => c[2]), ['300 stops', '300 stops', '300 stops']);
  assert.equal(await page.getByRole('button', { name: 'Open route 12' }).isDisabled(), true);

  const before = await tripRows();
  await page.getByText('North Loop').click();
  await page.waitForURL((url) => url.pathname === '/apps/quorvanel/webapp/', WAIT);
  const url = new URL(page.url());
  assert.deepEqual(Object.fromEntries(url.searchParams), {
    route: '11', driver: team.drivers.ana.id, truck: team.trucks.t9.id,
  });
  assert.equal(await tripRows(), before + 1);
  assert.equal(
    await backend.sql(`SELECT driver_id || ' ' || truck_id || ' ' || route_number FROM map_trip_log
      WHERE team_id = '${team.teamId}' ORDER BY created_at DESC LIMIT 1`),
    `${team.drivers.ana.id} ${team.trucks.t9.id} 11`,
  );
  assert.deepEqual(pageErrors, []);
  await context.close();
});

test('Back walks one step; capture runs open the driver app unlogged', TEST, async () => {
  const { page, context } = await openLauncher();
  await page.getByRole('button', { name: 'Select Ben <b>Okafor</b>' }).click();
  await waitHeading(page, 'Ben <b>Okafor</b>, which truck?');
  await page.locator('#backButton').click();
  await waitHeading(page, 'Who is driving today?');
  await page.getByRole('button', { name: 'Select Ben <b>Okafor</b>' }).click();
  await page.getByText('Truck <i>9</i>').click();
  await waitHeading(page, "Ben <b>Okafor</b>'s routes");
  await page.locator('.capture-switch').click();
  // Leaving the route step switches capture off.
  await page.locator('#backButton').click();
  await waitHeading(page, 'Ben <b>Okafor</b>, which truck?');
  await page.getByText('Truck <i>9</i>').click();
  assert.equal(await page.locator('#captureToggle').isChecked(), false);
  await page.locator('.capture-switch').click();
  const before = await tripRows();
  await page.getByText('Yard').click();
  await page.waitForURL((url) => url.pathname === '/apps/quorvanel/webapp/', WAIT);
  assert.deepEqual(Object.fromEntries(new URL(page.url()).searchParams), {
    route: '13', driver: team.drivers.ben.id, truck: team.trucks.t9.id, capture: '1', capsrc: 'driver',
  });
  assert.equal(await tripRows(), before);
  await context.close();
});

test('from the keyboard: each step keeps the focus on its first card, through the PIN and Back', TEST, async () => {
  const { page, context, pageErrors } = await openLauncher();
  const focused = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.id ?? '');
  await page.locator('.pick-card').first().waitFor(WAIT);
  await page.focus('.pick-button');
  assert.equal(await focused(), 'Select Ana Ruiz');
  await page.keyboard.press('Enter');
  await page.locator('.pin-dot').first().waitFor(WAIT);
  await page.keyboard.type(PINS.ana);
  await waitHeading(page, 'Ana Ruiz, which truck?');
  assert.equal(await focused(), 'Select Truck 7', 'the PIN leaves the focus on the first truck');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'Select Truck <i>9</i>');
  await page.keyboard.press('Space');
  await waitHeading(page, "Ana Ruiz's routes");
  assert.equal(await focused(), 'Open route 11', 'the truck leaves the focus on the first route');
  await page.focus('#backButton');
  await page.keyboard.press('Enter');
  await waitHeading(page, 'Ana Ruiz, which truck?');
  assert.equal(await focused(), 'backButton', 'Back, still shown, keeps the focus');
  await page.keyboard.press('Enter');
  await waitHeading(page, 'Who is driving today?');
  assert.equal(await focused(), 'Select Ana Ruiz', 'Back, hidden, gives the focus to the first driver');
  assert.deepEqual(pageErrors, []);
  await context.close();
});

test('resume from the address: assigned pairs only, the PIN unless this tab passed it', TEST, async () => {
  const { ana, ben } = team.drivers;
  const { t7, t9 } = team.trucks;
  const pair = (driver, truck) => `?driver=${driver.id}&truck=${truck.id}&keep=1`;

  // Not assigned: ignored, the driver step shows.
  let opened = await openLauncher(pair(ben, t7));
  await opened.page.locator('.pick-card').first().waitFor(WAIT);
  assert.equal(await heading(opened.page), 'Who is driving today?');
  await opened.context.close();

  // No PIN: straight to the route step, the pair removed from the address.
  opened = await openLauncher(pair(ben, t9));
  await waitHeading(opened.page, "Ben <b>Okafor</b>'s routes");
  assert.equal(new URL(opened.page.url()).search, '?keep=1');
  assert.equal(await opened.page.evaluate(() => localStorage.getItem('quorvanel_gps_port')), null);
  await opened.context.close();

  // A PIN and no mark in this tab: the keypad opens under that driver; the right PIN
  // completes the resume.
  opened = await openLauncher(pair(ana, t7));
  const { page } = opened;
  await page.locator('.pin-keypad').waitFor(WAIT);
  assert.equal(await heading(page), 'Who is driving today?');
  assert.equal(await page.locator('.pick-card', { has: page.locator('.pin-keypad') }).locator('.pick-name').textContent(), 'Ana Ruiz');
  assert.notEqual(new URL(page.url()).search, '?keep=1');
  await page.keyboard.type(PINS.ana);
  await waitHeading(page, "Ana Ruiz's routes");
  assert.equal(new URL(page.url()).search, '?keep=1');
  // Truck 7's receiver settings were taken over (outside the shell nothing connects).
  assert.deepEqual(
    await page.evaluate(() => [localStorage.getItem('quorvanel_gps_port'), localStorage.getItem('quorvanel_gps_baud')]),
    ['/dev/ttyQV0', '4800'],
  );
  await opened.context.close();

  // The mark of this tab: no PIN asked. It is set once the first load has asked for the
  // PIN: a load still running would see the mark itself, complete the resume and take
  // the pair out of the address before the reload.
  opened = await openLauncher(pair(ana, t7));
  await opened.page.locator('.pin-keypad').waitFor(WAIT);
  await opened.page.evaluate((id) => sessionStorage.setItem('quorvanel_pin_passed_driver', id), ana.id);
  await opened.page.reload();
  await waitHeading(opened.page, "Ana Ruiz's routes");
  await opened.context.close();

  // Another driver's mark does not count.
  opened = await openLauncher(pair(ana, t7));
  await opened.page.evaluate((id) => sessionStorage.setItem('quorvanel_pin_passed_driver', id), team.drivers.cho.id);
  await opened.page.reload();
  await opened.page.locator('.pin-keypad').waitFor(WAIT);
  await opened.context.close();
});

test('a backend that never answers: the retry panel after the cap, by the offline flag', TEST, async () => {
  const hang = (context) => context.route('**/rest/v1/**', () => {});
  const offline = (context) =>
    hang(context).then(() =>
      context.addInitScript(() => Object.defineProperty(Navigator.prototype, 'onLine', { get: () => false })),
    );
  const [online, off] = await Promise.all([openLauncher('', { route: hang }), openLauncher('', { route: offline })]);
  assert.equal(await online.page.locator('#selectionGrid').textContent(), 'Loading...');
  await online.page.getByRole('button', { name: 'Retry' }).waitFor(WAIT);
  // Timed on the page's own clock from its navigation: on a busy machine the test may
  // see the page seconds after the load began.
  assert.ok((await online.page.evaluate(() => performance.now())) > 6500, 'the load is given its 7 s');
  assert.match(await online.page.locator('#selectionGrid').textContent(), /^Could not load data\./);
  assert.ok(online.logs.some((l) => l.startsWith('Launcher online load failed:') && l.includes('launcher load timed out after 7000ms')));
  await off.page.getByRole('button', { name: 'Retry' }).waitFor(WAIT);
  assert.match(
    await off.page.locator('#selectionGrid').textContent(),
    /^No internet and no cached data on this device\. Connect once to sync\./,
  );
  // Retry runs the load again, and this time the backend answers.
  await online.context.unroute('**/rest/v1/**');
  await online.page.getByRole('button', { name: 'Retry' }).click();
  await online.page.getByText('Ana Ruiz').waitFor(WAIT);
  await online.context.close();
  await off.context.close();
});

test('a trip log that never answers holds the driver app 3 s at most', TEST, async () => {
  const hangTripLog = (context) => context.route('**/rest/v1/map_trip_log**', () => {});
  const { ben } = team.drivers;
  const { page, context, logs } = await openLauncher(`?driver=${ben.id}&truck=${team.trucks.t9.id}`, { route: hangTripLog });
  await waitHeading(page, "Ben <b>Okafor</b>'s routes");
  const started = Date.now();
  await page.getByText('Yard').click();
  await page.waitForURL((url) => url.pathname === '/apps/quorvanel/webapp/', WAIT);
  assert.ok(Date.now() - started >= 2900);
  assert.ok(logs.some((l) => l.startsWith('Trip log failed:') && l.includes('timed out after 3000ms')), logs.join('\n'));
  await context.close();
});

test('a refused device token signs the device out to the login, verifier kept', TEST, async () => {
  const verifier = JSON.stringify({ loginName: 'millbrook', teamId: team.teamId, verifier: 'v', salt: 's' });
  const opened = await browser.newPage();
  const { page, context } = opened;
  await signInContext(context, { ...team, token: 'revoked-token' }, { quorvanel_team_verifier: verifier });
  await page.goto(`${backend.url}/index.html?driver=x`);
  await page.waitForURL((url) => url.pathname === '/login/', WAIT);
  assert.equal(new URL(page.url()).searchParams.get('return'), '/index.html?driver=x');
  await page.locator('#loginForm').waitFor({ state: 'visible', ...WAIT });
  assert.deepEqual(
    await page.evaluate(() => ['quorvanel_team_session', 'quorvanel_device_token', 'quorvanel_team_verifier']
      .map((k) => localStorage.getItem(k))),
    [null, null, verifier],
  );
  await context.close();
});
