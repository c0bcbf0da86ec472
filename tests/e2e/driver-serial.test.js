// Serial position sources of the driver app in Chromium: the shell's receiver through
// the fake shell (port checks, adoption, the event payload, the way back to
// geolocation, the load-time retry), and a browser-read receiver through a serial
// interface replaced from an init script with a port that streams a real capture.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileLimit, hookLimit, suiteLimit, testLimit } from '../support/limits.js';
import { REPO_ROOT } from './browser/harness.js';
import { DRIVER_APP, driverWorld, openDriverContext, skipReason, waitFor } from './driver/support.js';

const NMEA_DIR = process.env.QV_NMEA_DIR ?? path.join(REPO_ROOT, 'data/nmea');
const CAPTURE = path.join(NMEA_DIR, 'nmea-rtk.log');
const skip = skipReason({ page: DRIVER_APP });

fileLimit(import.meta);

const world = driverWorld();
let backend;
let browser;
let session;

before(async () => {
  if (skip) return;
  ({ backend, browser } = await world.start({ teams: [['quay', 'anchor 42']] }));
  ({ session } = world.teams[0]);
}, hookLimit);

after(() => world.stop(), hookLimit);

// Counts the geolocation watches the page starts and ends.
function countWatches() {
  window.__watches = 0;
  window.__cleared = 0;
  const geo = navigator.geolocation;
  const watch = geo.watchPosition.bind(geo);
  const clear = geo.clearWatch.bind(geo);
  geo.watchPosition = (...args) => {
    window.__watches++;
    return watch(...args);
  };
  geo.clearWatch = (id) => {
    window.__cleared++;
    clear(id);
  };
}

// Counts the port listings the connect makes. The configuration sheet's "Detected
// ports" row lists the ports too, whenever the route load renders the sheet, so the
// shell's call log alone cannot tell a second connect from a scan of the sheet.
function countConnectListings() {
  window.__connectListings = 0;
  const call = window.__qvFakeShellCall;
  window.__qvFakeShellCall = (name, args) => {
    if (name === 'list_serial_ports' && new Error().stack.includes('/position-serial.js')) window.__connectListings++;
    return call(name, args);
  };
}

async function openApp({ shell, port = 'COM7', init, initArg } = {}) {
  const opened = await openDriverContext(browser, {
    session,
    at: { lat: 43.7384, lon: 7.4246 },
    shell,
    storage: port ? { quorvanel_gps_port: port } : {},
    init: init ? [countWatches, [init, initArg]] : [countWatches],
    clock: false,
    cdp: false,
  });
  await opened.page.goto(`${backend.url}/apps/quorvanel/webapp/index.html?route=1`);
  return opened;
}

const serial = (page) =>
  page.evaluate(async () => {
    const { state } = await import('/apps/quorvanel/webapp/state.js');
    const s = state.serialGps;
    return { active: s.active, status: s.status, sats: s.sats, hdop: s.hdop, watchId: state.gpsWatchId };
  });
const watches = (page) => page.evaluate(() => [window.__watches, window.__cleared]);
const fixPayload = { lat: 43.7311, lon: 7.4197, speed_mps: 11.6, heading: 84.4, accuracy: 3.6, altitude: 40, sats: 9, hdop: 0.9, fix_quality: 1 };

