// The rules of the route editor's optimisation and of stop placement.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, suiteLimit, testLimit } from '../support/limits.js';
import {
  bestRouteFit,
  coordText,
  copyRouteName,
  formatDistance,
  isOptimisableStop,
  optimisableStops,
  placementPreviewPlan,
  placementProposal,
  placementTexts,
  proposalTexts,
  proposedOrder,
  readRouteDistance,
  readTripReply,
  requestStillFits,
  routeDistanceUrl,
  stopSetKey,
  tripUrl,
} from '../../desktop-dist/admin/optimise-rules.js';

fileLimit(import.meta);

const MILE = 1609.34;
const JULY = new Date(2026, 6, 15);
const stop = (id, lat, lon, extra = {}) => ({ id, label: id.toUpperCase(), address: `${id} street`, lat, lon, ...extra });
const byId = (list) => new Map(list.map((wp) => [wp.id, wp]));

describe('optimisation', suiteLimit, () => {
  test('which stops go to the trip service', testLimit, () => {
    const cases = [
      [stop('a', 43.73, 7.42), true],
      [stop('b', 43.73, 7.42, { is_inactive: true }), false],
      [stop('c', 43.73, 7.42, { needs_geocode: true }), false],
      [stop('d', 0, 7.42), false],
      [stop('e', 43.73, 0), false],
      [stop('f', null, null), false],
      [stop('g', 43.73, 7.42, { seasonal_start_month: 11, seasonal_end_month: 2 }), false],
      [stop('h', 43.73, 7.42, { seasonal_start_month: 5, seasonal_end_month: 9 }), true],
      [undefined, false],
    ];
    for (const [wp, expected] of cases) assert.equal(isOptimisableStop(wp, JULY), expected, wp?.id);
    const all = cases.map(([wp]) => wp).filter(Boolean);
    assert.deepEqual(optimisableStops(['h', 'gone', 'b', 'a', 'd'], byId(all), JULY).map((w) => w.id), ['h', 'a']);
  });

  test('points in fixed decimals, never exponent form', testLimit, () => {
    assert.equal(coordText({ lat: 43.7384, lon: 7.4246 }), '7.424600,43.738400');
    assert.equal(coordText({ lat: 1e-7, lon: -122.0000004 }), '-122.000000,0.000000');
    assert.doesNotMatch(coordText({ lat: 5e-8, lon: 3e-9 }), /e/i);
    assert.throws(() => coordText({ lat: NaN, lon: 1 }), RangeError);
    const points = ['7.424600,43.738400', '7.419700,43.731100'];
    assert.equal(routeDistanceUrl('http://osrm.test/', points), 'http://osrm.test/route/v1/driving/7.424600,43.738400;7.419700,43.731100?overview=false');
    assert.equal(
      tripUrl('http://osrm.test', points),
      'http://osrm.test/trip/v1/driving/7.424600,43.738400;7.419700,43.731100?source=first&destination=last&roundtrip=false&geometries=geojson',
    );
  });

  test('distance and saving texts', testLimit, () => {
    const cases = [
      [0, '0.0 mi'],
      [9.94 * MILE, '9.9 mi'],
      [9.96 * MILE, '10.0 mi'],
      [10 * MILE, '10 mi'],
      [12.4 * MILE, '12 mi'],
      [12.6 * MILE, '13 mi'],
    ];
    for (const [metres, text] of cases) assert.equal(formatDistance(metres), text, String(metres));
    assert.deepEqual(proposalTexts(10 * MILE, 5 * MILE), { current: '10 mi', optimised: '5.0 mi', saving: 'Saves 5.0 mi (50%)' });
    assert.equal(proposalTexts(3000, 3000).saving, 'No distance improvement found');
    assert.equal(proposalTexts(3000, 3100).saving, 'No distance improvement found');
    assert.equal(proposalTexts(3000, 2000).saving, 'Saves 0.6 mi (33%)');
    assert.deepEqual(proposalTexts(null, 2000), { current: 'unknown', optimised: '1.2 mi', saving: null });
    assert.equal(copyRouteName('Harbour loop'), 'Harbour loop – AI Optimized');
  });

  test('refusals name the code and message, with the size hint for big trips', testLimit, () => {
    const hint = ' (public OSRM demo caps trip size — try fewer stops)';
    const cases = [
      [{ code: 'TooBig', message: 'Too many trip coordinates' }, `OSRM optimization failed [TooBig]: Too many trip coordinates${hint}`],
      [{ code: 'TooBig' }, `OSRM optimization failed [TooBig]${hint}`],
      [{ code: 'InvalidOptions', message: 'Number of coordinates is too BIG' }, `OSRM optimization failed [InvalidOptions]: Number of coordinates is too BIG${hint}`],
      [{ code: 'NoTrips', message: 'No trip visiting all destinations possible.' }, 'OSRM optimization failed [NoTrips]: No trip visiting all destinations possible.'],
      [{ message: 'busy' }, 'OSRM optimization failed [unknown]: busy'],
      [{ code: 'Ok', waypoints: [] , trips: [{ distance: 1 }] }, 'OSRM optimization failed [Ok]'],
      [{ code: 'Ok', waypoints: [{ waypoint_index: 0 }], trips: [] }, 'OSRM optimization failed [Ok]'],
    ];
    for (const [reply, text] of cases) assert.deepEqual(readTripReply(reply, 2), { kind: 'refused', text }, JSON.stringify(reply));
  });

  test('replies that cannot be read into an order', testLimit, () => {
    const wp = (...positions) => positions.map((waypoint_index) => ({ waypoint_index, trips_index: 0 }));
    const ok = (waypoints, distance = 1234) => ({ code: 'Ok', waypoints, trips: [{ distance }] });
    const cases = [
      ['null', null],
      ['a list', []],
      ['a text', 'Ok'],
      ['too few waypoints', ok(wp(0, 1, 2))],
      ['too many waypoints', ok(wp(0, 1, 2, 3, 4))],
      ['a repeated position', ok(wp(0, 1, 1, 3))],
      ['a position out of range', ok(wp(0, 1, 4, 3))],
      ['a fractional position', ok(wp(0, 1.5, 2, 3))],
      ['a missing position', ok([{ waypoint_index: 0 }, {}, { waypoint_index: 2 }, { waypoint_index: 3 }])],
      ['home not first', ok(wp(1, 0, 2, 3))],
      ['home not last', ok(wp(0, 3, 2, 1))],
      ['no distance', ok(wp(0, 2, 1, 3), null)],
      ['a negative distance', ok(wp(0, 2, 1, 3), -5)],
    ];
    for (const [what, reply] of cases) assert.deepEqual(readTripReply(reply, 2), { kind: 'unreadable' }, what);
  });

  test('the trip order, then the stops that were not sent in draft order', testLimit, () => {
    const read = readTripReply({ code: 'Ok', waypoints: [0, 3, 1, 5, 2, 4, 6].map((i) => ({ waypoint_index: i })), trips: [{ distance: 4200 }] }, 5);
    assert.deepEqual(read, { kind: 'order', order: [1, 3, 0, 4, 2], distance: 4200 });
    const stops = ['a', 'b', 'c', 'd', 'e'].map((id, i) => stop(id, 43.73 + i / 1000, 7.42));
    const inactive = [stop('x', 43.7, 7.4, { is_inactive: true }), stop('z', 0, 7.4)];
    const draft = ['x', 'a', 'b', 'z', 'c', 'd', 'e'];
    const sent = optimisableStops(draft, byId([...stops, ...inactive]), JULY).map((w) => w.id);
    assert.deepEqual(sent, ['a', 'b', 'c', 'd', 'e']);
    assert.deepEqual(proposedOrder(sent, read.order, draft), ['b', 'd', 'a', 'e', 'c', 'x', 'z']);
    assert.equal(readRouteDistance({ code: 'Ok', routes: [{ distance: 812.5 }] }), 812.5);
    for (const reply of [{ code: 'NoRoute' }, { code: 'Ok', routes: [] }, { code: 'Ok' }, null, { code: 'Ok', routes: [{}] }]) {
      assert.equal(readRouteDistance(reply), null, JSON.stringify(reply));
    }
  });

  test('an answer holds only for the route and the stops it was asked for', testLimit, () => {
    const request = { routeNumber: 3, stopSet: stopSetKey(['a', 'b', 'c']) };
    assert.equal(requestStillFits(request, 3, ['c', 'a', 'b']), true);
    assert.equal(requestStillFits(request, 4, ['a', 'b', 'c']), false);
    assert.equal(requestStillFits(request, null, []), false);
    assert.equal(requestStillFits(request, 3, ['a', 'b']), false);
    assert.equal(requestStillFits(request, 3, ['a', 'b', 'c', 'd']), false);
    assert.equal(requestStillFits(null, 3, ['a', 'b', 'c']), false);
  });
});

