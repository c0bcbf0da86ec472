import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  stopIdentity,
  isStopServiced,
  listUnservicedStops,
  nextNavIndexAfterService,
  findArrivedCustomerStop,
  findArrivedReturnHome,
  remainingStopsForNav,
  isOffConfiguredOrder,
  isReusableRouteResponse,
  computeStopsSkipped,
  buildProgressPayload,
  parseProgressPayload,
  shouldResumeProgress,
  pickNearestUnserviced,
} from '../../desktop-dist/shared/any-order-nav.js';
import { fileLimit, suiteLimit, testLimit } from '../support/limits.js';

fileLimit(import.meta);
// Stops on a line east of home, 100 m apart; distances are plain metres along x.
const stop = (id, x) => ({ id, lat: 0, lon: x });
const A = stop('a', 100);
const B = stop('b', 200);
const C = stop('c', 300);
const HOME = { id: 'h', lat: 0, lon: 0, isHome: true, isReturnHome: true };
const LIST = [A, B, C, HOME];
const dist = (la, lo, lb, lob) => Math.hypot(la - lb, lo - lob);

describe('stop identity and serviced sets', suiteLimit, () => {
  test('identity prefers id, then waypointId, then waypoint_id, as text', testLimit, () => {
    for (const [entry, expected] of [
      [{ id: 17, waypointId: 4 }, '17'],
      [{ waypoint_id: 9 }, '9'],
      [{ id: null, waypointId: 0 }, '0'],
      [{}, null],
      [null, null],
    ]) {
      assert.equal(stopIdentity(entry), expected, JSON.stringify(entry));
    }
  });

  test('a list of texts works like a set; no identity is never serviced', testLimit, () => {
    assert.equal(isStopServiced({ id: 5 }, ['5']), true);
    assert.equal(isStopServiced({ id: 5 }, new Set(['5'])), true);
    assert.equal(isStopServiced({}, ['null']), false);
    assert.deepEqual(listUnservicedStops(LIST, ['b']), [A, C]);
    assert.deepEqual(listUnservicedStops(LIST, 'junk'), [A, B, C]);
  });
});

describe('next target and arrival', suiteLimit, () => {
  test('next target: nearest open stop, then home, then done', testLimit, () => {
    const near = nextNavIndexAfterService({ lat: 0, lon: 290, displayList: LIST, servicedIds: [], justServiced: A, distanceFn: dist });
    assert.deepEqual([near.index, near.reason], [2, 'nearest']);
    const home = nextNavIndexAfterService({ lat: 0, lon: 0, displayList: LIST, servicedIds: ['a', 'b'], justServiced: C, distanceFn: dist });
    assert.deepEqual([home.index, home.reason], [3, 'return_home']);
    const done = nextNavIndexAfterService({ lat: 0, lon: 0, displayList: [A], servicedIds: [], justServiced: A, distanceFn: dist });
    assert.deepEqual([done.index, done.reason, done.stop], [1, 'done', null]);
    // Equal distances keep the earlier entry; the caller's set is not changed.
    const serviced = new Set();
    assert.equal(pickNearestUnserviced(0, 150, LIST, serviced, dist).id, 'a');
    nextNavIndexAfterService({ lat: 0, lon: 0, displayList: LIST, servicedIds: serviced, justServiced: A, distanceFn: dist });
    assert.equal(serviced.size, 0);
  });

  test('arrival slack: 20, 26.5, 24 after 19, 24 after 18 with a 25 m radius', testLimit, () => {
    const one = [stop('s', 0)];
    const radiusFn = () => 25;
    const at = (x, prevById) =>
      findArrivedCustomerStop({ lat: 0, lon: x, displayList: one, servicedIds: [], radiusFn, distanceFn: dist, prevById });
    const prev = {};
    assert.equal(at(20, prev)?.id, 's');
    assert.equal(at(26.5, prev), null);
    assert.equal(at(24, { s: 19 })?.id, 's');
    assert.equal(at(24, { s: 18 }), null);
    assert.equal(prev.s, 26.5, 'the record is updated inside or outside the radius');
  });

  test('the nearer of two stops inside their radii wins; serviced and home are skipped', testLimit, () => {
    const list = [stop('x', 10), stop('y', 4), HOME];
    const hit = findArrivedCustomerStop({ lat: 0, lon: 0, displayList: list, servicedIds: [], radiusFn: () => 30, distanceFn: dist });
    assert.deepEqual([hit.id, hit.index], ['y', 1]);
    const next = findArrivedCustomerStop({ lat: 0, lon: 0, displayList: list, servicedIds: ['y'], radiusFn: () => 30, distanceFn: dist });
    assert.equal(next.id, 'x');
    assert.equal(findArrivedCustomerStop({ lat: 0, lon: 0, displayList: list, radiusFn: () => 'x', distanceFn: dist }), null);
    assert.equal(findArrivedCustomerStop({ lat: 0, lon: 0, displayList: list, distanceFn: dist }), null);
  });

  test('return home only once every stop is done', testLimit, () => {
    const args = { lat: 0, lon: 1, displayList: LIST, radiusFn: () => 30, distanceFn: dist };
    assert.equal(findArrivedReturnHome({ ...args, servicedIds: ['a', 'b'] }), null);
    const prev = {};
    assert.equal(findArrivedReturnHome({ ...args, servicedIds: ['a', 'b', 'c'], prevById: prev })?.index, 3);
    assert.equal(prev.__return_home__, 1);
  });
});

