// The driver app's route line, rerouting, directions and voice in Chromium, against the
// real local backend with a seeded Monaco route whose loop was made by our own engine.
// Positions come from Chromium's geolocation override (heading and speed included);
// the page clock is faked so cool-downs pass without waiting for them.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { launchBrowser, DESKTOP_DIST } from './browser/harness.js';
import { startOutsideServices, buildMonacoGraph, mountRoutingService } from './fakes/outside-services.js';
import { routeOverGraph, routingShellCommands, qvInvokePath } from './fakes/routing-service.js';
import { teamSessionCommands } from './fakes/fake-shell.js';

const HARNESS = new URL('../backend/harness.js', import.meta.url);
const APP = path.join(DESKTOP_DIST, 'apps/quorvanel/webapp/app.js');
const skip = !existsSync(HARNESS)
  ? 'the local backend harness is not built yet'
  : !existsSync(qvInvokePath())
    ? 'build/qv-invoke is not built'
    : !existsSync(APP)
      ? 'the driver app is not there yet'
      : false;

const ROUTE = 5;
const FILE_TIMEOUT_MS = 8 * 60 * 1000;
const TEST_TIMEOUT_MS = 120 * 1000;
const WAIT_MS = 20000;

// Home by the casino, then three stops in configured order.
const HOME = { lat: 43.7384, lon: 7.4246, address: 'Casino, Avenue de la Costa, Monaco' };
const STOPS = [
  { lat: 43.7311, lon: 7.4197, address: '12 Avenue Albert II, Monaco' },
  { lat: 43.7335, lon: 7.4165, address: 'Rue du Gabian, Monaco' },
  { lat: 43.7365, lon: 7.4215, address: 'Boulevard Charles III, Monaco' },
];

let backend;
let browser;
let services;
let routing;
let graph;
let loop;
let session;

before(async () => {
  if (skip) return;
  graph = await buildMonacoGraph({ routeNumber: ROUTE });
  services = await startOutsideServices();
  routing = mountRoutingService(services, graph);
  process.env.QUORVANEL_SETTING_OSRM_ROUTE_URL = services.url;
  const { startBackend, signIn } = await import(HARNESS);
  backend = await startBackend();
  await backend.createTeam('harbour', 'tide table 7');
  const signed = await signIn(backend, 'harbour', 'tide table 7');
  session = { team: signed.team, token: signed.token };
  loop = await routeOverGraph(graph, [HOME, ...STOPS, HOME].map((p) => [p.lon, p.lat]));
  const rows = [HOME, ...STOPS].map((p, i) => ({
    route_number: ROUTE,
    address: p.address,
    lat: p.lat,
    lon: p.lon,
    sort_order: i,
    is_home: i === 0,
  }));
  let { error } = await signed.client.from('map_published_waypoints').insert(rows);
  assert.equal(error, null);
  ({ error } = await signed.client.from('map_routes').insert({ route_number: ROUTE, name: 'Harbour loop', osrm_response: loop }));
  assert.equal(error, null);
  browser = await launchBrowser();
}, { timeout: FILE_TIMEOUT_MS });

after(async () => {
  await browser?.close();
  await backend?.stop();
  await services?.stop();
  await graph?.close();
});

const latLonOf = (c) => ({ lat: c[1], lon: c[0] });

// A point `metres` to the side of the loop's point `index` on leg `legIdx`.
function legPoint(legIdx, fraction = 0.3) {
  const coords = loop.legs[legIdx].steps.flatMap((s) => s.geometry.coordinates);
  return latLonOf(coords[Math.floor(fraction * (coords.length - 1))]);
}
const offset = ({ lat, lon }, north, east) => ({
  lat: lat + north / 111195,
  lon: lon + east / (111195 * Math.cos((lat * Math.PI) / 180)),
});

async function openDriverApp({ shell = null, speech = false } = {}) {
  const table = shell ? { ...teamSessionCommands().commands, ...shell } : undefined;
  const opened = await browser.newPage({
    shell: table,
    geolocation: { latitude: HOME.lat, longitude: HOME.lon, accuracy: 5 },
  });
  const { page, context } = opened;
  await context.addInitScript(({ team, token }) => {
    localStorage.setItem('quorvanel_team_session', JSON.stringify({ teamId: team.id, teamName: team.name, loginName: team.login_name }));
    localStorage.setItem('quorvanel_device_token', token);
    localStorage.setItem('quorvanel_voice', '1');
  }, session);
  if (speech) {
    await context.addInitScript(() => {
      window.__spoken = [];
      const voices = [{ name: 'Samantha', lang: 'en-US', localService: true }];
      const synth = {
        speak: (u) => window.__spoken.push(u.text),
        cancel: () => {},
        getVoices: () => voices,
        addEventListener: () => {},
      };
      Object.defineProperty(window, 'speechSynthesis', { value: synth, configurable: true });
      window.SpeechSynthesisUtterance = class {
        constructor(text) {
          this.text = text;
        }
      };
    });
  }
  await page.clock.install();
  const cdp = await context.newCDPSession(page);
  await page.goto(`${backend.url}/apps/quorvanel/webapp/index.html?route=${ROUTE}`);
  await waitState(page, (s) => s.waypoints.length === 4 && s.routeData !== null);
  return { ...opened, cdp };
}

