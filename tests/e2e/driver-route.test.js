// The driver app's route line, rerouting, directions and voice in Chromium, against the
// real local backend with a seeded Monaco route whose loop was made by our own engine.
// Positions come from Chromium's geolocation override (heading and speed included);
// the page clock is faked so cool-downs pass without waiting for them.
import { test, before, after, describe } from 'node:test';
import { fileLimit, hookLimit, testLimit } from '../support/limits.js';
import assert from 'node:assert/strict';
import { MONACO_HOME, MONACO_STOPS, routingShellCommands, seedRoute } from '../../tools/outside-services/routing-service.js';
import { offsetPoint as offset } from './drives/real-drive.js';
import {
  BLANK_STYLE, DRIVER_APP, driverWorld, fix as fixAt, openDriverContext, readState, seedPlainRoute, skipReason, startRun, vendorFromCheckout, waitFor, waitState,
} from './driver/support.js';
import { _pointAtDistAlong, getDistanceMeters, snapToRoute } from '../../desktop-dist/apps/quorvanel/webapp/route-geometry.js';
import { formatManeuver } from '../../desktop-dist/apps/quorvanel/webapp/directions-rules.js';

const skip = skipReason({ routing: true, page: DRIVER_APP });

fileLimit(import.meta, 15 * 60 * 1000); // eight drives of a page, each a minute or so when busy

const ROUTE = 5;

const HOME = MONACO_HOME;
const STOPS = MONACO_STOPS;

const world = driverWorld();
let backend;
let browser;
let routing;
let graph;
let loop;
let session;

before(async () => {
  if (skip) return;
  ({ backend, browser, routing, graph } = await world.start({ monacoGraph: ROUTE, teams: [['harbour', 'tide table 7']] }));
  const [team] = world.teams;
  session = team.session;
  loop = await seedRoute(team.client, graph, { routeNumber: ROUTE });
}, hookLimit);

after(() => world.stop(), hookLimit);

const legCoords = (legIdx) => loop.legs[legIdx].steps.flatMap((s) => s.geometry.coordinates);

// The point `metres` along leg `legIdx` of the stored loop.
function legPoint(legIdx, metres) {
  const p = _pointAtDistAlong(legCoords(legIdx), metres);
  return { lat: p.lat, lon: p.lon };
}

// A point near `metres` along leg 0 whose distance from the whole loop is `aside`
// metres (within a metre), searched on both sides of the line.
function pointBeside(metres, aside) {
  const all = loop.geometry.coordinates;
  for (let along = metres; along < metres + 400; along += 10) {
    const a = legPoint(0, along);
    const b = legPoint(0, along + 5);
    const north = b.lat - a.lat;
    const east = (b.lon - a.lon) * Math.cos((a.lat * Math.PI) / 180);
    const norm = Math.hypot(north, east);
    for (const side of [1, -1]) {
      for (let d = aside - 5; d <= aside + 40; d += 0.5) {
        const p = offset(a, (side * -east * d) / norm, (side * north * d) / norm);
        const off = snapToRoute(p.lat, p.lon, all).distFromRoute;
        if (off > aside && off < aside + 1) return p;
      }
    }
  }
  throw new Error(`no point ${aside} m beside the loop`);
}

async function openDriverApp({ shell = null, speech = false } = {}) {
  const opened = await openDriverContext(browser, {
    session,
    at: HOME,
    shell,
    storage: { quorvanel_voice: '1' },
    init: speech ? [speechRecorder] : [],
  });
  const { page } = opened;
  await page.goto(`${backend.url}/apps/quorvanel/webapp/index.html?route=${ROUTE}`);
  await waitState(page, (s) => s.waypoints.length === 4 && s.routeData !== null);
  // These drives pass within the stops' arrival radii; arrival and its popups are not
  // what they test, so the target stays where each test puts it.
  await page.evaluate(async () => {
    const { hooks } = await import('/apps/quorvanel/webapp/hooks.js');
    hooks.checkArrival = () => {};
  });
  // The browser's own starting position may have been taken just now: the first fix a
  // test gives then falls within the one-per-second filter and is never repeated.
  await page.clock.fastForward(1100);
  return opened;
}