describe('routing through the remaining stops', suiteLimit, () => {
  test('remaining stops and off-plan', testLimit, () => {
    const cases = [
      // cursor, serviced, remaining ids, off-plan
      [2, ['b'], ['c', 'a', 'h'], true],
      [0, [], ['a', 'b', 'c', 'h'], false],
      [3, ['a', 'b', 'c'], ['h'], false],
      [9, [], ['h'], true],
      ['x', [], ['a', 'b', 'c', 'h'], true],
      [1, ['b'], ['b', 'a', 'c', 'h'], true],
    ];
    for (const [cursor, serviced, ids, off] of cases) {
      assert.deepEqual(remainingStopsForNav(LIST, cursor, serviced).map((e) => e.id), ids, `cursor ${cursor}`);
      assert.equal(isOffConfiguredOrder(LIST, cursor, serviced), off, `off-plan at ${cursor}`);
    }
    assert.deepEqual(remainingStopsForNav([], 0, []), []);
  });

  test('a stored response is reused only as a whole loop or as the same trimmed request', testLimit, () => {
    const line = { coordinates: [[0, 0], [1, 1]] };
    const legs = (n) => Array.from({ length: n }, () => ({ steps: [] }));
    const full = { legs: legs(4), geometry: line, _liveRemainingCount: 0 };
    // After a jump before GO, a trimmed reply over 3 of 4 remaining entries can have as
    // many legs as the whole loop: it must not be driven as the loop.
    const trimmed = { legs: legs(4), geometry: line, _liveRemainingCount: 3, _liveTargetId: '12' };
    const noTarget = { legs: legs(2), geometry: line, _liveRemainingCount: 2 };
    const cases = [
      [full, { expectedFullLegCount: 4, remainingCount: 2, targetId: 'b' }, true],
      [{ ...full, _liveRemainingCount: undefined }, { expectedFullLegCount: 4, remainingCount: 4, targetId: 'a' }, false],
      [trimmed, { expectedFullLegCount: 4, remainingCount: 2, targetId: '12' }, false],
      [trimmed, { expectedFullLegCount: 4, remainingCount: 3, targetId: 12 }, true],
      [trimmed, { expectedFullLegCount: 4, remainingCount: 3, targetId: '13' }, false],
      [noTarget, { expectedFullLegCount: 4, remainingCount: 2, targetId: 'a' }, false],
      [{ legs: [], geometry: line, _liveRemainingCount: 0 }, { expectedFullLegCount: 0 }, false],
      [{ legs: legs(4), geometry: { coordinates: [] }, _liveRemainingCount: 0 }, { expectedFullLegCount: 4 }, false],
      [null, {}, false],
    ];
    for (const [response, args, expected] of cases) {
      assert.equal(isReusableRouteResponse(response, args), expected, JSON.stringify(args));
    }
  });

  test('skipped counts', testLimit, () => {
    for (const [planned, serviced, expected] of [
      [10, 7, 3],
      [10, 12, 0],
      ['x', 3, 0],
      [10, undefined, 10],
      [-1, 0, 0],
      [10, -2, 10],
      [9.6, 2.4, 8],
    ]) {
      assert.equal(computeStopsSkipped(planned, serviced), expected, `${planned}/${serviced}`);
    }
  });
});

