// Stop order from a drive on small hand-made paths, and cheapest insertion of a stop.
// Drives along real roads with GPS noise are in tests/e2e/real-drive-inference.test.js.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, suiteLimit, testLimit } from '../support/limits.js';
import {
  DEFAULT_VISIT_RADIUS_M, METERS_PER_MILE, inferRouteOrder, spliceUnvisitedWaypoints, suggestWaypointInsertion,
} from '../../desktop-dist/shared/infer-route-order.js';
import { EARTH_RADIUS_M, haversineMeters } from '../../desktop-dist/shared/reporting.js';

fileLimit(import.meta);

const DEG = (EARTH_RADIUS_M * Math.PI) / 180;
const BASE = { lat: 43.73, lon: 7.42 };
// A point `north` and `east` metres from the base.
const P = (north, east = 0) => ({ lat: BASE.lat + north / DEG, lon: BASE.lon + east / (DEG * Math.cos((BASE.lat * Math.PI) / 180)) });
const T0 = Date.parse('2026-06-10T08:00:00Z');
const fix = (north, east, s, speed) => ({ ...P(north, east), recorded_at: new Date(T0 + s * 1000).toISOString(), ...(speed === undefined ? {} : { speed_mps: speed }) });
const stop = (id, north, east = 0, extra = {}) => ({ id, ...P(north, east), ...extra });
// A straight drive east along the base's parallel, one fix every `step` metres each second.
const driveEast = (fromM, toM, step = 10, s0 = 0, speed) => {
  const out = [];
  for (let m = fromM, s = s0; step > 0 ? m <= toM : m >= toM; m += step, s += 1) out.push(fix(0, m, s, speed));
  return out;
};
const flagsOf = (r, type) => r.flags.filter((f) => f.type === type);

