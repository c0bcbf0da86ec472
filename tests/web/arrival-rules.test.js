// Position intake rules, arrival radii and bias, the arrival popup's state rules, the
// pickup row and the stop alert text, by table.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, suiteLimit, testLimit } from '../support/limits.js';
import { latLonAt, lonLatAt } from './support/metres.js';
import {
  chooseCourse,
  dropsForAccuracy,
  fallbackSpeedMps,
  fixFromSerialPayload,
  passesRate,
  speedText,
  headingText,
} from '../../desktop-dist/apps/quorvanel/webapp/position-rules.js';
import {
  _circleAsPolygon,
  _computeBaseRadiusFromContext,
  _computeNeighborMedianMeters,
  buildArrivalContexts,
  createSegmentGrid,
  readStoredBias,
  staticRadiusFor,
} from '../../desktop-dist/apps/quorvanel/webapp/arrival-rules.js';
import { snapToRoute } from '../../desktop-dist/apps/quorvanel/webapp/route-geometry.js';
import {
  bumpExtraCans,
  createArrivalUiState,
  extraCansFromArrivalState,
  openMoreThanStepper,
  pickupPayloadFromArrivalState,
  resolveSmartAdvance,
  setExtraCans,
  setOutcome,
  skipAndAdvance,
} from '../../desktop-dist/shared/arrival-hooks.js';
import { buildPickupEventPayload, clampExtraCans, formatExtraCansLabel } from '../../desktop-dist/shared/driver-events.js';
import { normalizeAlert, hasAlert } from '../../desktop-dist/shared/waypoint-alerts.js';

fileLimit(import.meta);

const at = (east, north) => {
  const [lat, lon] = latLonAt(east, north);
  return { lat, lon };
};

describe('position intake', suiteLimit, () => {
  test('accuracy and rate filters', testLimit, () => {
    for (const [accuracy, dropped] of [[50, false], [50.1, true], [0, false], [null, false], [undefined, false], [NaN, false]])
      assert.equal(dropsForAccuracy(accuracy), dropped, String(accuracy));
    assert.equal(passesRate(10999, 10000), false);
    assert.equal(passesRate(11000, 10000), true);
    assert.equal(passesRate(1000, 0), true, 'the first fix after load');
  });

  test('fallback speed', testLimit, () => {
    const kept = { ...at(0, 0), t: 0 };
    const cases = [
      [at(0, 100), 10000, '22 mph'],
      [at(0, 100), 31000, '-- mph'],
      [at(0, 1600), 30000, '-- mph'],
      [at(0, 10), 200, '-- mph'],
    ];
    for (const [p, t, text] of cases) assert.equal(speedText(fallbackSpeedMps(kept, p.lat, p.lon, t)), text, `${t} ms`);
    assert.equal(fallbackSpeedMps(null, 1, 1, 1), null);
  });

  test('course and heading readout', testLimit, () => {
    const line = () => 270;
    assert.equal(chooseCourse({ heading: 90, speed: 0.4, lineBearing: line, lastHeading: 10 }), 270);
    assert.equal(headingText(90), '90°');
    assert.equal(chooseCourse({ heading: 90, speed: 0.6, lineBearing: line, lastHeading: 10 }), 90);
    assert.equal(chooseCourse({ heading: NaN, speed: 5, lineBearing: () => null, lastHeading: 10 }), 10);
    assert.equal(chooseCourse({ heading: null, speed: null, lastHeading: null }), null);
    assert.equal(headingText(NaN), '--°');
  });

  test('serial payload to a position fix', testLimit, () => {
    const fix = fixFromSerialPayload({ lat: 1, lon: 2, speed_mps: 11.6, heading: 84.4, accuracy: 3.6, altitude: null, sats: 8 });
    assert.deepEqual(fix, { coords: { latitude: 1, longitude: 2, speed: 11.6, heading: 84.4, accuracy: 3.6, altitude: null } });
    assert.equal(speedText(fix.coords.speed), '26 mph');
  });
});

