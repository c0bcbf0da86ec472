import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, testLimit } from '../support/limits.js';
import {
  getDistanceMeters,
  projectPointOnSegment,
  snapToRoute,
  bearingAlongSnappedRoute,
  distAlongCoordsFrom,
  _pointAtDistAlong,
  _snapLegForward,
  _extractLegCoords,
  _mergeLegCoords,
  currentLegIndexForRoute,
  expectedFullLegCount,
  createLegTracker,
  resetLegProgress,
  clipLegCoordsFromSnappedPosition,
  buildRouteSegments,
  targetMarkerIndex,
  lengthBetweenVertices,
  distanceToSegmentM,
  LEG_ADVANCE_MERGE_ROUTE_M,
  LEG_SEED_TIE_M,
} from '../../desktop-dist/apps/quorvanel/webapp/route-geometry.js';
import { LAT0, LON0, latLonAt, lonLatAt } from './support/metres.js';

fileLimit(import.meta);
const T = testLimit;
const at = latLonAt;
const lonLat = ([lat, lon]) => [lon, lat];
const lineLength = (latLon) => {
  let total = 0;
  for (let i = 0; i + 1 < latLon.length; i++) total += getDistanceMeters(...latLon[i], ...latLon[i + 1]);
  return total;
};

test('distance, projection and snapping on known lines', T, () => {
  assert.ok(Math.abs(getDistanceMeters(0, 0, 1, 0) - 111195) < 10, 'one degree of latitude');
  assert.equal(getDistanceMeters(LAT0, LON0, LAT0, LON0), 0);

  const cases = [
    // point, segment a, b, expected t
    [[0, 50], [0, 0], [100, 0], 0], // abeam of the start
    [[50, 20], [0, 0], [100, 0], 0.5],
    [[150, 0], [0, 0], [100, 0], 1], // past the end clamps
    [[-20, 0], [0, 0], [100, 0], 0], // before the start clamps
    [[30, 30], [10, 10], [10, 10], 0], // zero-length segment
  ];
  for (const [p, a, b, t] of cases) {
    const pr = projectPointOnSegment(...at(...p), ...at(...a), ...at(...b));
    assert.ok(Math.abs(pr.t - t) < 1e-3, `t for ${p}: ${pr.t}`);
    assert.ok(Number.isFinite(pr.distance) && Number.isFinite(pr.lat));
  }

  const line = [at(0, 0), at(100, 0), at(100, 100)].map(lonLat);
  const snap = snapToRoute(...at(100, 40), line);
  assert.equal(snap.segIndex, 1);
  assert.ok(Math.abs(snap.distAlongRoute - 140) < 1, `along ${snap.distAlongRoute}`);
  assert.ok(Math.abs(snap.totalRouteLength - 200) < 1);
  assert.ok(snap.distFromRoute < 0.5);
  assert.equal(snapToRoute(LAT0, LON0, [line[0]]), null);
  assert.equal(snapToRoute(LAT0, LON0, []), null);

  assert.ok(Math.abs(distAlongCoordsFrom(line, 0, 0.5) - 150) < 1);
  assert.equal(distAlongCoordsFrom([line[0]], 0, 0), 0);
});

test('bearing along the line', T, () => {
  const cases = [
    [[at(0, 0), at(100, 0)], at(20, 5), 90],
    [[at(0, 0), at(0, -100)], at(3, -20), 180],
    [[at(0, 0), at(0, 100)], at(0, 50), 0],
    [[at(0, 0), at(-100, 0)], at(-50, 0), 270],
    // On a doubled vertex the next segment gives the direction.
    [[at(0, 0), at(0, 0), at(0, 100)], at(0, 0), 0],
  ];
  for (const [line, p, expected] of cases) {
    const b = bearingAlongSnappedRoute(...p, line.map(lonLat));
    assert.ok(Math.abs(b - expected) < 0.5 || Math.abs(b - expected) > 359.5, `${expected}: ${b}`);
  }
  assert.equal(bearingAlongSnappedRoute(LAT0, LON0, [lonLat(at(0, 0)), lonLat(at(0, 0))]), null);
  assert.equal(bearingAlongSnappedRoute(LAT0, LON0, [lonLat(at(0, 0))]), null);
});