// Reads the page state through the page's own module instance.
function readState(page, fn, arg) {
  return page.evaluate(
    async ([source, a]) => {
      const { state } = await import('/apps/quorvanel/webapp/state.js');
      return new Function('s', 'a', `return (${source})(s, a);`)(state, a);
    },
    [fn.toString(), arg],
  );
}

async function waitState(page, fn, arg, what = fn.toString()) {
  const end = Date.now() + WAIT_MS;
  for (;;) {
    if (await readState(page, fn, arg)) return;
    if (Date.now() > end) throw new Error(`page state never became: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function waitFor(check, what) {
  const end = Date.now() + WAIT_MS;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// One accepted fix: sets the override, waits until the page took it, then moves the
// page clock past the one-per-second filter.
async function fix(app, { lat, lon }, { heading = null, speed = 8, accuracy = 5 } = {}) {
  const before = await readState(app.page, (s) => s.lastGpsTime);
  const override = { latitude: lat, longitude: lon, accuracy };
  if (heading !== null) override.heading = heading;
  if (speed !== null) override.speed = speed;
  await app.cdp.send('Emulation.setGeolocationOverride', override);
  await waitState(app.page, (s, b) => s.lastGpsTime !== b, before, `a fix at ${lat},${lon}`);
  await app.page.clock.fastForward(1100);
}

const text = (page, id) => page.locator(`#${id}`).textContent();
const startRoute = (page) => page.evaluate(() => window.startRoute());
const sourceCoords = (page, id) =>
  page.evaluate(async (sourceId) => {
    const { state } = await import('/apps/quorvanel/webapp/state.js');
    return state.map?.getSource(sourceId)?._data?.geometry?.coordinates ?? null;
  }, id);

describe('driver app route line', { skip, timeout: FILE_TIMEOUT_MS }, () => {
  test('in configured order the stored loop serves: no request, the bar names the turn and the stop', { timeout: TEST_TIMEOUT_MS }, async () => {
    const app = await openDriverApp({ speech: true });
    const { page } = app;
    const requestsBefore = routing.requests.length;
    await fix(app, HOME, { heading: 200, speed: 0 });
    await startRoute(page);
    await waitState(page, (s) => s.routeStarted);
    for (const f of [0.1, 0.3, 0.5]) await fix(app, legPoint(0, f), { speed: 8 });
    assert.equal(routing.requests.length, requestsBefore, 'the stored loop needs no request');
    assert.match(await text(page, 'directions-text'), /^In [\d.]+ (ft|mi), \S/);
    assert.match(await text(page, 'directions-nextstop'), /^Next: 12 Avenue Albert II • /);
    assert.match(await text(page, 'route-info'), / mi • ~\d+ min remaining$/);
    const current = await sourceCoords(page, 'route-current');
    const truck = legPoint(0, 0.5);
    assert.ok(Math.abs(current[0][1] - truck.lat) < 2e-4 && Math.abs(current[0][0] - truck.lon) < 2e-4, 'the solid line starts at the truck');
    const legEnd = loop.legs[0].steps.at(-1).geometry.coordinates.at(-1);
    assert.deepEqual(current.at(-1), legEnd, 'and ends at the next stop');
    assert.ok((await sourceCoords(page, 'route-remainder')).length > 2, 'the rest of the loop is dashed');
    assert.deepEqual(app.pageErrors, []);
    await app.context.close();
  });

  test('81 m off the line: one request from the truck with its heading, the next only after 10 s', { timeout: TEST_TIMEOUT_MS }, async () => {
    const app = await openDriverApp();
    const { page } = app;
    await fix(app, legPoint(0, 0.2), { heading: 90 });
    await startRoute(page);
    await fix(app, legPoint(0, 0.25), { heading: 90 });
    const start = routing.requests.length;
    // Far enough from the line (and from every other part of the loop).
    const off = offset(legPoint(0, 0.3), 0, 0);
    const awayPoint = { lat: off.lat + 0.002, lon: off.lon + 0.004 };
    await fix(app, awayPoint, { heading: 87 });
    await routing.waitForRequests(start + 1);
    const asked = routing.requests[start];
    assert.ok(Math.abs(asked.coords[0][1] - awayPoint.lat) < 1e-5, 'asked from the truck');
    assert.equal(asked.bearings, '87,30;;;;');
    assert.equal(asked.coords.length, 5, 'the truck, the target, the open stops and home');
    await fix(app, offset(awayPoint, 0, 30), { heading: 87 });
    assert.equal(routing.requests.length, start + 1, 'no second reroute within 10 s');
    await page.clock.fastForward(9000);
    await fix(app, offset(awayPoint, 0, 60), { heading: 87 });
    await routing.waitForRequests(start + 2);
    await app.context.close();
  });
});
