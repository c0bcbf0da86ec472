import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  SIM_GRANT_TTL_MS,
  clampPanelPosition,
  createSimGrant,
  defaultPanelPosition,
  frameSeconds,
  grantMatches,
  headingFromMetres,
  manualStep,
  parseSimSpeed,
  simKeyAction,
  simSpeedMphText,
  stepAlongLeg,
  straightToward,
} from '../../desktop-dist/apps/quorvanel/webapp/simulation-rules.js';
import { createLegTracker, getDistanceMeters } from '../../desktop-dist/apps/quorvanel/webapp/route-geometry.js';

const limit = { timeout: 10000 };
const near = (actual, expected, tolerance, what) =>
  assert.ok(Math.abs(actual - expected) <= tolerance, `${what}: ${actual} not within ${tolerance} of ${expected}`);

// A straight leg 1 km east along latitude 43.73 in 100 m pieces, [lat, lon].
const LAT = 43.73;
const M_PER_DEG_LON = 111000 * Math.cos((LAT * Math.PI) / 180);
const eastLeg = Array.from({ length: 11 }, (_, i) => [LAT, 7.42 + (i * 100) / M_PER_DEG_LON]);

describe('simulated movement', limit, () => {
  test('manual steps: 12 m per press in each direction, flat-earth factors', () => {
    const cases = [
      ['n', 12 / 111000, 0],
      ['s', -12 / 111000, 0],
      ['e', 0, 12 / M_PER_DEG_LON],
      ['w', 0, -12 / M_PER_DEG_LON],
    ];
    for (const [dir, dLat, dLon] of cases) {
      const [lat, lon] = manualStep([LAT, 7.42], dir);
      near(lat - LAT, dLat, 1e-12, dir);
      near(lon - 7.42, dLon, 1e-12, dir);
    }
    assert.equal(manualStep([LAT, 7.42], 'x'), null);
  });

  test('frame step: first frame none, capped at 0.2 s, 0.001 s when not positive', () => {
    const cases = [
      [1000, 0, null],
      [1016, 1000, 0.016],
      [2000, 1000, 0.2],
      [1000, 1000, 0.001],
      [900, 1000, 0.001],
    ];
    for (const [now, prev, expected] of cases) {
      const dt = frameSeconds(now, prev);
      if (expected === null) assert.equal(dt, null);
      else near(dt, expected, 1e-9, `${now}-${prev}`);
    }
  });

  test('speeds: slider parse and the mph readout', () => {
    assert.equal(simSpeedMphText(15), '34 mph');
    assert.equal(simSpeedMphText(360), '805 mph');
    assert.equal(parseSimSpeed('42'), 42);
    assert.equal(parseSimSpeed('x'), 15);
    assert.equal(parseSimSpeed(undefined), 15);
  });

  test('headings clockwise from north in 0..360', () => {
    const cases = [
      [1, 0, 0],
      [0, 1, 90],
      [-1, 0, 180],
      [0, -1, 270],
      [-1, -1, 225],
    ];
    for (const [n, e, expected] of cases) near(headingFromMetres(n, e), expected, 1e-9, `${n},${e}`);
  });

  test('straight movement never overshoots the target', () => {
    const target = [LAT, 7.42 + 50 / M_PER_DEG_LON];
    const step = straightToward([LAT, 7.42], target, 30);
    near(getDistanceMeters(LAT, 7.42, step.lat, step.lon), 30, 0.2, 'step');
    near(step.heading, 90, 1e-6, 'heading');
    const last = straightToward([LAT, 7.42], target, 500);
    near(getDistanceMeters(last.lat, last.lon, target[0], target[1]), 0, 0.2, 'arrived');
  });

  test('along the leg: the tracker progress moves by the step and the heading follows the segment', () => {
    const tracker = createLegTracker();
    const a = stepAlongLeg(tracker, eastLeg, 0, eastLeg[0], 3); // 15 m/s for 0.2 s
    near(tracker._legProgressM, 3, 0.05, 'progress');
    near(getDistanceMeters(eastLeg[0][0], eastLeg[0][1], a.lat, a.lon), 3, 0.05, 'moved');
    near(a.heading, 90, 0.01, 'heading');
    const b = stepAlongLeg(tracker, eastLeg, 0, [a.lat, a.lon], 2000);
    assert.deepEqual([b.lat, b.lon], [eastLeg.at(-1)[0], eastLeg.at(-1)[1]]);
  });

  test('after a stop the car heads for the leg beyond its first 40 m, then joins it', () => {
    // The new leg doubles back past the stop: it starts 100 m west of the car.
    const leg = eastLeg.slice();
    const car = [LAT + 60 / 111000, 7.42 + 150 / M_PER_DEG_LON]; // 60 m north of the leg
    const tracker = createLegTracker();
    tracker._legAdvanceFromStop = true;
    const first = stepAlongLeg(tracker, leg, 1, car, 5);
    assert.ok(first.merge, 'drives straight to the merge point');
    assert.equal(tracker._legAdvanceFromStop, true);
    const close = [LAT + 10 / 111000, 7.42 + 150 / M_PER_DEG_LON];
    const joined = stepAlongLeg(tracker, leg, 1, close, 5);
    assert.equal(joined.merge, undefined);
    assert.equal(tracker._legAdvanceFromStop, false);
    near(tracker._legProgressM, 155, 1, 'progress from the merge point');
  });
});

