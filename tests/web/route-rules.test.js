import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, testLimit } from '../support/limits.js';
import {
  buildRouteRequestUrl,
  isUsableRouteReply,
  routeFromLocalReply,
  routeSummary,
  createOffRouteClock,
  evaluateOffRoute,
  cacheEnvelope,
  readCacheEnvelope,
} from '../../desktop-dist/apps/quorvanel/webapp/route-rules.js';
import { LAT0, LON0, latLonAt } from './support/metres.js';

fileLimit(import.meta);
const T = testLimit;
const at = (east, north) => {
  const [lat, lon] = latLonAt(east, north);
  return { lat, lon };
};
const QUERY = 'overview=full&geometries=geojson&steps=true&annotations=true&continue_straight=true';

test('the online request: coordinates, query and the first bearing', T, () => {
  const truck = { lat: 43.7384, lon: 7.4246 };
  const stops = [{ lat: 43.7311, lon: 7.4197 }, { lat: '43.74', lon: '7.43' }, { lat: 43.735, lon: 7.421 }];
  const url = buildRouteRequestUrl('http://osrm.test/', [truck, ...stops], { heading: 87.2 });
  assert.equal(
    url,
    `http://osrm.test/route/v1/driving/7.424600,43.738400;7.419700,43.731100;7.430000,43.740000;7.421000,43.735000?${QUERY}&bearings=87%2C30%3B%3B%3B`,
  );
  const cases = [
    [null, null],
    [NaN, null],
    [359.6, '0%2C30%3B'],
    [-10, '350%2C30%3B'],
    [0, '0%2C30%3B'],
  ];
  for (const [heading, bearings] of cases) {
    const u = new URL(buildRouteRequestUrl('http://osrm.test', [truck, stops[0]], { heading }));
    assert.equal(u.search.split('&bearings=')[1] ?? null, bearings, String(heading));
  }
  // A point that is not a pair of finite numbers makes no request.
  for (const bad of [{ lat: NaN, lon: 7 }, { lat: 43, lon: Infinity }, { lat: null, lon: 7 }, { lat: 'x', lon: 7 }, {}, null]) {
    assert.equal(buildRouteRequestUrl('http://osrm.test', [truck, bad], { heading: 10 }), null, JSON.stringify(bad));
  }
  assert.equal(buildRouteRequestUrl('http://osrm.test', [truck]), null);
});

test('usable replies and local replies', T, () => {
  const line = { type: 'LineString', coordinates: [[7.42, 43.73], [7.43, 43.74]] };
  assert.equal(isUsableRouteReply({ code: 'Ok', routes: [{}] }), true);
  for (const r of [{ code: 'NoRoute' }, { code: 'Ok', routes: [] }, { code: 'Ok' }, null, 'text']) assert.equal(isUsableRouteReply(r), false);

  const route = { distance: 5, duration: 6, geometry: line, legs: [{ steps: [] }] };
  assert.equal(routeFromLocalReply({ geometry: line, distance_m: 1, duration_s: 2, legs: [], route }), route);
  assert.deepEqual(routeFromLocalReply({ geometry: line, distance_m: 1500, duration_s: 120 }), {
    distance: 1500,
    duration: 120,
    geometry: line,
  });
  assert.deepEqual(routeFromLocalReply({ geometry: line, distance_m: 1, duration_s: 2, legs: [{ steps: [] }] }).legs, [{ steps: [] }]);
  const onePoint = { type: 'LineString', coordinates: [[7.42, 43.73]] };
  assert.equal(routeFromLocalReply({ geometry: onePoint, distance_m: 0, duration_s: 0 }), null);
  assert.equal(routeFromLocalReply({ route: { geometry: onePoint } }), null);
  assert.equal(routeFromLocalReply(null), null);
});

test('summary texts', T, () => {
  const cases = [
    ['no-records', {}, 'Add waypoints to create a route', false],
    ['one-record', {}, '1 waypoint - add more to create route', false],
    ['whole-loop', { distance: 12345, duration: 1530 }, '7.7 mi • ~26 min', true],
    ['driving', { distance: 1609.34, duration: 29 }, '1.0 mi • ~0 min remaining', true],
    ['detour-kept', { distance: 800, duration: 95 }, 'Rerouted — 0.5 mi • ~2 min', true],
    ['detour-taken', { distance: 800, label: 'Rue Grimaldi' }, 'Rerouted — 0.5 mi to Rue Grimaldi', true],
    ['detour-taken', { distance: 800, label: '' }, 'Rerouted — 0.5 mi to next stop', true],
    ['straight-line', { distance: 250, label: '12 Quai' }, 'Offline — 0.2 mi to 12 Quai (straight line)', true],
    ['no-route', {}, 'Could not calculate route', false],
  ];
  for (const [kind, values, text, hasRoute] of cases) assert.deepEqual(routeSummary(kind, values), { text, hasRoute }, kind);
});

