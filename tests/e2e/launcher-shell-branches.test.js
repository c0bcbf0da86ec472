// The launcher's desktop branches in a browser, with the fake shell object standing in
// for the native commands and the real local backend behind it: the cache paint and its
// badge, the cache write, the redraw rules, another team's document, truck GPS, the
// pill and its notice, and a refused token with the native session file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';
import { launchBrowser } from './browser/harness.js';
import { WAIT_MS, fileLimit, hookLimit, testLimit } from '../support/limits.js';
import { teamSessionCommands } from './fakes/fake-shell.js';
import { PINS, seedLauncherTeam, signInContext, stubDriverApp } from './launcher/team.js';

const HARNESS = new URL('../backend/harness.js', import.meta.url);
const buildDir = process.env.QV_BUILD_DIR ?? resolve(new URL('../..', import.meta.url).pathname, 'build');
const skip = !existsSync(resolve(buildDir, 'qv-backend')) && 'qv-backend is not built';
const WAIT = { timeout: WAIT_MS };
const TEST = { ...testLimit, skip };

fileLimit(import.meta);
const PORT = '/dev/ttyQV0';

let backend;
let browser;
let team;
let freshDoc; // a cache document made from the team's real rows

before(async () => {
  if (skip) return;
  const { startBackend } = await import(HARNESS);
  backend = await startBackend();
  team = await seedLauncherTeam(backend, 'ridgeway', 'launcher pass 2', { truckPort: PORT });
  const read = async (query) => {
    const { data, error } = await query;
    if (error) throw new Error(error.message);
    return data;
  };
  const c = team.client;
  freshDoc = {
    teamId: team.teamId,
    drivers: await read(c.from('map_users').select('*').eq('role', 'driver').eq('active', true).order('name')),
    trucks: await read(c.from('map_trucks').select('*').eq('active', true).order('name')),
    driverRoutes: await read(c.from('map_driver_routes').select('*')),
    driverTrucks: await read(c.from('map_driver_trucks').select('*')),
    routes: await read(c.from('map_routes').select('route_number,name,is_active').order('route_number')),
    publishedWaypoints: await read(c.from('map_published_waypoints')
      .select('route_number,address,nickname,is_home,sort_order').order('route_number').order('sort_order').order('id')),
    savedAt: '2026-03-08T14:05:00.000Z',
  };
  browser = await launchBrowser();
}, hookLimit);

after(async () => {
  await browser?.close();
  await backend?.stop();
}, hookLimit);

// A native side in node: the cache file, the team session file and a serial receiver.
function nativeSide({ cache = null, active = false, connectError = null } = {}) {
  const session = teamSessionCommands(null);
  const native = { cacheText: cache, active, writes: [], connects: [], disconnects: 0, session: session.file };
  native.commands = {
    ...session.commands,
    read_launcher_cache: () => native.cacheText,
    write_launcher_cache: ({ json }) => {
      native.writes.push(json);
      native.cacheText = json;
      return null;
    },
    is_serial_gps_active: () => native.active,
    connect_serial_gps: (args) => {
      native.connects.push(args);
      if (connectError) throw connectError;
      native.active = true;
      return null;
    },
    disconnect_serial_gps: () => {
      native.disconnects += 1;
      native.active = false;
      return null;
    },
    list_serial_ports: () => [{ name: PORT, port_type: 'Unknown' }],
  };
  return native;
}

// Holds every backend request until `release()`; `hang` alone never answers.
async function holdBackend(context) {
  let release;
  const gate = new Promise((r) => {
    release = r;
  });
  await context.route('**/rest/v1/**', async (route) => {
    await gate;
    await route.continue().catch(() => {});
  });
  return release;
}

async function openLauncher(native, { extra, hold = false, query = '' } = {}) {
  const opened = await browser.newPage({ shell: native.commands, contextOptions: { timezoneId: 'America/New_York' } });
  const { context, page } = opened;
  await signInContext(context, team, extra);
  await stubDriverApp(context);
  opened.release = hold ? await holdBackend(context) : null;
  opened.logs = [];
  page.on('console', (message) => opened.logs.push(message.text()));
  await page.goto(`${backend.url}/index.html${query}`);
  return opened;
}

const names = (page) => page.locator('#selectionGrid .pick-name').allTextContents();
const waitHeading = (page, text) =>
  page.waitForFunction((t) => document.getElementById('stepHeading').textContent === t, text, WAIT);
