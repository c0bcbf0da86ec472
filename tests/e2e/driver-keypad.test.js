// The truck keypad, the CONFIG sheet from the keyboard and its GPS and Keypad sections
// in Chromium. The pad's keys (F13 to F15, which playwright's keyboard lacks) are sent
// as trusted key events over the DevTools protocol, held keys as auto-repeats. The stops are real rows of the
// local backend; the GPS section runs on the fake shell, whose events stand in for the
// receiver. The page clock is faked: the one-fix-per-second filter and the sentence
// rate's window pass when the test says so.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, hookLimit, testLimit } from '../support/limits.js';
import { MONACO_HOME, MONACO_STOPS } from '../../tools/outside-services/routing-service.js';
import {
  DRIVER_APP, driverWorld, fix, openDriverContext, pickupRows, popupStopId, readState, seedStops, signedIn, skipReason, startRun, storedSession,
  waitFor, waitState,
} from './driver/support.js';

const skip = skipReason({ routing: true, page: DRIVER_APP });

fileLimit(import.meta, 12 * 60 * 1000); // three page drives against one backend, each a minute or so when busy

const KEY_CODES = { F13: 124, F14: 125, F15: 126 };

const world = driverWorld();
let backend;
let browser;
let graph;
let session;
let client;
let nextRoute = 60;

before(async () => {
  if (skip) return;
  ({ backend, browser, graph } = await world.start({ monacoGraph: 1, teams: [['jetty', 'gull 3 wing']] }));
  ({ session, client } = world.teams[0]);
}, hookLimit);

after(() => world.stop(), hookLimit);

async function seed() {
  const routeNumber = nextRoute++;
  await seedStops(client, graph, routeNumber);
  return routeNumber;
}

const rows = (routeNumber) => pickupRows(client, routeNumber);

async function openDriverApp(routeNumber, { shell, port } = {}) {
  const opened = await openDriverContext(browser, { session, at: MONACO_HOME, shell, storage: port ? { quorvanel_gps_port: port } : {} });
  await opened.page.goto(`${backend.url}/apps/quorvanel/webapp/index.html?route=${routeNumber}&driver=d7&truck=t9`);
  return { ...opened, routeNumber };
}

async function start(app) {
  await waitState(app.page, (s) => s.waypoints.length === 4);
  // The browser's own starting position may have been taken just now: the first fix a
  // test gives then falls within the one-per-second filter and is never repeated.
  await app.page.clock.fastForward(1100);
  await fix(app, MONACO_HOME);
  await app.page.evaluate(async () => {
    const { hooks } = await import('/apps/quorvanel/webapp/hooks.js');
    window.__photos = [];
    hooks.handleKeypadPhoto = (event) => window.__photos.push(event.key);
  });
  await startRun(app.page);
  await waitState(app.page, (s) => s.routeStarted);
}

// A trusted key press, or with `repeat` one auto-repeat of a held key.
async function press(app, key, { repeat = false } = {}) {
  const vk = KEY_CODES[key] ?? key.toUpperCase().charCodeAt(0);
  const fields = { key, code: KEY_CODES[key] ? key : `Key${key.toUpperCase()}`, windowsVirtualKeyCode: vk, nativeVirtualKeyCode: vk };
  await app.cdp.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', autoRepeat: repeat, ...fields });
  if (!repeat) await app.cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', ...fields });
}

const stopIds = (page) => readState(page, (s) => s.waypoints.filter((w) => !w.isHome).map((w) => String(w.id)));
const selectedTile = (page) =>
  page.evaluate(() => document.querySelector('#arrival-popup .arrival-tile[aria-checked="true"]')?.textContent ?? null);
const toast = (page) => page.locator('#driver-toast').textContent();
const photos = (page) => page.evaluate(() => window.__photos);

async function arriveAt(app, index) {
  const ids = await stopIds(app.page);
  await fix(app, MONACO_STOPS[index]);
  await waitFor(async () => (await popupStopId(app.page)) === ids[index], `the popup of stop ${index}`);
}