test('point at a distance along', T, () => {
  const line = [at(0, 0), at(100, 0), at(100, 0), at(100, 100)].map(lonLat);
  const cases = [
    [-5, 0, 0, [0, 0]],
    [0, 0, 0, [0, 0]],
    [50, 0, 0.5, [50, 0]],
    [150, 2, 0.5, [100, 50]],
    [1000, 2, 1, [100, 100]], // past the end: the last point
  ];
  for (const [dist, seg, t, [e, n]] of cases) {
    const p = _pointAtDistAlong(line, dist);
    assert.equal(p.segIndex, seg, `segment at ${dist}`);
    assert.ok(Math.abs(p.t - t) < 0.01, `t at ${dist}: ${p.t}`);
    assert.ok(getDistanceMeters(p.lat, p.lon, ...at(e, n)) < 1, `point at ${dist}`);
  }
  assert.equal(_pointAtDistAlong([line[0]], 10), null);
});

// A leg that leaves a stop east up a 200 m dead end and comes back 8 m north of
// itself, then turns north for 300 m.
const DEAD_END = [at(0, 0), at(100, 0), at(200, 0), at(200, 8), at(100, 8), at(0, 8), at(0, 308)];

test('forward snap keeps the earlier branch of a leg that comes back beside itself', T, () => {
  const leg = DEAD_END.map(lonLat);
  const truck = at(60, 5); // 5 m from the way out, 3 m from the way back
  assert.ok(snapToRoute(...truck, leg).distAlongRoute > 200, 'a plain snap takes the way back');
  const fwd = _snapLegForward(...truck, leg, 0, Infinity);
  assert.ok(Math.abs(fwd.distAlongRoute - 60) < 1, `forward ${fwd.distAlongRoute}`);
  // Outside every window: the nearest point overall.
  const none = _snapLegForward(...truck, leg, 5000, 6000);
  assert.ok(none.distAlongRoute > 200);
  assert.equal(_snapLegForward(...truck, [leg[0]], 0, 10), null);
});

test('the solid line keeps the way back ahead while driving out, and never moves back', T, () => {
  const tracker = createLegTracker();
  const total = lineLength(DEAD_END);
  let lastStart = -1;
  for (const east of [10, 60, 150, 190]) {
    const line = clipLegCoordsFromSnappedPosition(tracker, DEAD_END, 0, ...at(east, 5));
    assert.ok(getDistanceMeters(...line[0], ...at(east, 0)) < 2, `start at ${east} m out`);
    assert.ok(Math.abs(lineLength(line) - (total - east)) < 2, `the rest of the leg at ${east}`);
    assert.ok(tracker._legProgressM > lastStart);
    lastStart = tracker._legProgressM;
  }
  // Parked and drifting 10 m back by noise: the start stays.
  const before = tracker._legProgressM;
  const line = clipLegCoordsFromSnappedPosition(tracker, DEAD_END, 0, ...at(180, 1));
  assert.equal(tracker._legProgressM, before);
  assert.ok(getDistanceMeters(...line[0], ...at(190, 0)) < 2);

  // A reset seeds again from wherever the truck is.
  resetLegProgress(tracker);
  clipLegCoordsFromSnappedPosition(tracker, DEAD_END, 0, ...at(0, 100));
  assert.ok(Math.abs(tracker._legProgressM - 500) < 3, `seed ${tracker._legProgressM}`);
  assert.equal(clipLegCoordsFromSnappedPosition(tracker, [DEAD_END[0]], 0, ...at(0, 0)), null);
});

test('after a stop advance the line joins the leg past its start, then the tracker takes over', T, () => {
  // The next leg first doubles back 60 m west past the stop, then runs north.
  const leg = [at(0, 0), at(-60, 0), at(-60, 200)];
  const tracker = createLegTracker();
  tracker._legAdvanceFromStop = true;
  resetLegProgress(tracker);

  // 50 m north of the stop: far from the leg beyond its first 40 m.
  let line = clipLegCoordsFromSnappedPosition(tracker, leg, 1, ...at(0, 50));
  assert.deepEqual(line[0], at(0, 50));
  assert.ok(getDistanceMeters(...line[1], ...at(-60, 50)) < 2, 'merge point on the northern part');
  assert.equal(tracker._legAdvanceFromStop, true);

  // Within 25 m of the leg there: merged, the progress raised to the merge point.
  const near = at(-60 + LEG_ADVANCE_MERGE_ROUTE_M - 5, 80);
  line = clipLegCoordsFromSnappedPosition(tracker, leg, 1, ...near);
  assert.equal(tracker._legAdvanceFromStop, false);
  assert.ok(Math.abs(tracker._legProgressM - 140) < 2, `progress ${tracker._legProgressM}`);
  assert.ok(getDistanceMeters(...line[0], ...at(-60, 80)) < 2);
  // From now on the forward tracker runs: drifting back does not pull the start back.
  clipLegCoordsFromSnappedPosition(tracker, leg, 1, ...at(-60, 75));
  assert.ok(tracker._legProgressM >= 140 - 0.5);
});