// Stops along a line going north from the home, about 111 m apart.
const HOME = { name: 'Yard', address: '1 Yard', lat: 43.7, lon: 7.42 };
const north = (id, k, extra) => stop(id, 43.7 + k * 0.001, 7.42, extra);

describe('placement', suiteLimit, () => {
  test('a proposal only where moving saves at least 50 m', testLimit, () => {
    const line = [north('a', 1), north('b', 2), north('c', 3), north('d', 4)];
    const cases = [
      ['best at the end', north('n', 5), null],
      ['saves under 50 m', stop('n', 43.7 + 4.3 * 0.001, 7.42), null],
      ['between b and c', stop('n', 43.7025, 7.4201), { beforeId: 'c', previousName: 'B', nextName: 'C', stopNumber: 3 }],
      ['best first', stop('n', 43.7005, 7.42), { beforeId: 'a', previousName: 'Home', nextName: 'A', stopNumber: 1 }],
    ];
    for (const [what, wp, expected] of cases) {
      const waypoints = byId([...line, wp]);
      const got = placementProposal({ draftIds: ['a', 'b', 'c', 'd', 'n'], waypointId: 'n', waypointsById: waypoints, home: HOME, date: JULY });
      if (expected === null) assert.equal(got, null, what);
      else assert.deepEqual({ beforeId: got.beforeId, previousName: got.previousName, nextName: got.nextName, stopNumber: got.stopNumber }, expected, what);
    }
    const none = (draftIds) => placementProposal({ draftIds, waypointId: 'n', waypointsById: byId([north('n', 1)]), home: HOME, date: JULY });
    assert.equal(none(['n']), null, 'no other stop');
    assert.equal(none(['a']), null, 'not in the draft');
  });

  test('numbers and texts: inactive stops take no number, an inactive new stop its position', testLimit, () => {
    const line = [north('a', 1), north('b', 2, { is_inactive: true }), north('c', 3), north('d', 4)];
    const between = (extra) => stop('n', 43.7035, 7.4201, { label: 'New one', ...extra });
    const run = (wp) => placementProposal({ draftIds: ['a', 'b', 'c', 'd', 'n'], waypointId: 'n', waypointsById: byId([...line, wp]), home: HOME, date: JULY });
    const active = run(between());
    assert.equal(active.beforeId, 'd');
    assert.equal(active.stopNumber, 3);
    assert.ok(active.appendMeters - active.addedMeters >= 50);
    const texts = placementTexts(active);
    assert.equal(texts.before, 'Suggested placement for ');
    assert.match(texts.after, /^: stop 3, between C and D \(\+0\.\d mi vs \+0\.\d mi at the end\)\.$/);
    assert.equal(run(between({ is_inactive: true })).stopNumber, 4);
  });

  test('the cheapest route for a stop on none', testLimit, () => {
    const routes = [
      { routeNumber: 7, stops: [north('a', 1), north('b', 3)] },
      { routeNumber: 2, stops: [stop('p', 43.7, 7.5), stop('q', 43.71, 7.5)] },
      { routeNumber: 9, stops: [] },
      { routeNumber: 8, stops: [north('c', 1), north('d', 3)] },
    ];
    assert.deepEqual(
      { ...bestRouteFit(stop('n', 43.702, 7.4201), routes, HOME), addedMeters: undefined, addedMiles: undefined },
      { routeNumber: 7, beforeId: 'b', addedMeters: undefined, addedMiles: undefined },
      'route 8 costs the same and comes later',
    );
    assert.equal(bestRouteFit(stop('n', 43.709, 7.5), routes, HOME).routeNumber, 2);
    assert.equal(bestRouteFit(stop('n', 43.72, 7.5), routes, HOME).beforeId, null, 'past the last stop: appended');
    assert.equal(bestRouteFit(stop('n', 0, 0), routes, HOME), null);
    assert.equal(bestRouteFit(stop('n', null, 7.4), routes, HOME), null);
    assert.equal(bestRouteFit(stop('n', 43.7, 7.4), [{ routeNumber: 1, stops: [stop('z', 0, 0)] }], HOME), null);
  });

  test('what the preview draws', testLimit, () => {
    const line = Array.from({ length: 10 }, (_, k) => north(`s${k}`, k + 1, k === 2 ? { is_inactive: true } : {}));
    const ids = line.map((w) => w.id);
    const ghost = stop('n', 43.7065, 7.4201, { label: 'New' });
    const waypointsById = byId([...line, ghost, stop('nopos', null, null)]);
    const plan = placementPreviewPlan({ waypoint: ghost, orderedIds: [...ids, 'nopos'], beforeId: 's6', stopNumber: 6, waypointsById, home: HOME, date: JULY });
    assert.deepEqual(plan.pins.map((p) => p.label), ['–', '3', '4', '5', '6', '7', '8', '9']);
    assert.deepEqual(plan.pins.map((p) => p.name), ['S2', 'S3', 'S4', 'S5', 'S6', 'S7', 'S8', 'S9']);
    assert.equal(plan.home, null);
    assert.deepEqual(plan.replaced, [[43.706, 7.42], [43.707, 7.42]]);
    assert.deepEqual(plan.legs, [[[43.706, 7.42], [43.7065, 7.4201]], [[43.7065, 7.4201], [43.707, 7.42]]]);
    assert.deepEqual(plan.ghost, { lat: 43.7065, lon: 7.4201, label: '6', name: 'New — preview' });
    assert.equal(plan.fit.length, 3);

    const first = placementPreviewPlan({ waypoint: ghost, orderedIds: ids, beforeId: 's0', stopNumber: null, waypointsById, home: HOME, date: JULY });
    assert.deepEqual(first.home, { lat: 43.7, lon: 7.42, label: 'H', name: 'Yard' });
    assert.deepEqual(first.replaced, [[43.7, 7.42], [43.701, 7.42]]);
    assert.equal(first.ghost.label, '?');
    assert.equal(first.pins.length, 4);

    const appended = placementPreviewPlan({ waypoint: ghost, orderedIds: ids, beforeId: 'not-there', stopNumber: 10, waypointsById, home: HOME, date: JULY });
    assert.equal(appended.replaced, null);
    assert.deepEqual(appended.legs, [[[43.71, 7.42], [43.7065, 7.4201]]]);
    assert.equal(appended.fit.length, 2);

    const homeless = placementPreviewPlan({ waypoint: ghost, orderedIds: ids, beforeId: 's0', waypointsById, home: { lat: null, lon: null } });
    assert.equal(homeless.home, null);
    assert.equal(homeless.replaced, null);
    assert.equal(homeless.legs.length, 1);
    assert.equal(placementPreviewPlan({ waypoint: stop('n', null, 7), orderedIds: ids, waypointsById }), null);
  });
});