describe('the pad at a stop', { skip, timeout: 10 * 60 * 1000 }, () => {
  test('Next confirms once even when held; Extras+ counts presses, not repeats; nothing while typing; Photo never advances', testLimit, async () => {
    const app = await openDriverApp(await seed());
    const { page } = app;
    try {
      await start(app);
      const ids = await stopIds(page);
      await press(app, 'F15');
      assert.equal(await toast(page), 'Open a stop to add extras');
      await press(app, 'F14'); // no stop open: nothing
      await arriveAt(app, 0);

      // The truck already stands at the third stop, so its popup opens at once after
      // the advance; the held key's repeats must not confirm it as well.
      await fix(app, MONACO_STOPS[2]);
      await press(app, 'F14', { repeat: false });
      await waitFor(async () => (await popupStopId(page)) === ids[2], 'the third stop opens');
      for (let i = 0; i < 4; i++) await press(app, 'F14', { repeat: true });
      await press(app, 'F15');
      await waitFor(async () => (await selectedTile(page)) === '1', 'Extras+ selects 1');
      for (let i = 0; i < 3; i++) await press(app, 'F15', { repeat: true });
      await press(app, 'F15');
      await press(app, 'F15');
      await waitFor(async () => (await selectedTile(page)) === '3', 'three presses give 3');
      assert.equal(await popupStopId(page), ids[2], 'the repeats confirmed nothing');
      await waitFor(async () => (await rows(app.routeNumber)).length === 1, 'the first row');
      const [first] = await rows(app.routeNumber);
      assert.deepEqual([first.published_waypoint_id, first.pickup_outcome, first.extra_cans], [ids[0], 'collected', 0]);

      // Photo, held or not, takes one still and never advances.
      await press(app, 'F13');
      await press(app, 'F13', { repeat: true });
      assert.deepEqual(await photos(page), ['F13']);

      // Typing in the note: the pad and the version key do nothing.
      await page.locator('#arrival-extra-note').focus();
      await press(app, 'F14');
      await press(app, 'F15');
      await page.keyboard.type('v bin');
      assert.equal(await page.locator('#arrival-extra-note').inputValue(), 'v bin');
      assert.equal(await page.locator('#version-panel').isHidden(), true);
      assert.equal(await selectedTile(page), '3');
      assert.equal(await popupStopId(page), ids[2]);
      await page.evaluate(() => document.activeElement.blur());
      await press(app, 'v');
      await page.locator('#version-panel').waitFor();
      await press(app, 'V');
      await page.locator('#version-panel').waitFor({ state: 'hidden' });

      await press(app, 'F14');
      await waitFor(async () => (await rows(app.routeNumber)).length === 2, 'the second row');
      const second = (await rows(app.routeNumber))[1];
      assert.deepEqual([second.published_waypoint_id, second.extra_cans, second.note], [ids[2], 3, 'v bin']);
      assert.deepEqual(await photos(page), ['F13']);
    } finally {
      await app.context.close();
    }
  });

  test('the Keypad section: a reserved key refused, a shared key, the press test, reset', testLimit, async () => {
    const app = await openDriverApp(await seed());
    const { page } = app;
    try {
      await start(app);
      await arriveAt(app, 0);
      await page.evaluate(() => document.getElementById('nav-config-toggle').click());
      await page.locator('#cfg-key-photo').waitFor();
      const cells = () =>
        page.evaluate(() => ['photo', 'smartAdvance', 'extrasBump', 'last'].map((a) => document.getElementById(`cfg-key-${a}`).textContent));
      assert.deepEqual(await cells(), ['F13', 'F14', 'F15', 'Waiting for a key…']);
      const bind = (action) => page.locator(`[data-keypad-bind="${action}"]`);

      await bind('smartAdvance').click();
      assert.equal(await bind('smartAdvance').textContent(), 'Press a key…');
      await press(app, 'D');
      assert.equal(await toast(page), 'That key is reserved (d / v)');
      assert.equal(await bind('smartAdvance').textContent(), 'Press to bind');

      // F14 taken for the binding does not advance the open stop.
      await bind('photo').click();
      await press(app, 'F14');
      assert.equal(await bind('photo').textContent(), 'Bound');
      assert.deepEqual(await cells(), ['F14', 'F14', 'F15', 'Waiting for a key…']);
      assert.deepEqual(await photos(page), []);
      // Now F14 is Photo first: a still, no advance.
      await press(app, 'F14');
      assert.deepEqual(await photos(page), ['F14']);
      assert.equal(await page.locator('#cfg-key-last').textContent(), 'Photo (F14)');
      assert.equal(await page.locator('#cfg-key-photo.gps-val-ok').count(), 1);

      await page.locator('[data-keypad-listen]').click();
      assert.equal(await page.locator('[data-keypad-listen]').textContent(), 'Press a key…');
      await press(app, 'F15');
      assert.equal(await page.locator('[data-keypad-listen]').textContent(), 'Listen for press');
      assert.equal(await page.locator('#cfg-key-last').textContent(), 'Extras+ (F15)');
      assert.deepEqual(
        await page.evaluate(() => [...document.querySelectorAll('.cfg-key.gps-val-ok')].map((e) => e.id)),
        ['cfg-key-extrasBump'],
      );
      assert.equal(await selectedTile(page), null, 'the test press bumped nothing');
      await page.locator('[data-keypad-listen]').click();
      await press(app, 'x');
      assert.equal(await toast(page), 'Not a bound pad key');

      await page.locator('[data-keypad-reset]').click();
      assert.equal(await toast(page), 'Keypad reset to F13 / F14 / F15');
      assert.deepEqual((await cells()).slice(0, 3), ['F13', 'F14', 'F15']);
      assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('quorvanel:driver-keypad'))), {
        photo: 'F13',
        smartAdvance: 'F14',
        extrasBump: 'F15',
      });
      await press(app, 'F14');
      await waitFor(async () => (await rows(app.routeNumber)).length === 1, 'Next after the reset');
      assert.equal(await page.locator('#cfg-key-last').textContent(), 'Next (F14)');
    } finally {
      await app.context.close();
    }
  });
});