// Keeps what the page speaks in window.__spoken, through a voice of its own.
function speechRecorder() {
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
}

// One accepted fix; a moving truck unless the test says otherwise.
const fix = (app, at, options) => fixAt(app, at, { speed: 8, ...options });

// A point at least `minM` from the line the page now drives by, near `base`.
async function awayFromRoute(page, base, minM = 120) {
  const coords = await readState(page, (s) => s.routeData?.geometry?.coordinates ?? []);
  for (let d = 150; d <= 600; d += 50) {
    for (const [n, e] of [[1, 0], [0, 1], [-1, 0], [0, -1], [1, 1], [-1, -1], [1, -1], [-1, 1]]) {
      const p = offset(base, n * d, e * d);
      if (coords.length < 2 || snapToRoute(p.lat, p.lon, coords).distFromRoute >= minM) return p;
    }
  }
  throw new Error('no point away from the route');
}

const text = (page, id) => page.locator(`#${id}`).textContent();

// The fonts Chromium draws `icon` with when it stands in the directions bar beside the
// icon, at the icon's size (read over the DevTools protocol: family and glyph count of
// each). The probe is an element of the test's own: the page rewrites the icon itself on
// every fix and tick, and a text not laid out yet reports no fonts, so the read is
// repeated until it reports some.
async function iconFonts(app, icon) {
  await app.page.evaluate((t) => {
    const shown = document.getElementById('directions-icon');
    let probe = document.getElementById('icon-font-probe');
    if (!probe) {
      probe = document.createElement('span');
      probe.id = 'icon-font-probe';
      probe.style.fontSize = getComputedStyle(shown).fontSize;
      shown.after(probe);
    }
    probe.textContent = t;
    probe.getBoundingClientRect();
  }, icon);
  await app.cdp.send('DOM.enable');
  await app.cdp.send('CSS.enable');
  return waitFor(async () => {
    const { root } = await app.cdp.send('DOM.getDocument', { depth: 0 });
    const { nodeId } = await app.cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: '#icon-font-probe' });
    if (!nodeId) return null;
    const { fonts } = await app.cdp.send('CSS.getPlatformFontsForNode', { nodeId });
    return fonts.length > 0 ? fonts : null;
  }, `the fonts of ${icon}`);
}
const sourceCoords = (page, id) =>
  page.evaluate(async (sourceId) => {
    const { state } = await import('/apps/quorvanel/webapp/state.js');
    const data = await state.map?.getSource(sourceId)?.getData();
    return data?.geometry?.coordinates ?? null;
  }, id);