describe('arrival radius', suiteLimit, () => {
  test('worked radii', testLimit, () => {
    const cases = [
      [{ neighborMedianDistance: 200, roadSnapDistance: 5 }, 1, 95],
      [{ neighborMedianDistance: 200, roadSnapDistance: 5 }, 2, 190],
      [{ neighborMedianDistance: 30, roadSnapDistance: 40 }, 1, 99.5],
      [{ neighborMedianDistance: null, roadSnapDistance: null }, 1, 100],
      [{ neighborMedianDistance: 10, roadSnapDistance: 0 }, 1, 28.5],
      [{ neighborMedianDistance: 10, roadSnapDistance: 0 }, 0.5, 25],
      [{ neighborMedianDistance: 2000, roadSnapDistance: 200 }, 1, 300],
    ];
    for (const [ctx, bias, want] of cases) {
      const full = { ...ctx, baseRadius: _computeBaseRadiusFromContext(ctx) };
      assert.ok(Math.abs(staticRadiusFor(full, bias) - want) < 1e-9, `${JSON.stringify(ctx)} × ${bias}`);
    }
    assert.equal(staticRadiusFor(null, 2), 200, 'a stop without context');
    assert.equal(staticRadiusFor(null, 2, false), 200, 'no stop at all');
  });

  test('neighbour median', testLimit, () => {
    const stop = { id: 's', ...at(0, 0) };
    const sib = (id, east) => ({ id, ...at(east, 0) });
    const home = { id: 'h', isHome: true, ...at(5, 0) };
    const near = (list) => _computeNeighborMedianMeters(stop, [stop, home, ...list]);
    assert.equal(near([]), null);
    assert.ok(Math.abs(near([sib('a', 100)]) - 100) < 0.01);
    assert.ok(Math.abs(near([sib('a', 100), sib('b', 300)]) - 200) < 0.01);
    assert.ok(Math.abs(near([sib('a', 100), sib('b', 300), sib('c', 200), sib('d', 50)]) - 100) < 0.01);
    assert.equal(near([sib('same', 0)]), null, 'a sibling at the very same point');
  });

  test('every stop\'s neighbour median at once equals the one-stop rule', testLimit, () => {
    let seed = 11;
    const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    const sets = {
      spread: Array.from({ length: 300 }, () => [random() * 8000, random() * 8000]),
      clustered: Array.from({ length: 300 }, (_, i) => [(i % 5) * 3000 + random() * 40, Math.floor(i / 60) * 2000 + random() * 40]),
      'a far outlier': [[0, 0], [30, 0], [60, 10], [90, 0], [-2_000_000, 3_000_000], [120, 5]],
      'a row of equal gaps': Array.from({ length: 40 }, (_, i) => [i * 50, 0]),
      'one point shared': Array.from({ length: 12 }, () => [0, 0]).concat([[0, 80], [0, 160]]),
    };
    for (const [name, places] of Object.entries(sets)) {
      const waypoints = [{ id: 'home', isHome: true, ...at(10, 10) }];
      places.forEach(([e, n], i) => waypoints.push({ id: `s${i}`, ...at(e, n) }));
      waypoints.push({ id: 's1', ...at(places[0][0] + 70, places[0][1]) }, { id: 'nowhere', lat: NaN, lon: 7 });
      const contexts = buildArrivalContexts(waypoints, null);
      for (const wp of waypoints) {
        if (wp.id === 's1') continue; // two stops share the id: the later one's context stands
        const want = _computeNeighborMedianMeters(wp, waypoints);
        const got = contexts.get(wp.id).neighborMedianDistance;
        assert.ok(want === null ? got === null : Math.abs(got - want) < 1e-9, `${name}: ${wp.id} ${got} != ${want}`);
      }
    }
  });

  test('stored bias', testLimit, () => {
    for (const [text, want] of [[null, 1], ['3', 2], ['0.1', 0.5], ['junk', 1], ['', 1], ['0.55', 0.55], ['Infinity', 1]])
      assert.equal(readStoredBias(text), want, String(text));
  });

  test('road snap through the grid equals a snap against every segment', testLimit, () => {
    const line = [];
    for (let i = 0; i < 400; i++) line.push(lonLatAt(i * 37, Math.sin(i / 9) * 900));
    const grid = createSegmentGrid(line);
    for (const [e, n] of [[0, 0], [5000, 40], [14000, -2000], [-3000, 5000], [7000, 890]]) {
      const [lat, lon] = latLonAt(e, n);
      assert.ok(Math.abs(grid.nearest(lat, lon) - snapToRoute(lat, lon, line).distFromRoute) < 1e-6, `${e},${n}`);
    }
    const contexts = buildArrivalContexts([{ id: 'h', isHome: true, ...at(0, 0) }, { id: 'x', ...at(0, 60) }], null);
    assert.equal(contexts.get('x').roadSnapDistance, null);
    assert.ok(Math.abs(contexts.get('h').baseRadius - 46) < 0.01, 'home counts its one sibling');
  });

  test('circle', testLimit, () => {
    const circle = _circleAsPolygon(43.7, 7.4, 50);
    const ring = circle.geometry.coordinates[0];
    assert.equal(ring.length, 65);
    assert.deepEqual(ring[0], ring[64]);
    assert.equal(_circleAsPolygon(43.7, 7.4, 0), null);
    assert.equal(_circleAsPolygon(NaN, 7.4, 10), null);
  });
});