describe('the CONFIG sheet from the keyboard', { skip, timeout: 5 * 60 * 1000 }, () => {
  test('opened with Enter it takes the focus, Tab walks its own controls first, Escape closes it and CONFIG has the focus again', testLimit, async () => {
    const app = await openDriverApp(await seed());
    const { page } = app;
    try {
      await start(app);
      const focus = () =>
        page.evaluate(() => {
          const at = document.activeElement;
          return { id: at?.id ?? '', text: at?.textContent ?? '', inSheet: Boolean(document.getElementById('offline-footer').contains(at)) };
        });
      await page.focus('#nav-config-toggle');
      await page.keyboard.press('Enter');
      await page.locator('#cfg-key-photo').waitFor();
      assert.deepEqual(await focus(), { id: '', text: 'Done', inSheet: true });
      for (let i = 0; i < 4; i++) {
        await page.keyboard.press('Tab');
        const at = await focus();
        assert.equal(at.inSheet, true, `Tab ${i + 1} went to "${at.id || at.text}" outside the sheet`);
      }
      await page.keyboard.press('Escape');
      await page.locator('#offline-footer').waitFor({ state: 'hidden' });
      assert.equal((await focus()).id, 'nav-config-toggle');
      // Opened again with Space, and closed with its Done from the keyboard.
      await page.keyboard.press('Space');
      await page.locator('#offline-footer').waitFor();
      assert.equal((await focus()).text, 'Done');
      await page.keyboard.press('Enter');
      await page.locator('#offline-footer').waitFor({ state: 'hidden' });
      assert.equal((await focus()).id, 'nav-config-toggle');
    } finally {
      await app.context.close();
    }
  });
});