// A line running north-north-east (10 degrees), 1 km long.
const LINE = {
  geometry: {
    coordinates: [at(0, 0), at(173.6, 984.8)].map((p) => [p.lon, p.lat]),
  },
};
const S10 = Math.sin((10 * Math.PI) / 180);
const C10 = Math.cos((10 * Math.PI) / 180);
// A fix `along` metres up the line and `aside` metres to its right.
const fixAt = (along, aside, extra = {}) => ({
  route: LINE,
  ...at(along * S10 + aside * C10, along * C10 - aside * S10),
  heading: 10,
  speed: 8,
  detourActive: false,
  ...extra,
});

test('off route: one reroute, the next only after the cool-down', T, () => {
  const clock = createOffRouteClock();
  let now = 100000;
  // The first position on the line refreshes at once (all clocks start at 0), which
  // also restarts the off-route cool-down.
  assert.deepEqual(evaluateOffRoute(clock, { now, ...fixAt(500, 0) }), { action: 'update' });
  const off = (t, extra) => evaluateOffRoute(clock, { now: t, ...fixAt(500, 81, extra) });
  assert.equal(off(now + 9000).action, 'none');
  now += 10001;
  const first = off(now);
  assert.equal(first.action, 'reroute');
  assert.equal(first.reason, 'off-route');
  assert.equal(first.log, 'Off route by 81m - re-routing from current position');
  assert.equal(off(now + 5000).action, 'none');
  assert.equal(off(now + 10000).action, 'none', 'exactly the cool-down is not more than it');
  const again = off(now + 10001, { detourActive: true });
  assert.equal(again.action, 'reroute');
  assert.match(again.log, /^Off local reroute by 81m/);
  // A reroute restarts the refresh interval: back on the line nothing happens for 30 s.
  assert.equal(evaluateOffRoute(clock, { now: now + 20000, ...fixAt(520, 0) }).action, 'none');
  assert.equal(evaluateOffRoute(clock, { now: now + 40002, ...fixAt(520, 0) }).action, 'update');
});

test('wrong way: the fifth fix against the line, never when slow, reset when far', T, () => {
  const run = (fixes) => {
    const clock = createOffRouteClock();
    clock.lastRefreshMs = clock.lastRerouteMs = 1e9; // keep refreshes out of the way
    return fixes.map((f, i) => evaluateOffRoute(clock, { now: 1e9 + 1000 * (i + 1), ...fixAt(500, 20, f) }));
  };
  const against = { heading: 200, speed: 5 };
  const results = run([against, against, against, against, against, against]);
  assert.deepEqual(results.slice(0, 4).map((r) => r.action), ['none', 'none', 'none', 'none']);
  assert.equal(results[4].action, 'reroute');
  assert.equal(results[4].reason, 'wrong-way');
  assert.equal(results[4].heading, 200);
  assert.equal(results[4].log, 'Wrong-way detected (delta=170 deg) - rerouting from heading 200');
  assert.equal(results[5].action, 'none', 'a sixth within 30 s');

  assert.ok(run(Array(8).fill({ heading: 200, speed: 1.4 })).every((r) => r.action === 'none'), 'slow');
  assert.ok(run(Array(8).fill({ heading: 200, speed: null })).every((r) => r.action === 'none'), 'no speed');
  const clock = createOffRouteClock();
  clock.lastRefreshMs = clock.lastRerouteMs = 1e9;
  const fixes = [20, 20, 20, 20, 70, 20, 20, 20, 20, 20];
  const reset = fixes.map((aside, i) => evaluateOffRoute(clock, { now: 1e9 + 1000 * (i + 1), ...fixAt(500, aside, against) }));
  assert.ok(reset.slice(0, 9).every((r) => r.action !== 'reroute'), 'one fix at 70 m resets the count');
  assert.equal(reset[9].action, 'reroute');
});

test('no line: a route update at most every 10 s', T, () => {
  const clock = createOffRouteClock();
  const noLine = { route: null, lat: LAT0, lon: LON0, heading: null, speed: 0 };
  assert.equal(evaluateOffRoute(clock, { now: 50000, ...noLine }).action, 'update');
  assert.equal(evaluateOffRoute(clock, { now: 59000, ...noLine }).action, 'none');
  assert.equal(evaluateOffRoute(clock, { now: 60001, ...noLine, route: { geometry: { coordinates: [] } } }).action, 'update');
});

test('the session cache belongs to its route', T, () => {
  const route = { legs: [], geometry: { coordinates: [[1, 2]] } };
  const text = cacheEnvelope(7, route);
  const cases = [
    [text, 7, route],
    [text, '7', route],
    [text, 8, null],
    [JSON.stringify(route), 7, null], // a value without its route
    ['{not json', 7, null],
    [null, 7, null],
    [JSON.stringify({ routeNumber: 7, route: null }), 7, null],
  ];
  for (const [stored, number, expected] of cases) assert.deepEqual(readCacheEnvelope(stored, number), expected);
});