describe('serial receiver through the shell', { ...suiteLimit, skip }, () => {
  test('port not listed, listed and an empty list', testLimit, async () => {
    const cases = [
      [[{ name: 'COM3' }, { name: 'COM4' }], false, 'COM7 not detected (admin-configured)'],
      [[{ name: 'COM3' }, { name: 'COM7' }], true, 'Connected on COM7 @ 9600'],
      [[], true, 'Connected on COM7 @ 9600'],
    ];
    for (const [ports, connects, status] of cases) {
      const { page, shell, context } = await openApp({
        shell: { list_serial_ports: ports, is_serial_gps_active: false, connect_serial_gps: null, disconnect_serial_gps: null },
      });
      await waitFor(async () => (await serial(page)).status.text === status, status);
      assert.equal(shell.calls.some((c) => c.name === 'connect_serial_gps'), connects, JSON.stringify(ports));
      if (connects) assert.deepEqual(shell.calls.find((c) => c.name === 'connect_serial_gps').args, { portName: 'COM7', baudRate: 9600 });
      assert.equal((await serial(page)).watchId === null, connects, 'the watch stops only for a connect');
      await context.close();
    }
  });

  test('an active receiver is adopted; fixes reach the readouts; its end brings geolocation back once; the retry leaves one listener', testLimit, async () => {
    // The native listing answers long after the load-time retry is due, so the retry
    // finds the first connect still in flight even on a busy machine.
    const slow = (value) => () => new Promise((resolve) => setTimeout(() => resolve(value), 3000));
    const { page, shell, context } = await openApp({
      shell: { list_serial_ports: slow([{ name: 'COM7' }]), is_serial_gps_active: true, connect_serial_gps: null, disconnect_serial_gps: null },
      init: countConnectListings,
    });
    await waitFor(async () => (await serial(page)).active, 'adopted');
    assert.equal(shell.calls.filter((c) => c.name === 'connect_serial_gps').length, 0, 'no connect for an active receiver');
    // A connect that did not join lists the ports at once, so before the adoption.
    assert.equal(await page.evaluate(() => window.__connectListings), 1, 'the retry joined the connect in flight');
    assert.equal(await shell.listenerCount(page, 'serial-gps-position'), 1);
    assert.equal(await shell.listenerCount(page, 'serial-gps-disconnected'), 1);

    await shell.emit(page, 'serial-gps-position', fixPayload);
    await waitFor(async () => (await page.locator('#nav-speed').textContent()) === '26 mph', '26 mph');
    assert.equal(await page.locator('#nav-heading').textContent(), '84°');
    assert.deepEqual([(await serial(page)).sats, (await serial(page)).hdop], [9, 0.9]);
    // A null quality value keeps the previous one.
    await shell.emit(page, 'serial-gps-position', { ...fixPayload, sats: null });
    await waitFor(async () => (await serial(page)).sats === 9, 'sats kept');

    const [started] = await watches(page);
    await shell.emit(page, 'serial-gps-disconnected', null);
    await shell.emit(page, 'serial-gps-disconnected', null);
    await waitFor(async () => !(await serial(page)).active && (await serial(page)).watchId !== null, 'geolocation back');
    assert.equal((await watches(page))[0], started + 1, 'one new watch for two disconnects');
    await context.close();
  });

  test('a connect that fails keeps no subscription and leaves geolocation running', testLimit, async () => {
    const { page, shell, context } = await openApp({
      shell: {
        list_serial_ports: [],
        is_serial_gps_active: false,
        connect_serial_gps: () => {
          throw 'Failed to open COM7: No such file or directory';
        },
      },
    });
    const failed = async () => (await serial(page)).status.text.startsWith('Failed to open COM7');
    await waitFor(failed, 'the failure text');
    // The page tries the saved port once more 500 ms after it set the receiver up. A timer
    // of the same length started now runs after that retry has begun ("Connecting…"), and
    // the retry ends on the same failure: the state read after it is the settled one.
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 500)));
    await waitFor(failed, 'the retry\'s failure text');
    assert.equal((await serial(page)).status.tone, 'err');
    assert.equal(await shell.listenerCount(page, 'serial-gps-position'), 0);
    assert.notEqual((await serial(page)).watchId, null);
    await context.close();
  });
});

// A serial port that streams `text` in chunks of 61 characters, cut mid-line.
function fakeSerial(text) {
  const chunks = [];
  for (let i = 0; i < text.length; i += 61) chunks.push(new TextEncoder().encode(text.slice(i, i + 61)));
  window.__portClosed = false;
  const port = {
    readable: null,
    async open({ baudRate }) {
      window.__baud = baudRate;
      let i = 0;
      this.readable = new ReadableStream({
        pull(controller) {
          if (i < chunks.length) controller.enqueue(chunks[i++]);
          else controller.close();
        },
      });
    },
    async close() {
      window.__portClosed = true;
    },
  };
  Object.defineProperty(navigator, 'serial', { value: { requestPort: async () => port }, configurable: true });
}

describe('serial receiver read by the page', { ...suiteLimit, skip: skip || (!existsSync(CAPTURE) && `no capture at ${CAPTURE}`) }, () => {
  test('a capture streamed in chunks feeds the intake; the end of the stream brings geolocation back', testLimit, async () => {
    const text = readFileSync(CAPTURE, 'latin1');
    const { page, context } = await openApp({ port: null, init: fakeSerial, initArg: text });
    await waitFor(async () => (await serial(page)).watchId !== null, 'the watch at load');
    await page.evaluate(async () => {
      // The intake would drop fixes a few ms apart; every fix it is handed is counted here.
      const { state } = await import('/apps/quorvanel/webapp/state.js');
      const { hooks } = await import('/apps/quorvanel/webapp/hooks.js');
      window.__fixes = [];
      hooks.recordLocationSample = (sample) => window.__fixes.push([sample.lat, sample.lon]);
      const original = Date.now;
      let t = original();
      Date.now = () => (t += 1000);
      window.__restoreNow = () => (Date.now = original);
      window.__state = state;
      window._serialGpsConnect();
    });
    await waitFor(() => page.evaluate(() => window.__portClosed), 'the end of the stream');
    const result = await page.evaluate(() => {
      window.__restoreNow();
      const s = window.__state;
      // Browser positions resume after the stream: only the receiver's fixes count here.
      const fixes = window.__fixes.filter(([lat]) => lat < 42);
      return { baud: window.__baud, count: s.serialGps.nmeaCount, fixes: fixes.length, at: fixes.at(-1), watch: s.gpsWatchId, active: s.serialGps.active };
    });
    assert.equal(result.baud, 9600);
    assert.equal(result.count, 244, 'every sentence counted');
    assert.equal(result.fixes, 122, 'every fix of the capture reached the intake');
    assert.ok(Math.abs(result.at[0] - 41.575030061) < 1e-9 && Math.abs(result.at[1] + 93.750597789) < 1e-9, 'the last fix of the capture');
    assert.equal(result.active, false);
    assert.notEqual(result.watch, null, 'geolocation runs again');
    await context.close();
  });
});