// The snaps as one walk over every segment, for long lines searched by runs.
function walkLine(coords) {
  const cum = [0];
  for (let i = 1; i < coords.length; i++) cum.push(cum[i - 1] + getDistanceMeters(coords[i - 1][1], coords[i - 1][0], coords[i][1], coords[i][0]));
  const projections = (lat, lon) =>
    coords.slice(0, -1).map((a, i) => {
      const b = coords[i + 1];
      const { t } = projectPointOnSegment(lat, lon, a[1], a[0], b[1], b[0]);
      return { i, t, d: distanceToSegmentM(lat, lon, coords, i, Math.cos(a[1] * (Math.PI / 180))), along: cum[i] + t * (cum[i + 1] - cum[i]) };
    });
  const result = ({ i, t, d }) => {
    const [a, b] = [coords[i], coords[i + 1]];
    return { lat: a[1] + t * (b[1] - a[1]), lon: a[0] + t * (b[0] - a[0]), segIndex: i, t, distFromRoute: d, distAlongRoute: cum[i] + t * (cum[i + 1] - cum[i]) };
  };
  const nearest = (list) => list.reduce((best, p) => (p.d < best.d ? p : best));
  return {
    snap: (lat, lon) => ({ ...result(nearest(projections(lat, lon))), totalRouteLength: cum.at(-1) }),
    forward(lat, lon, min, max) {
      const all = projections(lat, lon);
      const inside = all.filter((p) => p.along >= min && p.along <= max);
      if (inside.length === 0) return result(nearest(all));
      const reach = nearest(inside).d + LEG_SEED_TIE_M;
      return result(inside.filter((p) => p.d <= reach).reduce((pick, p) => (p.along < pick.along ? p : pick)));
    },
  };
}

test('long lines: the snaps pick exactly what a walk over every segment picks', T, () => {
  // 2 m steps east for 300 m, back 8 m north of itself (a dead end), a repeated point,
  // then north and round to cross the way out: ties, a way back and zero-length segments.
  const metres = [];
  for (let e = 0; e <= 300; e += 2) metres.push([e, 0]);
  for (let e = 300; e >= 0; e -= 2) metres.push([e, 8]);
  metres.push([0, 8]);
  for (let n = 8; n <= 200; n += 3) metres.push([0, n]);
  for (let k = 0; k <= 40; k++) metres.push([150 * Math.sin((k * Math.PI) / 40), 200 - 250 * (k / 40)]);
  const line = metres.map(([e, n]) => lonLatAt(e, n));
  assert.ok(line.length > 300);
  const walk = walkLine(line);
  const lineLength = walk.snap(LAT0, LON0).totalRouteLength;
  const windows = [[0, Infinity], [40, Infinity], [-Infinity, 100], [200, 200 + 160], [lineLength - 30, lineLength], [5000, 6000]];
  let checked = 0;
  for (let e = -40; e <= 340; e += 9.7) {
    for (let n = -40; n <= 240; n += 7.3) {
      const [lat, lon] = at(e, n);
      assert.deepEqual(snapToRoute(lat, lon, line), walk.snap(lat, lon), `snap at ${e}, ${n}`);
      for (const [min, max] of windows) {
        assert.deepEqual(_snapLegForward(lat, lon, line, min, max), walk.forward(lat, lon, min, max), `forward at ${e}, ${n} in ${min}..${max}`);
      }
      checked++;
    }
  }
  // Right on a vertex shared by two segments, and far away.
  for (const [lat, lon] of [at(100, 0), at(0, 8), at(20000, -9000)]) {
    assert.deepEqual(snapToRoute(lat, lon, line), walk.snap(lat, lon));
    assert.deepEqual(_snapLegForward(lat, lon, line, 0, Infinity), walk.forward(lat, lon, 0, Infinity));
  }
  assert.ok(checked > 1000);
});