// Eight page drives share the backend and the graph: more than one suite's usual limit.
describe('driver app route line', { skip, timeout: 14 * 60 * 1000 }, () => {
  test('in configured order the stored loop serves: no request, the bar names the turn and the stop and draws the stop icons', testLimit, async () => {
    const app = await openDriverApp({ speech: true });
    const { page } = app;
    const requestsBefore = routing.requests.length;
    await fix(app, HOME, { heading: 200, speed: 0 });
    await startRun(page);
    await waitState(page, (s) => s.routeStarted);
    for (const m of [40, 120, 200, 280]) await fix(app, legPoint(0, m), { speed: 8 });
    assert.equal(routing.requests.length, requestsBefore, 'the stored loop needs no request');
    assert.match(await text(page, 'directions-text'), /^In [\d.]+ (ft|mi), \S/);
    assert.match(await text(page, 'directions-nextstop'), /^Next: 12 Avenue Albert II • /);
    assert.match(await text(page, 'route-info'), / mi • ~\d+ min remaining$/);
    // The arrive and depart icons are colour emoji: the bar draws them from an emoji font,
    // not as the missing glyph's box.
    for (const type of ['arrive', 'depart']) {
      const { icon } = formatManeuver(type, '', 'Quai', '');
      const fonts = await iconFonts(app, icon);
      assert.ok(fonts.some((f) => /emoji/i.test(f.familyName) && f.glyphCount > 0), `${type} ${icon}: ${JSON.stringify(fonts)}`);
    }
    const current = await sourceCoords(page, 'route-current');
    const truck = legPoint(0, 280);
    // The forward snap prefers the earlier of two projections within 30 m, so the start
    // may trail the truck by up to that much just past a vertex.
    const lag = getDistanceMeters(current[0][1], current[0][0], truck.lat, truck.lon);
    assert.ok(lag < 31, `the solid line starts at the truck (${lag.toFixed(1)} m)`);
    const legEnd = loop.legs[0].steps.at(-1).geometry.coordinates.at(-1);
    assert.deepEqual(current.at(-1), legEnd, 'and ends at the next stop');
    assert.ok((await sourceCoords(page, 'route-remainder')).length > 2, 'the rest of the loop is dashed');
    assert.deepEqual(app.pageErrors, []);
    await app.context.close();
  });

  test('81 m off the line: one request from the truck with its heading, the next only after 10 s', testLimit, async () => {
    const app = await openDriverApp();
    const { page } = app;
    await fix(app, legPoint(0, 40), { heading: 90 });
    await startRun(page);
    // The first fix after GO refreshes, which also restarts the off-route cool-down.
    await fix(app, legPoint(0, 80), { heading: 90 });
    await page.clock.fastForward(10000);
    const start = routing.requests.length;
    // The service finds no route, so the truck stays off the stored line.
    routing.mode.noRoute = true;
    try {
      // From here the page's clock moves only as the test moves it, so the seconds of the
      // cool-down are the test's, however long its waits take on a busy machine.
      await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
      const near = pointBeside(200, 79);
      await fix(app, near, { heading: 87 });
      assert.equal(routing.requests.length, start, '79 m off is still on the line');
      const off = pointBeside(200, 81);
      await fix(app, off, { heading: 87 });
      await routing.waitForRequests(start + 1);
      const asked = routing.requests[start];
      assert.ok(Math.abs(asked.coords[0][1] - off.lat) < 1e-5 && Math.abs(asked.coords[0][0] - off.lon) < 1e-5, 'asked from the truck');
      assert.equal(asked.bearings, '87,30;;;;');
      assert.equal(asked.coords.length, 5, 'the truck, the target, the open stops and home');
      await waitFor(async () => (await text(page, 'route-info')) === 'Could not calculate route', 'the no-route text');
      assert.equal(await page.locator('#route-info.has-route').count(), 0);
      await page.clock.fastForward(4000);
      await fix(app, off, { heading: 87 });
      assert.equal(routing.requests.length, start + 1, 'no second reroute within 10 s');
      await page.clock.fastForward(5000);
      await fix(app, off, { heading: 87 });
      await routing.waitForRequests(start + 2);
    } finally {
      routing.mode.noRoute = false;
    }
    await app.context.close();
  });

  test('wrong way: the fifth fix against the line at 5 m/s asks with that heading, never at 1.4 m/s', testLimit, async () => {
    const app = await openDriverApp();
    const { page } = app;
    const spot = legPoint(0, 150);
    const ahead = legPoint(0, 160);
    const lineDir = (Math.atan2((ahead.lon - spot.lon) * Math.cos((spot.lat * Math.PI) / 180), ahead.lat - spot.lat) * 180) / Math.PI;
    const against = Math.round((lineDir + 180 + 360) % 360);
    await fix(app, spot, { heading: against, speed: 0 });
    await startRun(page);
    await fix(app, spot, { heading: against, speed: 0 });
    const start = routing.requests.length;
    for (let i = 0; i < 8; i++) await fix(app, spot, { heading: against, speed: 1.4 });
    assert.equal(routing.requests.length, start, 'a slow truck is never the wrong way');
    for (let i = 0; i < 4; i++) await fix(app, spot, { heading: against, speed: 5 });
    assert.equal(routing.requests.length, start, 'four fixes are not enough');
    await fix(app, spot, { heading: against, speed: 5 });
    await routing.waitForRequests(start + 1);
    assert.equal(routing.requests[start].bearings, `${against},30;;;;`, 'the stored loop is not reused: asked with the heading');
    await waitFor(async () => routing.requests[start].answered, 'the reply');
    await waitState(page, (s) => s.routeData._liveTargetId !== undefined, undefined, 'the new route from the truck');
    await app.context.close();
  });

  test('off the planned order after a jump: the route runs through target, open stops and home; leg 0 is drawn and spoken', testLimit, async () => {
    const app = await openDriverApp({ speech: true });
    const { page } = app;
    await fix(app, legPoint(0, 40), { heading: 0, speed: 0 });
    await startRun(page);
    await fix(app, legPoint(0, 60), { speed: 5 });
    const start = routing.requests.length;
    await page.locator('.waypoint-item[data-index="2"]').click();
    await page.locator('#jump-confirm .jump-yes').click();
    await routing.waitForRequests(start + 1);
    const asked = routing.requests[start];
    const near = (c, p) => Math.abs(c[1] - p.lat) < 1e-5 && Math.abs(c[0] - p.lon) < 1e-5;
    assert.ok(near(asked.coords[1], STOPS[2]), 'the jumped-to stop first');
    assert.ok(near(asked.coords[2], STOPS[0]) && near(asked.coords[3], STOPS[1]) && near(asked.coords[4], HOME), 'then the open stops and home');
    await waitState(page, (s) => s.routeData._liveRemainingCount === 4 && s.routeData.legs.length === 4);
    // A trimmed reply of as many legs as the loop: its leg 0 leads from the truck.
    await fix(app, legPoint(0, 70), { speed: 5 });
    const current = await sourceCoords(page, 'route-current');
    const reply = await readState(page, (s) => s.routeData.legs[0].steps.at(-1).maneuver.location);
    assert.ok(getDistanceMeters(current.at(-1)[1], current.at(-1)[0], reply[1], reply[0]) < 1, 'the solid line ends at the jumped-to stop');
    assert.match(await text(page, 'directions-nextstop'), /^Next: Boulevard Charles III • /);
    const spoken = await page.evaluate(() => window.__spoken);
    const shown = (await text(page, 'directions-text')).replace(/^In [^,]+, /, '');
    assert.ok(spoken.length > 0 && spoken.at(-1).endsWith(shown), `spoke "${spoken.at(-1)}" for "${shown}"`);
    await app.context.close();
  });

  test('the service refusing: the cut line within 200 m, the straight line at 250 m, retried 10 s later', testLimit, async () => {
    const app = await openDriverApp();
    const { page } = app;
    await fix(app, legPoint(0, 40), { heading: 0, speed: 0 });
    await startRun(page);
    await fix(app, legPoint(0, 60), { speed: 5 });
    routing.mode.refuse = true;
    try {
      // Off the planned order, so no stored response fits: the fallback draws.
      const start = routing.requests.length;
      await page.locator('.waypoint-item[data-index="2"]').click();
      await page.locator('#jump-confirm .jump-yes').click();
      await routing.waitForRequests(start + 1);
      await waitFor(async () => ((await sourceCoords(page, 'offline-current')) ?? []).length >= 2, 'the cut line');
      assert.deepEqual(await sourceCoords(page, 'route-current'), []);
      const cut = await sourceCoords(page, 'offline-current');
      assert.ok(cut.length > 2, 'cut from the cached loop, not a straight line');

      await page.clock.fastForward(10000);
      await fix(app, pointBeside(300, 150), { speed: 5 });
      await routing.waitForRequests(start + 2);
      await waitFor(async () => routing.requests[start + 1].answered, 'the refused request');
      await waitFor(async () => ((await sourceCoords(page, 'offline-current')) ?? []).length > 2, 'the cut line at 150 m');
      assert.doesNotMatch(await text(page, 'route-info'), /straight line/);

      const far = pointBeside(300, 250);
      await fix(app, far, { speed: 5 });
      assert.equal(routing.requests.length, start + 2, 'no retry within 10 s');
      await page.clock.fastForward(9000);
      await fix(app, far, { speed: 5 });
      await routing.waitForRequests(start + 3);
      await waitFor(async () => /\(straight line\)$/.test(await text(page, 'route-info')), 'the straight-line text');
      assert.match(await text(page, 'route-info'), /^Offline — [\d.]+ mi to Boulevard Charles III \(straight line\)$/);
      assert.equal((await sourceCoords(page, 'offline-current')).length, 2);
    } finally {
      routing.mode.refuse = false;
    }
    await app.context.close();
  });

  test('a reply for an earlier target that lands late is dropped', testLimit, async () => {
    const app = await openDriverApp();
    const { page } = app;
    await fix(app, legPoint(0, 40), { heading: 0, speed: 0 });
    await startRun(page);
    await fix(app, legPoint(0, 60), { speed: 5 });
    const start = routing.requests.length;
    // The first reply is held until the second has been answered, so it lands late however
    // busy the machine is.
    routing.mode.delayMs = (entry) =>
      entry === routing.requests[start]
        ? waitFor(async () => routing.requests[start + 1]?.answered, 'the newer reply')
        : 0;
    // Gathered from here on, waited for once both replies are in: a busy machine's slow
    // clicks count against no bound of their own.
    const logs = [];
    page.on('console', (m) => logs.push(m.text()));
    try {
      await page.locator('.waypoint-item[data-index="2"]').click();
      await page.locator('#jump-confirm .jump-yes').click();
      await routing.waitForRequests(start + 1);
      await page.locator('.waypoint-item[data-index="1"]').click();
      await page.locator('#jump-confirm .jump-yes').click();
      await routing.waitForRequests(start + 2);
      await waitFor(async () => routing.requests[start].answered && routing.requests[start + 1].answered, 'both replies');
      await waitFor(async () => logs.some((t) => t.includes('earlier target dropped')), 'the late reply to be dropped');
      const target = await readState(page, (s) => [s.currentStopIndex, s.routeData._liveRemainingCount]);
      assert.deepEqual(target, [1, 4], 'the route of the newer target stays');
      const last = await readState(page, (s) => s.routeData.legs[0].steps.at(-1).maneuver.location);
      assert.ok(getDistanceMeters(last[1], last[0], STOPS[1].lat, STOPS[1].lon) < 150, 'leg 0 leads to the newer target');
    } finally {
      routing.mode.delayMs = 0;
    }
    await app.context.close();
  });

  test('in the desktop shell: a detour from the device graph, flat and one-point replies, a rejection then online', testLimit, async () => {
    const app = await openDriverApp({ shell: routingShellCommands(graph) });
    const { page } = app;
    await fix(app, legPoint(0, 40), { heading: 0, speed: 0 });
    await startRun(page);
    await fix(app, legPoint(0, 60), { speed: 5 });
    await page.clock.fastForward(10000);
    const start = routing.requests.length;

    const off = pointBeside(300, 150);
    await fix(app, off, { heading: 90, speed: 5 });
    await waitState(page, (s) => s._localRerouteActive, undefined, 'a local detour');
    assert.match(await text(page, 'route-info'), /^Rerouted — [\d.]+ mi to 12 Avenue Albert II$/);
    const asked = app.shell.calls.filter((c) => c.name === 'compute_local_route').at(-1).args;
    assert.equal(asked.fromBearingDeg, 90);
    assert.equal(asked.routeNumber, ROUTE);
    assert.equal(routing.requests.length, start, 'no online request');
    // Refreshes on the detour keep it.
    await page.clock.fastForward(30000);
    await fix(app, off, { heading: 90, speed: 5 });
    await waitFor(async () => /^Rerouted — [\d.]+ mi • ~\d+ min$/.test(await text(page, 'route-info')), 'the kept-detour text');

    // A flat reply with two points draws as a line.
    const far = await awayFromRoute(page, off);
    app.shell.commands.compute_local_route = () => ({ geometry: { type: 'LineString', coordinates: [[far.lon, far.lat], [STOPS[0].lon, STOPS[0].lat]] }, distance_m: 1200, duration_s: 200 });
    await page.clock.fastForward(10000);
    await fix(app, far, { speed: 5 });
    await waitFor(async () => ((await sourceCoords(page, 'route-current')) ?? []).length === 2, 'the flat detour');
    assert.match(await text(page, 'route-info'), /^Rerouted — 0\.7 mi to 12 Avenue Albert II$/);

    // One point: nothing changes.
    app.shell.commands.compute_local_route = () => ({ geometry: { type: 'LineString', coordinates: [[far.lon, far.lat]] }, distance_m: 0, duration_s: 0 });
    const farther = await awayFromRoute(page, far);
    const calls = app.shell.calls.length;
    await page.clock.fastForward(10000);
    await fix(app, farther, { speed: 5 });
    await waitFor(async () => app.shell.calls.slice(calls).some((c) => c.name === 'compute_local_route'), 'the one-point ask');
    assert.equal((await sourceCoords(page, 'route-current')).length, 2, 'the drawn line stays');
    assert.equal(routing.requests.length, start);

    // A rejection: logged, then the online service from the truck.
    app.shell.commands.compute_local_route = () => {
      throw 'No route found between the two points';
    };
    const logged = page.waitForEvent('console', { predicate: (m) => m.text().startsWith('Local reroute failed, falling back:') });
    await page.clock.fastForward(10000);
    await fix(app, await awayFromRoute(page, farther), { heading: 10, speed: 5 });
    await logged;
    await routing.waitForRequests(start + 1);
    assert.equal(routing.requests[start].bearings?.split(';')[0], '10,30');
    await waitState(page, (s) => !s._localRerouteActive && s.routeData._liveTargetId !== undefined, undefined, 'the online route');
    await app.context.close();
  });
});