describe('inference', suiteLimit, () => {
  test('no usable fixes: every stop unvisited in input order', testLimit, () => {
    const r = inferRouteOrder({ fixes: [{ lat: 0, lon: 0, recorded_at: T0 }, { lat: 43.7, lon: 7.4, recorded_at: 'x' }], waypoints: [stop('b', 0), stop('a', 100)] });
    assert.deepEqual(r.orderedWaypointIds, ['b', 'a']);
    assert.deepEqual(r.visits, []);
    assert.deepEqual(r.unvisited, [{ waypointId: 'b', nearestApproachM: null }, { waypointId: 'a', nearestApproachM: null }]);
    assert.deepEqual(r.flags, [{ type: 'never_visited', waypointId: 'b' }, { type: 'never_visited', waypointId: 'a' }]);
    assert.deepEqual(inferRouteOrder(), { orderedWaypointIds: [], visits: [], unvisited: [], flags: [] });
  });

  test('radius, drove-past and never-visited boundaries', testLimit, () => {
    const rows = [
      { off: 40, visited: true },
      { off: 40.5, visited: false, flag: 'drove_past', nearest: 40 },
      { off: 41, visited: false, flag: 'drove_past', nearest: 41 },
      { off: 60, visited: false, flag: 'drove_past', nearest: 60 },
      { off: 119.6, visited: false, flag: 'drove_past', nearest: 120 },
      { off: 121, visited: false, flag: 'never_visited', nearest: 121 },
    ];
    for (const row of rows) {
      // The stop is north of one fix of the path; the rest of the path is far east.
      const r = inferRouteOrder({ fixes: [fix(0, 0, 0), fix(0, 500, 30)], waypoints: [stop('s', row.off)] });
      assert.equal(r.visits.length === 1, row.visited, `${row.off} m`);
      if (!row.visited) {
        assert.deepEqual(r.unvisited, [{ waypointId: 's', nearestApproachM: row.nearest }], `${row.off} m`);
        assert.equal(r.flags[0].type, row.flag, `${row.off} m`);
        if (row.flag === 'drove_past') assert.equal(r.flags[0].nearestApproachM, row.nearest);
      }
    }
  });

  test('visit order, unsorted and unusable fixes, visit record fields', testLimit, () => {
    const path = driveEast(0, 600, 10); // 61 fixes, 1 s apart
    const shuffled = [...path].reverse();
    shuffled.splice(7, 0, { lat: 0, lon: 0, recorded_at: path[0].recorded_at }, { ...P(0, 300), recorded_at: 'bad' });
    const waypoints = [stop('far', 500, 10), stop('c', 10, 500), stop('home', 0, 300, { is_home: true }), stop('a', -15, 100),
      stop('home2', 0, 300, { isHome: true }), { lat: P(0, 300).lat, lon: P(0, 300).lon }, stop('zero', 0, 0, { lat: 0, lon: 0 }), stop('b', 12, 300)];
    const r = inferRouteOrder({ fixes: shuffled, waypoints });
    assert.deepEqual(r.orderedWaypointIds, ['a', 'b', 'c', 'far']);
    const a = r.visits[0];
    // 40 m radius around a stop 15 m off the road at 100 m: entered at about 63 m, the fix at 70 m.
    assert.equal(a.fixIndex, 7);
    assert.equal(a.firstVisitMs, T0 + 7000);
    assert.equal(a.firstVisitAt, new Date(T0 + 7000).toISOString());
    assert.equal(a.nearestApproachM, 15);
    assert.equal(a.entryCount, 1);
    assert.equal(a.dwellMs, 6000, 'fixes without speed are slow: inside from 70 m to 130 m');
    assert.deepEqual(r.unvisited, [{ waypointId: 'far', nearestApproachM: 500 }]);
    assert.deepEqual(r.flags, [{ type: 'never_visited', waypointId: 'far' }]);
  });

  test('a re-entry is one visit at the first entry, flagged revisited', testLimit, () => {
    const fixes = [...driveEast(0, 200, 20, 0), ...driveEast(180, 0, -20, 11)];
    const r = inferRouteOrder({ fixes, waypoints: [stop('late', 0, 200), stop('s', 0, 40)] });
    assert.deepEqual(r.orderedWaypointIds, ['s', 'late']);
    assert.equal(r.visits[0].entryCount, 2);
    assert.equal(r.visits[0].firstVisitMs, T0);
    assert.deepEqual(r.flags, [{ type: 'revisited', waypointId: 's', entryCount: 2 }]);
  });

  test('ambiguous neighbours: distance and time limits', testLimit, () => {
    const rows = [
      { apart: 50, gapS: 30, flag: true },
      { apart: 80, gapS: 90, flag: true },
      { apart: 100, gapS: 30, flag: false },
      { apart: 50, gapS: 91, flag: false },
    ];
    for (const row of rows) {
      // Parked beside the first stop, then one jump to the second after the gap.
      const fixes = [fix(0, 0, 0), fix(0, row.apart, row.gapS)];
      const r = inferRouteOrder({ fixes, waypoints: [stop('second', 0, row.apart), stop('first', 0, 0)] });
      assert.deepEqual(r.orderedWaypointIds, ['first', 'second']);
      const amb = flagsOf(r, 'ambiguous');
      if (row.flag) assert.deepEqual(amb, [{ type: 'ambiguous', waypointIds: ['first', 'second'], deltaMs: row.gapS * 1000 }], JSON.stringify(row));
      else assert.deepEqual(amb, [], JSON.stringify(row));
    }
  });

  test('stops first entered on the same fix keep their input order; flags: per stop, then ambiguity', testLimit, () => {
    const r = inferRouteOrder({ fixes: [fix(0, 0, 0)], waypoints: [stop('z', 0, 20), stop('y', 0, -20), stop('gone', 900)] });
    assert.deepEqual(r.orderedWaypointIds, ['z', 'y', 'gone']);
    assert.deepEqual(r.flags.map((f) => f.type), ['never_visited', 'ambiguous']);
    assert.deepEqual(r.flags[1].waypointIds, ['z', 'y']);
  });

  test('requireDwell: passing at speed is driving past; a parked truck without speed stays', testLimit, () => {
    const fast = driveEast(0, 400, 10, 0, 10);
    const waypoints = [stop('passed', 0, 100)];
    assert.deepEqual(inferRouteOrder({ fixes: fast, waypoints }).orderedWaypointIds, ['passed']);
    const strict = inferRouteOrder({ fixes: fast, waypoints, options: { requireDwell: true } });
    assert.deepEqual(strict.visits, []);
    assert.deepEqual(strict.flags, [{ type: 'drove_past', waypointId: 'passed', nearestApproachM: 0 }]);

    const parked = [fix(0, 0, 0), ...Array.from({ length: 5 }, (_, i) => fix(0, 100, 10 + i * 5)), fix(0, 400, 60)];
    const p = inferRouteOrder({ fixes: parked, waypoints, options: { requireDwell: true } });
    assert.deepEqual(p.orderedWaypointIds, ['passed']);
    assert.equal(p.visits[0].dwellMs, 20000);
    assert.equal(p.visits[0].firstVisitMs, T0 + 10000);
    // One fast fix inside restarts the clock: 15 s on either side is not enough.
    const broken = [fix(0, 100, 0), fix(0, 100, 15), fix(0, 101, 16, 5), fix(0, 100, 31)];
    assert.deepEqual(inferRouteOrder({ fixes: broken, waypoints, options: { requireDwell: true } }).visits, []);
    const tuned = inferRouteOrder({ fixes: broken, waypoints, options: { requireDwell: true, dwellMs: 15000, dwellSpeedMps: null } });
    assert.equal(tuned.visits[0].dwellMs, 15000);
  });

  test('nearest approach and entries agree with measuring every pair', testLimit, () => {
    let seed = 3;
    const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    const fixes = Array.from({ length: 400 }, (_, i) => fix(300 * Math.sin(i / 40) + 20 * random(), i * 6, i));
    const waypoints = Array.from({ length: 40 }, (_, i) => stop(`w${i}`, 400 * random() - 200, 2400 * random()));
    const r = inferRouteOrder({ fixes, waypoints });
    assert.ok(r.visits.length >= 5 && r.unvisited.length >= 5, `${r.visits.length} visited`);
    const byId = new Map([...r.visits, ...r.unvisited].map((v) => [v.waypointId, v]));
    for (const wp of waypoints) {
      const ds = fixes.map((f) => haversineMeters(f.lat, f.lon, wp.lat, wp.lon));
      assert.equal(byId.get(wp.id).nearestApproachM, Math.round(Math.min(...ds)), wp.id);
      const first = ds.findIndex((d) => d <= DEFAULT_VISIT_RADIUS_M);
      assert.equal(byId.get(wp.id).fixIndex ?? -1, first, wp.id);
    }
  });

  test('options override the defaults; null falls back', testLimit, () => {
    const fixes = [fix(0, 0, 0), fix(0, 1000, 100)];
    const waypoints = [stop('s', 60)];
    assert.equal(inferRouteOrder({ fixes, waypoints, options: { radiusM: null } }).visits.length, 0);
    assert.equal(inferRouteOrder({ fixes, waypoints, options: { radiusM: 60 } }).visits.length, 1);
    assert.equal(inferRouteOrder({ fixes, waypoints, options: { drovePastM: 50 } }).flags[0].type, 'never_visited');
    assert.equal(DEFAULT_VISIT_RADIUS_M, 40);
  });
});