describe('progress record', suiteLimit, () => {
  const now = Date.parse('2026-03-04T12:00:00.000Z');
  const ago = (ms) => new Date(now - ms).toISOString();
  const H = 60 * 60 * 1000;

  test('build keeps the field order and turns sets into text lists', testLimit, () => {
    const record = buildProgressPayload({ routeNumber: 7, currentStopIndex: 2, routeStarted: 1, servicedStopIds: new Set([4, 'b']), savedAt: 'T' });
    assert.deepEqual(Object.keys(record), ['schemaVersion', 'routeNumber', 'currentStopIndex', 'routeStarted', 'servicedStopIds', 'savedAt']);
    assert.deepEqual(record, { schemaVersion: 3, routeNumber: 7, currentStopIndex: 2, routeStarted: true, servicedStopIds: ['4', 'b'], savedAt: 'T' });
    assert.match(buildProgressPayload({ servicedStopIds: 'x' }).savedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  });

  test('parse and resume', testLimit, () => {
    const v3 = (extra) => JSON.stringify({ schemaVersion: 3, routeNumber: 7, currentStopIndex: 1, routeStarted: true, servicedStopIds: ['a'], savedAt: ago(H), ...extra });
    const cases = [
      // stored, route, parsed?, resumes?
      [v3(), 7, true, true],
      [v3(), '7', true, true],
      [v3(), 8, false, false],
      [v3({ schemaVersion: 1 }), 7, false, false],
      [v3({ currentStopIndex: -1 }), 7, false, false],
      [v3({ currentStopIndex: 1.5 }), 7, false, false],
      [v3({ savedAt: ago(12 * H - 60000) }), 7, true, true],
      [v3({ savedAt: ago(12 * H) }), 7, true, true],
      [v3({ savedAt: ago(12 * H + 60000) }), 7, true, false],
      [v3({ savedAt: 'not a date' }), 7, true, false],
      [v3({ servicedStopIds: ['a', 'b', 'c'] }), 7, true, false],
      [JSON.stringify({ schemaVersion: 2, routeNumber: 7, currentStopIndex: 3, savedAt: ago(H) }), 7, true, true],
      [JSON.stringify({ schemaVersion: 2, routeNumber: 7, currentStopIndex: 3 }), 7, true, false],
      ['{broken', 7, false, false],
      [null, 7, false, false],
    ];
    for (const [stored, route, parsed, resumes] of cases) {
      const record = parseProgressPayload(stored, route);
      assert.equal(record !== null, parsed, `${stored} parsed`);
      assert.equal(shouldResumeProgress(record, LIST, { nowMs: now }), resumes, `${stored} resumes`);
    }
    const v2 = parseProgressPayload(JSON.stringify({ schemaVersion: 2, routeNumber: 7, currentStopIndex: 3, servicedStopIds: ['a'] }), 7);
    assert.equal(v2.servicedStopIds.size, 0, 'a version 2 record has no serviced set');
    assert.equal(v2.savedAt, null);
  });
});