test('length between two vertices of a line, clamped to it', T, () => {
  const line = [lonLatAt(0, 0), lonLatAt(100, 0), lonLatAt(100, 50), lonLatAt(100, 50), lonLatAt(40, 130)];
  const walk = (from, to) => {
    let total = 0;
    for (let i = Math.max(0, from); i < to && i < line.length - 1; i++) total += getDistanceMeters(line[i][1], line[i][0], line[i + 1][1], line[i + 1][0]);
    return total;
  };
  for (const [from, to] of [[0, 4], [1, 3], [2, 3], [-3, 2], [3, 99], [2, 2], [3, 1], [0, 0]]) {
    assert.ok(Math.abs(lengthBetweenVertices(line, from, to) - walk(from, to)) < 1e-9, `${from}..${to}`);
  }
  assert.ok(Math.abs(lengthBetweenVertices(line, 0, 4) - 250) < 1);
  assert.equal(lengthBetweenVertices([line[0]], 0, 1), 0);
});

test('leg index: a response is the whole loop only when it was taken as one', T, () => {
  const legs = (n) => Array.from({ length: n }, () => ({ steps: [] }));
  const full = { legs: legs(4), _liveRemainingCount: 0 };
  const trimmed = { legs: legs(2), _liveRemainingCount: 2 };
  const jumpTrimmed = { legs: legs(4), _liveRemainingCount: 4 }; // N + 1 entries after a jump
  const fullLegCount = expectedFullLegCount(4); // 3 stops and the return home
  const cases = [
    ['loop, cursor 2', full, true, 2, 2],
    ['loop, return home', full, true, 3, 3],
    ['loop, cursor past the end', full, true, 9, 3],
    ['trimmed', trimmed, true, 2, 0],
    ['trimmed over N + 1 after a jump', jumpTrimmed, true, 1, 0],
    ['no remaining count', { legs: legs(4) }, true, 2, 0],
    ['before GO: the cursor', trimmed, false, 1, 1],
    ['before GO, negative cursor', full, false, -1, 0],
    ['no legs', { geometry: {} }, true, 2, 0],
  ];
  for (const [name, route, routeStarted, cursor, expected] of cases) {
    assert.equal(currentLegIndexForRoute(route, { fullLegCount, routeStarted, cursor }), expected, name);
  }
  assert.equal(expectedFullLegCount(0), 1);
});

test('segments: the current leg solid, later legs merged without doubled joins', T, () => {
  const step = (...pts) => ({ geometry: { coordinates: pts.map(lonLat) } });
  const route = {
    _liveRemainingCount: 0,
    legs: [
      { steps: [step(at(0, 0), at(100, 0)), step(at(100, 0), at(100, 100))] },
      { steps: [step(at(100, 100), at(200, 100)), { maneuver: { type: 'arrive' } }] },
      { steps: [step(at(200, 100), at(200, 0))] },
      { steps: [step(at(200, 0), at(0, 0))] },
    ],
  };
  const extracted = _extractLegCoords(route.legs);
  assert.equal(extracted[0].length, 4, 'shared step ends stay doubled inside a leg');
  assert.deepEqual(_mergeLegCoords([extracted[1], extracted[2]]), [at(100, 100), at(200, 100), at(200, 0)]);

  const tracker = createLegTracker();
  const drawn = buildRouteSegments(route, { legIndex: 2, routeStarted: true, position: at(200, 60), cursor: 2, tracker });
  assert.ok(getDistanceMeters(...drawn.current[0], ...at(200, 60)) < 1, 'clipped at the truck');
  assert.deepEqual(drawn.remainder, extracted[3]);
  const last = buildRouteSegments(route, { legIndex: 3, routeStarted: false, position: null, cursor: 3, tracker });
  assert.deepEqual(last.remainder, []);
  assert.deepEqual(buildRouteSegments(route, { legIndex: 7, routeStarted: false, cursor: 7, tracker }).current, []);
  assert.equal(buildRouteSegments({ geometry: {} }, { legIndex: 0, tracker }), null);
});

test('marker emphasis: the target stop, home on the return leg', T, () => {
  const cases = [
    [6, 0, 1],
    [6, 2, 3],
    [6, 4, 5],
    [6, 5, 0],
    [6, 9, 0],
  ];
  for (const [records, cursor, expected] of cases) assert.equal(targetMarkerIndex(records, cursor), expected);
});