describe('cheapest insertion', suiteLimit, () => {
  const coords = { h: P(0, 0), a: P(0, 1000), b: P(0, 2000), c: P(0, 3000), mid: P(30, 1500), end: P(0, 4000), none: { lat: null, lon: 7 }, zero: { lat: 0, lon: 0 } };
  const d = (x, y) => haversineMeters(coords[x].lat, coords[x].lon, coords[y].lat, coords[y].lon);

  test('null when the stop or the order has no usable position', testLimit, () => {
    assert.equal(suggestWaypointInsertion(['a', 'b'], 'none', coords), null);
    assert.equal(suggestWaypointInsertion(['a', 'b'], 'zero', coords), null);
    assert.equal(suggestWaypointInsertion(['a', 'b'], 'missing', coords), null);
    assert.equal(suggestWaypointInsertion(['none', 'zero', 'missing'], 'a', coords), null);
    assert.equal(suggestWaypointInsertion(['a'], 'a', coords), null, 'the stop itself does not count');
    assert.equal(suggestWaypointInsertion([], 'a'), null);
  });

  test('one stop, no start point: before it wins the tie', testLimit, () => {
    const s = suggestWaypointInsertion(['a'], 'b', coords);
    assert.equal(s.index, 0);
    assert.equal(s.beforeId, 'a');
    assert.equal(s.addedMeters, d('a', 'b'));
    assert.equal(s.appendMeters, d('a', 'b'));
    assert.equal(s.addedMiles, s.addedMeters / METERS_PER_MILE);
  });

  test('with a start point, before the first costs the detour', testLimit, () => {
    const s = suggestWaypointInsertion(['b', 'c'], 'a', coords, { startCoords: coords.h });
    assert.equal(s.index, 0);
    assert.ok(Math.abs(s.addedMeters - (d('h', 'a') + d('a', 'b') - d('h', 'b'))) < 1e-6);
    assert.ok(s.addedMeters < 1, 'on the straight line home → first the detour is nil');
    const noStart = suggestWaypointInsertion(['b', 'c'], 'a', coords, { startCoords: { lat: 0, lon: 0 } });
    assert.equal(noStart.addedMeters, d('a', 'b'), 'an unusable start point is none');
  });

  test('a stop taken out of a driven order goes back between its neighbours', testLimit, () => {
    const order = ['a', 'none', 'mid', 'b', 'c', 'end'];
    const s = suggestWaypointInsertion(order, 'mid', coords, { startCoords: coords.h });
    // Index within the stops that have positions: a, b, c, end.
    assert.deepEqual([s.index, s.beforeId], [1, 'b']);
    assert.ok(Math.abs(s.addedMeters - (d('a', 'mid') + d('mid', 'b') - d('a', 'b'))) < 1e-6);
    assert.equal(s.appendMeters, d('end', 'mid'));
    const last = suggestWaypointInsertion(['a', 'b', 'c'], 'end', coords);
    assert.deepEqual([last.index, last.beforeId, last.addedMeters], [3, null, d('c', 'end')]);
    const asMap = suggestWaypointInsertion(['a', 'b'], 'mid', new Map(Object.entries(coords)));
    assert.equal(asMap.beforeId, 'b');
  });

  test('unreached stops are spliced in one by one; unplaceable ones go last', testLimit, () => {
    const got = spliceUnvisitedWaypoints(['a', 'c', 'end'], ['b', 'none', 'mid'], coords, { startCoords: coords.h });
    assert.deepEqual(got, ['a', 'mid', 'b', 'c', 'end', 'none']);
    assert.deepEqual(spliceUnvisitedWaypoints([], ['b', 'a'], coords), ['a', 'b'], 'the first goes in alone, the second before it on a tie');
    assert.deepEqual(spliceUnvisitedWaypoints(['a', 'b', 'c'], ['b'], coords), ['a', 'b', 'c'], 'one already listed moves, never doubles');
  });
});