const waitFor = async (check, what) => {
  const deadline = Date.now() + WAIT.timeout;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`waited for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
};

test('cache paint with the badge while the backend hangs; after the load the badge goes and the document is written', TEST, async () => {
  const cached = {
    ...freshDoc,
    drivers: [
      { ...freshDoc.drivers[0], name: 'Cached Carla', pin_length: 0 },
      { id: 'sim-x', name: 'Simulator', is_simulator: true },
    ],
  };
  const native = nativeSide({ cache: JSON.stringify(cached) });
  const { page, context, release, pageErrors } = await openLauncher(native, { hold: true });
  await page.getByText('Cached Carla').waitFor(WAIT);
  assert.deepEqual(await names(page), ['Cached Carla']);
  assert.equal(await page.locator('#offlineBadge').textContent(), 'Offline (synced 2026-03-08 10:05)');
  assert.equal(await page.locator('#downloadLink').isHidden(), true);
  assert.equal(native.writes.length, 0);

  release();
  await page.locator('#offlineBadge').waitFor({ state: 'hidden', ...WAIT });
  // The driver step with no keypad open takes the fresh rows.
  await page.getByText('Ana Ruiz').waitFor(WAIT);
  await waitFor(() => native.writes.length === 1, 'the cache write');
  const doc = JSON.parse(native.writes[0]);
  assert.equal(doc.teamId, team.teamId);
  assert.deepEqual(doc.drivers.map((d) => d.name), ['Ana Ruiz', 'Ben <b>Okafor</b>', 'Cho Park']);
  assert.ok(doc.drivers[0].pin_hash && doc.drivers[0].pin_salt && doc.drivers[0].pin_length === 6);
  assert.deepEqual(Object.keys(doc.publishedWaypoints[0]).sort(), ['address', 'is_home', 'nickname', 'route_number', 'sort_order']);
  assert.ok(!Number.isNaN(Date.parse(doc.savedAt)));
  assert.deepEqual(pageErrors, []);
  await context.close();
});

test('no redraw under an open keypad; the cached PIN rows check the PIN', TEST, async () => {
  const cached = { ...freshDoc, drivers: freshDoc.drivers.map((d) => ({ ...d, phone: 'cached phone' })) };
  const native = nativeSide({ cache: JSON.stringify(cached) });
  const { page, context, release } = await openLauncher(native, { hold: true });
  await page.getByRole('button', { name: 'Select Ana Ruiz' }).click();
  await page.keyboard.type(PINS.ana.slice(0, 2));
  release();
  await page.locator('#offlineBadge').waitFor({ state: 'hidden', ...WAIT });
  await waitFor(() => native.writes.length === 1, 'the cache write');
  assert.equal(await page.locator('.pin-dot.filled').count(), 2);
  assert.deepEqual(await page.locator('.pick-detail').allTextContents(), ['cached phone', 'cached phone', 'cached phone']);
  await page.keyboard.type(PINS.ana.slice(2));
  await waitHeading(page, 'Ana Ruiz, which truck?');
  await context.close();
});

test('a document of another team, or of no team, counts as no cache', TEST, async () => {
  for (const teamId of ['some-other-team', undefined]) {
    const native = nativeSide({ cache: JSON.stringify({ ...freshDoc, teamId }) });
    const { page, context, shell, release } = await openLauncher(native, { hold: true });
    await waitFor(() => shell.calls.some((c) => c.name === 'read_launcher_cache'), 'the cache read');
    // Give a wrong paint its chance: the pill poll's first answer comes after the read.
    await waitFor(() => shell.calls.filter((c) => c.name === 'is_serial_gps_active').length >= 2, 'the pill checks');
    assert.equal(await page.locator('#selectionGrid').textContent(), 'Loading...');
    assert.equal(await page.locator('#offlineBadge').isHidden(), true);
    release();
    await page.getByText('Ana Ruiz').waitFor(WAIT);
    await context.close();
  }
});

test('truck GPS: no port clears and disconnects, an active receiver stays, a failure is logged', TEST, async () => {
  const { ben, cho } = team.drivers;
  // Ben's only truck has no port: the saved one goes and the active receiver stops.
  let native = nativeSide({ active: true });
  let opened = await openLauncher(native, { extra: { quorvanel_gps_port: 'COM9', quorvanel_gps_baud: '4800' } });
  await opened.page.locator('#gpsButton', { hasText: 'GPS · COM9 ✓' }).waitFor(WAIT);
  assert.equal(await opened.page.locator('#gpsButton').getAttribute('data-state'), 'connected');
  assert.equal(native.connects.length, 0, 'an active receiver is not connected again at boot');
  await opened.page.getByRole('button', { name: 'Select Ben <b>Okafor</b>' }).click();
  await opened.page.getByText('Truck <i>9</i>').click();
  await opened.page.locator('#gpsButton', { hasText: 'GPS · not set' }).waitFor(WAIT);
  assert.equal(await opened.page.locator('#gpsButton').getAttribute('data-state'), 'missing');
  assert.equal(native.disconnects, 1);
  assert.deepEqual(await opened.page.evaluate(() => [localStorage.getItem('quorvanel_gps_port'), localStorage.getItem('quorvanel_gps_baud')]), [null, null]);
  await opened.context.close();

  // A receiver already active on another port stays as it is.
  native = nativeSide({ active: true });
  opened = await openLauncher(native, { extra: { quorvanel_gps_port: 'COM9' } });
  await opened.page.getByRole('button', { name: 'Select Cho Park' }).click();
  await opened.page.keyboard.type(PINS.cho);
  await opened.page.getByText('Truck 7').click();
  await opened.page.locator('#gpsButton', { hasText: `GPS · ${PORT} ✓` }).waitFor(WAIT);
  assert.equal(native.connects.length, 0);
  assert.equal(native.disconnects, 0);
  await opened.context.close();

  // Inactive: the truck's port is connected at its baud rate; a failure is logged and the
  // pill shows the port pending.
  native = nativeSide({ active: false, connectError: 'connect_serial_gps: cannot open port' });
  opened = await openLauncher(native, { query: `?driver=${cho.id}&truck=${team.trucks.t7.id}` });
  await opened.page.locator('.pin-keypad').waitFor(WAIT);
  await opened.page.keyboard.type(PINS.cho);
  await opened.page.locator('#gpsButton', { hasText: `GPS · ${PORT} …` }).waitFor(WAIT);
  assert.deepEqual(native.connects, [{ portName: PORT, baudRate: 4800 }]);
  assert.ok(opened.logs.some((l) => l.startsWith('Truck GPS auto-connect failed:') && l.includes('cannot open port')));
  assert.equal(await opened.page.locator('#gpsButton').getAttribute('data-state'), 'pending');
  await opened.context.close();
  void ben;
});

test('boot connect: a saved port is connected at the saved rate, a failure is logged', TEST, async () => {
  let native = nativeSide({ active: false });
  let opened = await openLauncher(native, { extra: { quorvanel_gps_port: 'COM4', quorvanel_gps_baud: '38400' } });
  await opened.page.locator('#gpsButton', { hasText: 'GPS · COM4 ✓' }).waitFor(WAIT);
  assert.deepEqual(native.connects, [{ portName: 'COM4', baudRate: 38400 }]);
  await opened.context.close();

  native = nativeSide({ active: false, connectError: 'connect_serial_gps: no such port' });
  opened = await openLauncher(native, { extra: { quorvanel_gps_port: 'COM4' } });
  await opened.page.locator('#gpsButton', { hasText: 'GPS · COM4 …' }).waitFor(WAIT);
  await waitFor(() => opened.logs.some((l) => l.startsWith('Boot GPS auto-connect failed:')), 'the boot failure log');
  assert.deepEqual(native.connects, [{ portName: 'COM4', baudRate: 9600 }]);
  await opened.context.close();
});

test('the GPS notice names the truck as text, opens once, closes three ways', TEST, async () => {
  const native = nativeSide();
  const { page, context } = await openLauncher(native);
  const notice = page.locator('.gps-notice');
  await page.locator('#gpsButton').click();
  await notice.waitFor(WAIT);
  assert.match(await notice.textContent(), /this truck and set the GPS COM port\./);
  await notice.locator('.qv-gps-foot').getByRole('button', { name: 'Close' }).click();
  await notice.waitFor({ state: 'detached', ...WAIT });

  await page.getByRole('button', { name: 'Select Ben <b>Okafor</b>' }).click();
  await page.getByText('Truck <i>9</i>').click();
  await page.evaluate(() => {
    document.getElementById('gpsButton').click();
    document.getElementById('gpsButton').click();
  });
  assert.equal(await notice.count(), 1);
  assert.equal(await notice.locator('.qv-gps-title').textContent(), 'GPS hardware');
  assert.equal(
    await notice.locator('.qv-gps-help').textContent(),
    'GPS is configured once per truck by an administrator. Open Admin → Trucks → Truck <i>9</i> and set the GPS COM port. ' +
      'The driver app then auto-connects every time you log in on this truck.',
  );
  assert.equal(await notice.locator('strong').textContent(), 'Truck <i>9</i>');
  assert.equal(await notice.locator('i').count(), 0);
  await notice.locator('.qv-gps-close').click();
  await notice.waitFor({ state: 'detached', ...WAIT });
  await page.locator('#gpsButton').click();
  await notice.waitFor(WAIT);
  await page.mouse.click(5, 5);
  await notice.waitFor({ state: 'detached', ...WAIT });
  await page.locator('#gpsButton').click();
  await notice.getByRole('button', { name: 'Open Admin' }).click();
  await page.waitForURL((url) => url.pathname === '/admin/', { ...WAIT, waitUntil: 'commit' });
  await context.close();
});

test('the GPS notice from the keyboard: it takes the focus, keeps Tab inside, and Escape gives the focus back to the pill', TEST, async () => {
  const native = nativeSide();
  const { page, context } = await openLauncher(native);
  const notice = page.locator('.gps-notice');
  const focus = () =>
    page.evaluate(() => ({ inside: Boolean(document.querySelector('.qv-gps-card')?.contains(document.activeElement)), id: document.activeElement?.id ?? '' }));
  await page.locator('#gpsButton:not([hidden])').waitFor(WAIT);
  await page.focus('#gpsButton');
  await page.keyboard.press('Enter');
  await notice.waitFor(WAIT);
  assert.equal((await focus()).inside, true, 'the notice has the focus');
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press('Tab');
    assert.equal((await focus()).inside, true, `Tab ${i + 1} left the notice`);
  }
  await page.keyboard.press('Escape');
  await notice.waitFor({ state: 'detached', ...WAIT });
  assert.equal((await focus()).id, 'gpsButton');
  await context.close();
});

test('a refused token also leaves the native session file, so the login does not bounce back', TEST, async () => {
  const native = nativeSide({ cache: JSON.stringify(freshDoc) });
  const verifier = { loginName: 'ridgeway', teamId: team.teamId, teamName: 'ridgeway depot', verifier: 'v', salt: 's' };
  native.session.text = JSON.stringify({ session: team.session, verifier, deviceToken: 'revoked-token' });
  const { page, context } = await openLauncher(native, {
    extra: { quorvanel_device_token: 'revoked-token', quorvanel_team_verifier: JSON.stringify(verifier) },
  });
  await page.waitForURL((url) => url.pathname === '/login/', WAIT);
  await page.locator('#loginForm').waitFor({ state: 'visible', ...WAIT });
  assert.deepEqual(JSON.parse(native.session.text), { session: null, verifier, deviceToken: null });
  assert.deepEqual(
    await page.evaluate(() => [localStorage.getItem('quorvanel_team_session'), localStorage.getItem('quorvanel_device_token')]),
    [null, null],
  );
  await context.close();
});

test('"Check for updates": disabled and "Checking…" while the check runs, then as before', TEST, async () => {
  const native = nativeSide();
  let answer;
  const answered = new Promise((r) => {
    answer = r;
  });
  let checks = 0;
  native.commands['updater.check'] = async () => {
    checks += 1;
    await answered;
    return null;
  };
  const { page, context } = await openLauncher(native);
  const button = page.locator('#checkUpdatesButton');
  await button.waitFor(WAIT);
  assert.equal(await page.locator('#updateSeparator').isVisible(), true);
  await button.click();
  await page.waitForFunction(() => document.getElementById('checkUpdatesButton').textContent === 'Checking…', null, WAIT);
  assert.equal(await button.isDisabled(), true);
  answer();
  await page.waitForFunction(
    () => {
      const b = document.getElementById('checkUpdatesButton');
      return b.textContent === 'Check for updates' && !b.disabled;
    },
    null,
    WAIT,
  );
  assert.ok(checks >= 1);
  await context.close();
});