describe('arrival popup state and the pickup row', suiteLimit, () => {
  test('transitions', testLimit, () => {
    const s0 = createArrivalUiState();
    const tile = setExtraCans(s0, 3);
    assert.equal(extraCansFromArrivalState(tile), 3);
    const none = setOutcome(tile, 'nothing_out');
    assert.deepEqual([none.extrasKind, none.extraCans, extraCansFromArrivalState(none)], [null, 0, 0]);
    assert.equal(setOutcome(tile, 'whatever').outcome, 'collected');
    assert.equal(extraCansFromArrivalState(setOutcome(tile, 'collected')), 3, 'collected keeps the extras');
    assert.equal(extraCansFromArrivalState(openMoreThanStepper(tile, 12)), 12);
    assert.equal(extraCansFromArrivalState(openMoreThanStepper(none, 12)), 0, 'the stepper keeps "Nothing out"');
    assert.equal(extraCansFromArrivalState(setExtraCans(s0, 'x')), 0);
    const next = [
      [s0, 'skip-under-regular', 0],
      [tile, 'persist-current', 3],
      [none, 'persist-current', 0],
      [openMoreThanStepper(s0, 0), 'persist-current', 0],
    ];
    for (const [state, decision, cans] of next) {
      const out = resolveSmartAdvance(state);
      assert.equal(out.decision, decision);
      assert.equal(extraCansFromArrivalState(out.state), cans);
    }
    const bumps = [
      [s0, 'tile', 1],
      [skipAndAdvance(s0), 'tile', 1],
      [setExtraCans(s0, 0.5), 'tile', 1],
      [setExtraCans(s0, 6), 'stepper', 7],
      [openMoreThanStepper(s0, 12), 'stepper', 13],
      [openMoreThanStepper(s0, 999), 'stepper', 999],
      [setOutcome(s0, 'nothing_out'), 'tile', 1],
    ];
    for (const [state, kind, cans] of bumps) {
      const out = bumpExtraCans(state);
      assert.deepEqual([out.extrasKind, extraCansFromArrivalState(out), out.outcome], [kind, cans, 'collected']);
    }
  });

  test('row columns', testLimit, () => {
    const waypoint = { id: 'pub-1', waypointId: 'wp-1', customerId: 'c-1', gallonsPerCart: 30 };
    const identity = { route_number: 5, driver_id: 'd1', truck_id: 't1' };
    const row = pickupPayloadFromArrivalState(openMoreThanStepper(createArrivalUiState({ note: ' wet ' }), 2.3), {
      waypoint,
      identity,
      sessionId: 's-1',
      recordedAt: new Date('2026-01-02T03:04:05Z'),
    });
    assert.deepEqual(Object.keys(row)[0], 'id');
    assert.match(row.id, /^[0-9a-f-]{36}$/);
    const { id, ...rest } = row;
    assert.deepEqual(rest, {
      route_number: 5, published_waypoint_id: 'pub-1', waypoint_id: 'wp-1', customer_id: 'c-1', driver_id: 'd1',
      truck_id: 't1', session_id: 's-1', pickup_outcome: 'collected', extra_cans: 2.25, extra_gallons: 68, note: 'wet',
      recorded_at: '2026-01-02T03:04:05.000Z',
    });
    const cases = [
      [12000, {}, 9999, 9999],
      [-4, {}, 0, 0],
      [0.25, { gallonsPerCart: 30 }, 0.25, 8],
      [0.5, { gallonsPerCart: 30 }, 0.5, 15],
      [0.75, { gallonsPerCart: 30 }, 0.75, 23],
      [2, { gallons_per_cart: 96 }, 2, 192],
      [2, { gallonsPerCart: 0 }, 2, 60],
      [NaN, {}, 0, 0],
    ];
    for (const [cans, wp, wantCans, wantGallons] of cases) {
      const r = buildPickupEventPayload({ waypoint: wp, cans });
      assert.deepEqual([r.extra_cans, r.extra_gallons], [wantCans, wantGallons], String(cans));
    }
    const nothing = buildPickupEventPayload({ waypoint: {}, cans: 3, outcome: 'nothing_out' });
    assert.deepEqual([nothing.pickup_outcome, nothing.extra_cans, nothing.extra_gallons], ['nothing_out', 0, 0]);
    assert.notEqual(buildPickupEventPayload({}).id, buildPickupEventPayload({}).id);
    assert.equal(buildPickupEventPayload({ identity: { route_number: 'x' } }).route_number, null);
    assert.equal(buildPickupEventPayload({ waypoint: { source_waypoint_id: '', waypoint_id: 'w' } }).waypoint_id, 'w');
  });

  test('quarter-can labels and clamps', testLimit, () => {
    for (const [cans, label] of [[0.25, '¼'], [1.5, '1½'], [3, '3'], [0, '0'], [2.75, '2¾'], [0.1, '0'], [0.2, '¼']])
      assert.equal(formatExtraCansLabel(cans), label, String(cans));
    assert.equal(clampExtraCans(5, 3), 3);
    assert.equal(clampExtraCans('x'), 0);
  });

  test('alerts', testLimit, () => {
    assert.equal(normalizeAlert('  big\n\n dog \t here  '), 'big dog here');
    assert.equal(normalizeAlert('x'.repeat(300)).length, 240);
    assert.equal(normalizeAlert(null), '');
    assert.equal(hasAlert({ alert: ' \n ' }), false);
    assert.equal(hasAlert({ alert: 'gate' }), true);
  });
});