describe('debug panel', limit, () => {
  test('placement: clamped 8 px inside the window, default above the map bottom', () => {
    const win = { innerWidth: 1000, innerHeight: 600 };
    const size = { width: 300, height: 200 };
    assert.deepEqual(clampPanelPosition({ left: -50, top: 900 }, size, win), { left: 8, top: 392 });
    assert.deepEqual(clampPanelPosition({ left: 100, top: 100 }, size, win), { left: 100, top: 100 });
    assert.deepEqual(clampPanelPosition({ left: 100, top: 100 }, { width: 2000, height: 2000 }, win), { left: 8, top: 8 });
    assert.deepEqual(defaultPanelPosition({ mapRect: { left: 320, bottom: 600 }, panelHeight: 200 }), { left: 344, top: 376 });
    assert.deepEqual(defaultPanelPosition({ mapRect: null, panelHeight: 0, sidebarHidden: true, innerHeight: 600 }), { left: 24, top: 256 });
  });

  test('keys: D toggles the panel only without modifiers and never moves; moves outside text fields', () => {
    const cases = [
      [{ key: 'd' }, false, 'panel'],
      [{ key: 'D' }, false, 'panel'],
      [{ key: 'D', shiftKey: true }, false, null],
      [{ key: 'd', ctrlKey: true }, false, null],
      [{ key: 'd' }, true, null],
      [{ key: 'ArrowRight' }, false, 'e'],
      [{ key: 'ArrowUp' }, false, 'n'],
      [{ key: 'W', shiftKey: true }, false, 'n'],
      [{ key: 's' }, false, 's'],
      [{ key: 'a' }, false, 'w'],
      [{ key: 'w', ctrlKey: true }, false, null],
      [{ key: 'ArrowLeft' }, true, null],
      [{ key: 'x' }, false, null],
    ];
    for (const [event, inField, expected] of cases) assert.equal(simKeyAction(event, inField), expected, JSON.stringify(event));
  });
});

test('the one-time grant: nonce, route and expiry must all match', limit, () => {
  const now = 1_000_000;
  const text = JSON.stringify(createSimGrant(7, now, 'n-1'));
  const cases = [
    [{ nonce: 'n-1', routeNumber: 7, nowMs: now + 1000 }, true],
    [{ nonce: 'n-1', routeNumber: 7, nowMs: now + SIM_GRANT_TTL_MS }, true],
    [{ nonce: 'n-1', routeNumber: 7, nowMs: now + SIM_GRANT_TTL_MS + 1 }, false],
    [{ nonce: 'n-2', routeNumber: 7, nowMs: now }, false],
    [{ nonce: 'n-1', routeNumber: 8, nowMs: now }, false],
    [{ nonce: '', routeNumber: 7, nowMs: now }, false],
  ];
  for (const [query, expected] of cases) assert.equal(grantMatches(text, query), expected, JSON.stringify(query));
  assert.equal(grantMatches('not json', { nonce: 'n-1', routeNumber: 7, nowMs: now }), false);
  assert.equal(grantMatches(null, { nonce: 'n-1', routeNumber: 7, nowMs: now }), false);
  assert.equal(SIM_GRANT_TTL_MS, 120000);
});