describe('the GPS section', { skip, timeout: 5 * 60 * 1000 }, () => {
  const cell = (page, id) =>
    page.evaluate((i) => {
      const el = document.getElementById(`cfg-gps-${i}`);
      return [el.textContent, [...el.classList].find((c) => c.startsWith('gps-val-')) ?? ''];
    }, id);
  const payload = { lat: 43.7311, lon: 7.4197, speed_mps: 11.6, heading: 84.4, accuracy: 3.6, altitude: 40.4, sats: 5, hdop: 2.6, fix_quality: 2 };

  test('through the shell: ports listed, the receiver events, the sentence rate, disconnect and rescan', testLimit, async () => {
    const port = 'COM7 <b>x</b>';
    const app = await openDriverApp(1, {
      port,
      shell: {
        // A slow listing: the sheet is drawn before the link is up, and must follow it.
        list_serial_ports: () => new Promise((resolve) => setTimeout(() => resolve([{ name: 'COM3' }, { name: port }]), 1500)),
        is_serial_gps_active: false,
        connect_serial_gps: null,
        disconnect_serial_gps: null,
      },
    });
    const { page, shell } = app;
    try {
      await page.locator('#cfg-gps-port').waitFor({ state: 'attached' });
      await waitState(page, (s) => s.serialGps.active);
      await page.evaluate(() => document.getElementById('nav-config-toggle').click());
      await page.locator('#cfg-gps-port').waitFor();
      await waitFor(async () => (await cell(page, 'detected'))[0] !== 'Scanning…', 'the port scan');
      assert.deepEqual(await cell(page, 'port'), [port, '']);
      assert.deepEqual(await cell(page, 'baud'), ['9600', '']);
      assert.deepEqual(await cell(page, 'detected'), [`COM3, ${port}`, 'gps-val-ok']);
      assert.deepEqual(await cell(page, 'connection'), [`Connected on ${port}`, '']);
      assert.deepEqual(await cell(page, 'serial'), [`Connected on ${port}`, 'gps-val-ok']);
      assert.equal(await page.locator('#offline-footer b').count(), 0, 'port names go in as text');
      assert.deepEqual(await page.locator('[data-gps-action]').allTextContents(), ['Disconnect serial', 'Rescan COM ports']);

      // The rate is measured over the timer's window of at least 2 seconds: stop the
      // clock, let one window close, send 12 fixes, and run the clock until the next
      // window closes.
      await page.clock.pauseAt(Date.now() + 60_000);
      await page.clock.runFor(2500);
      const windowStart = () => readState(page, (s) => s.serialGps.nmeaRateTs);
      const ts0 = await windowStart();
      for (let i = 0; i < 12; i++) await shell.emit(page, 'serial-gps-position', payload);
      await page.clock.runFor(2000);
      for (let i = 0; i < 4 && (await windowStart()) === ts0; i++) await page.clock.runFor(500);
      const seconds = ((await windowStart()) - ts0) / 1000;
      assert.ok(seconds >= 2 && seconds <= 4, `a window of ${seconds} s`);
      const expected = (Math.round((12 / seconds) * 10) / 10).toFixed(1);
      await waitFor(async () => (await cell(page, 'rate'))[0] === expected, `NMEA/s ${expected}`);
      const rows = Object.fromEntries(
        await Promise.all(['src', 'sats', 'hdop', 'fix', 'alt', 'acc', 'thr', 'pos', 'spd', 'hdg'].map(async (id) => [id, await cell(page, id)])),
      );
      assert.deepEqual(rows, {
        src: ['Serial (COM)', ''],
        sats: ['5', 'gps-val-warn'],
        hdop: ['2.6', 'gps-val-warn'],
        fix: ['DGPS', 'gps-val-ok'],
        alt: ['40 m', ''],
        acc: ['3.6 m', 'gps-val-ok'],
        thr: ['≤25 m  OK', 'gps-val-ok'],
        pos: ['43.73110, 7.41970', ''],
        spd: ['26 mph (11.6 m/s)', ''],
        hdg: ['84°', ''],
      });
      assert.equal(Number((await cell(page, 'ok'))[0]) >= 1, true);

      await page.locator('[data-gps-action="disconnect"]').click();
      await waitFor(async () => (await cell(page, 'serial'))[0] === 'Disconnected', 'the link down');
      assert.equal(shell.calls.filter((c) => c.name === 'disconnect_serial_gps').length, 1);
      assert.deepEqual(await cell(page, 'serial'), ['Disconnected', '']);
      assert.deepEqual(await cell(page, 'connection'), [`Disconnected (configured: ${port})`, '']);
      assert.deepEqual(await cell(page, 'rate'), ['--', '']);
      assert.notEqual((await cell(page, 'src'))[0], 'Serial (COM)');

      shell.commands.list_serial_ports = [{ name: 'COM3' }];
      await page.locator('[data-gps-action="rescan"]').click();
      await waitFor(async () => (await cell(page, 'detected'))[0] === 'COM3', 'the rescan');
      assert.deepEqual(await cell(page, 'detected'), ['COM3', 'gps-val-bad']);
    } finally {
      await app.context.close();
    }
  });

  test('a browser without a serial interface', testLimit, async () => {
    const opened = await browser.newPage();
    const { page, context } = opened;
    try {
      await context.addInitScript(() => {
        delete Navigator.prototype.serial;
      });
      await signedIn(context, storedSession(session.team), session.token);
      await context.route('**/vendor/map-style-bright.json', (route) => route.fulfill({ json: { version: 8, sources: {}, layers: [] } }));
      await page.goto(`${backend.url}/apps/quorvanel/webapp/index.html?route=1`);
      await page.locator('#cfg-gps-port').waitFor({ state: 'attached' });
      await page.evaluate(() => document.getElementById('nav-config-toggle').click());
      await page.locator('#cfg-gps-port').waitFor();
      assert.deepEqual(await cell(page, 'connection'), ['Not available on this device', '']);
      assert.deepEqual(await cell(page, 'detected'), ['Unavailable', '']);
      assert.equal(await page.locator('[data-gps-action]').count(), 0);
    } finally {
      await context.close();
    }
  });
});