describe("the driver map's first view", { skip, timeout: 6 * 60 * 1000 }, () => {
  test('a style that arrives after the route: the loop is drawn before GO', testLimit, async () => {
    const app = await openDriverContext(browser, { session, at: HOME });
    const { page, context } = app;
    await vendorFromCheckout(context);
    // The style answers only once the route has been drawn (a slow tile server).
    let release;
    const released = new Promise((resolve) => (release = resolve));
    await context.route('**/vendor/map-style-bright.json', async (route) => {
      await released;
      await route.fulfill({ json: BLANK_STYLE }).catch(() => {});
    });
    await page.goto(`${backend.url}/apps/quorvanel/webapp/index.html?route=${ROUTE}`, { waitUntil: 'domcontentloaded' });
    await waitState(page, (s) => s.waypoints.length === 4 && s.routeData !== null);
    assert.equal(await readState(page, (s) => s.mapLoaded), false, 'the route came before the map');
    release();
    await waitState(page, (s) => s.mapLoaded);
    const drawn = [...((await sourceCoords(page, 'route-current')) ?? []), ...((await sourceCoords(page, 'route-remainder')) ?? [])];
    assert.ok(drawn.length > 2, `the loop on the map (${drawn.length} points)`);
    assert.equal(await readState(page, (s) => s.routeStarted), false);
    await app.context.close();
  });

  // The position comes first: the follow view has framed it with its padding (most of
  // the view above the truck) when the whole loop's answer arrives. The fit that answer
  // makes is a jump to the loop with a 50 px margin all round, as on a map without the
  // follow view's padding.
  test('before GO with a position known, the whole loop is fitted with a 50 px margin alone, in one jump', testLimit, async () => {
    const routeNumber = 8;
    await seedPlainRoute(world.teams[0].client, routeNumber, [HOME, ...STOPS], 'Loop to fit');
    const app = await openDriverContext(browser, { session, at: HOME });
    const { page, context } = app;
    await vendorFromCheckout(context);
    let release;
    const released = new Promise((resolve) => (release = resolve));
    await context.route(`${world.services.url}/route/v1/**`, async (route) => {
      await released;
      await route.continue().catch(() => {});
    });
    await page.goto(`${backend.url}/apps/quorvanel/webapp/index.html?route=${routeNumber}`, { waitUntil: 'domcontentloaded' });
    await waitState(page, (s) => s.waypoints.length === 4 && s.userLatLng !== null && s.routeData === null);
    release();
    let seen;
    await waitFor(async () => {
      seen = await readState(page, (s) => {
        const coords = s.routeData?.geometry?.coordinates;
        if (!coords) return null;
        const map = s.map;
        const lons = coords.map((c) => c[0]);
        const lats = coords.map((c) => c[1]);
        const bbox = [[Math.min(...lons), Math.min(...lats)], [Math.max(...lons), Math.max(...lats)]];
        const centre = map.getCenter();
        const view = { zoom: map.getZoom(), lng: centre.lng, lat: centre.lat, moving: map.isMoving() };
        const kept = map.getPadding();
        map.setPadding({ top: 0, bottom: 0, left: 0, right: 0 });
        const fit = map.cameraForBounds(bbox, { padding: 50 });
        map.setPadding(kept);
        return { view, fit: { zoom: fit.zoom, lng: fit.center.lng, lat: fit.center.lat } };
      });
      return seen;
    }, 'the whole loop\'s answer');
    const { view, fit } = seen;
    assert.equal(view.moving, false, 'a jump, not a flight');
    assert.ok(Math.abs(view.zoom - fit.zoom) < 1e-6, `zoom ${view.zoom}, a 50 px fit is ${fit.zoom}`);
    assert.ok(Math.abs(view.lng - fit.lng) < 1e-7 && Math.abs(view.lat - fit.lat) < 1e-7, `centre ${view.lat},${view.lng}, the loop's ${fit.lat},${fit.lng}`);
    assert.equal(await readState(page, (s) => s.routeStarted), false);
    await app.context.close();
  });

  test('no route service, no device copy and no position: every stop is on screen', testLimit, async () => {
    const routeNumber = 6;
    await seedPlainRoute(world.teams[0].client, routeNumber, [HOME, ...STOPS], 'Unrouted loop');
    const app = await openDriverContext(browser, {
      session,
      at: HOME,
      init: [
        () => {
          navigator.geolocation.watchPosition = () => 0;
          navigator.geolocation.getCurrentPosition = () => {};
        },
      ],
    });
    const { page, context } = app;
    await vendorFromCheckout(context);
    await context.route(`${world.services.url}/**`, (route) => route.abort('connectionrefused'));
    await page.goto(`${backend.url}/apps/quorvanel/webapp/index.html?route=${routeNumber}`, { waitUntil: 'domcontentloaded' });
    await waitState(page, (s) => s.waypoints.length === 4 && s.waypointMarkers?.length === 4);
    const offScreen = () =>
      page.evaluate(async () => {
        const { state } = await import('/apps/quorvanel/webapp/state.js');
        const view = state.map.getContainer().getBoundingClientRect();
        return state.waypointMarkers.filter((marker) => {
          const box = marker.getElement().getBoundingClientRect();
          const x = box.left + box.width / 2;
          const y = box.top + box.height / 2;
          return !(x >= view.left && x <= view.right && y >= view.top && y <= view.bottom);
        }).length;
      });
    await waitFor(async () => (await offScreen()) === 0, async () => `stop markers off screen: ${await offScreen()}`);
    assert.equal(await readState(page, (s) => s.userLatLng), null, 'framed without a position');
    await app.context.close();
  });
});
