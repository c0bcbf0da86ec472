// Pure rules of a run's pickups on the device: the row's id from the run and the stop,
// which stops a resumed run counts as serviced, the run's record as two pages of one
// device write it, and the totals of a run closed from its stored rows.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { pickupRowId, servicedAtResume } from '../../desktop-dist/apps/quorvanel/webapp/pickup-rules.js';
import { mergeRunRecords, newSessionRecord, totalsFromRows, withFix, withPickup } from '../../desktop-dist/apps/quorvanel/webapp/session-rules.js';
import { fileLimit, suiteLimit, testLimit } from '../support/limits.js';

fileLimit(import.meta);

const RUN = 'run-1';
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

describe('pickup row id', suiteLimit, () => {
  test('one id per run and stop; none without either', testLimit, async () => {
    const id = await pickupRowId(RUN, '11');
    assert.match(id, UUID);
    assert.equal(await pickupRowId(RUN, 11), id, 'the same stop, named as a number');
    const others = await Promise.all([pickupRowId(RUN, '12'), pickupRowId('run-2', '11')]);
    assert.equal(new Set([id, ...others]).size, 3, 'another stop or another run is another row');
    for (const [session, stop] of [[null, '11'], [RUN, null], ['', '11'], [RUN, ' ']]) assert.equal(await pickupRowId(session, stop), null, `${session} ${stop}`);
  });
});

describe('serviced at resume', suiteLimit, () => {
  const row = (over = {}) => ({ session_id: RUN, published_waypoint_id: '11', waypoint_id: 'w11', extra_gallons: 30, ...over });
  const queued = (over) => ({ seq: 1, table: 'map_waypoint_pickup_events', row: row(over) });

  test('the mark, a queued row or a stored row of this run services the stop', testLimit, () => {
    const cases = [
      // what the device and the backend hold of stop 11, serviced, its gallons from a row
      ['nothing', {}, false, undefined],
      ['the mark only', { marked: ['11'] }, true, undefined],
      ['the queued row only (the page died before the mark)', { outboxItems: [queued()] }, true, 30],
      ['the stored row only (a drain sent it before the resume)', { serverRows: [row()] }, true, 30],
      ['the mark and the queued row', { marked: ['11'], outboxItems: [queued()] }, true, 30],
      ['the queued row over the stored one', { outboxItems: [queued({ extra_gallons: 60 })], serverRows: [row()] }, true, 60],
      ['a row of another run', { outboxItems: [queued({ session_id: 'run-0' })], serverRows: [row({ session_id: 'run-0' })] }, false, undefined],
      ['a row of another table', { outboxItems: [{ seq: 1, table: 'map_truck_locations', row: row() }] }, false, undefined],
      ['a stop without a published id', { serverRows: [row({ published_waypoint_id: null, waypoint_id: '11' })] }, true, 30],
    ];
    for (const [what, held, serviced, gallons] of cases) {
      const found = servicedAtResume({ sessionId: RUN, ...held });
      assert.equal(found.serviced.has('11'), serviced, what);
      assert.equal(found.gallons.get('11'), gallons, what);
    }
  });

  test('no run: only the marks count', testLimit, () => {
    const found = servicedAtResume({ sessionId: null, marked: ['12'], outboxItems: [queued({ session_id: null })] });
    assert.deepEqual([...found.serviced], ['12']);
  });
});

describe('the run record of two pages', suiteLimit, () => {
  const start = newSessionRecord({ id: RUN, identity: { truck_id: 't9' }, sessionType: 'normal', nowIso: '2026-03-02T07:00:00.000Z', stopsPlanned: 3 });

  test('a stop confirmed twice counts once, its last gallons standing', testLimit, () => {
    const record = withPickup(withPickup(withPickup(start, '11', 30), '12', 0), '11', 90);
    assert.deepEqual([record.stops_serviced, record.total_extra_gallons, record.serviced_stop_ids], [2, 90, ['11', '12']]);
  });

  test('one run: the union of stops, the larger counts, an end kept; another run replaces', testLimit, () => {
    const stopsTab = withPickup(withPickup({ ...start, gps_fix_count: 2 }, '11', 30), '12', 60);
    const fixesTab = { ...start, gps_fix_count: 9, distance_meters: 400, last_activity_at: '2026-03-02T08:00:00.000Z' };
    const ended = { ...stopsTab, ended_at: '2026-03-02T09:00:00.000Z', end_reason: 'completed' };
    const cases = [
      // stored, written, what the device then holds
      ['fixes over stops', stopsTab, fixesTab, { stops_serviced: 2, total_extra_gallons: 90, gps_fix_count: 9, distance_meters: 400, ended_at: null }],
      ['stops over fixes', fixesTab, stopsTab, { stops_serviced: 2, total_extra_gallons: 90, gps_fix_count: 9, distance_meters: 400, ended_at: null }],
      ['an open copy over the ended run', ended, fixesTab, { stops_serviced: 2, gps_fix_count: 9, ended_at: ended.ended_at, end_reason: 'completed' }],
      ['another run', ended, { ...fixesTab, id: 'run-2' }, { id: 'run-2', stops_serviced: 0, gps_fix_count: 9, ended_at: null }],
      ['nothing stored', null, stopsTab, { stops_serviced: 2, total_extra_gallons: 90, gps_fix_count: 2 }],
    ];
    for (const [what, stored, mine, expected] of cases) {
      const merged = mergeRunRecords(stored, mine);
      assert.deepEqual(Object.fromEntries(Object.keys(expected).map((k) => [k, merged[k]])), expected, what);
    }
    assert.equal(mergeRunRecords(fixesTab, stopsTab).last_activity_at, '2026-03-02T08:00:00.000Z', 'the later activity');
  });

  // Two pages each record and confirm on their own copy, then store it over what the
  // other stored: the device's record counts every fix of either page once and keeps the
  // gallons of each stop's latest confirmation, whichever page stores last.
  test('pages recording side by side: fixes add up per page, the latest confirmation of a stop stands', testLimit, () => {
    const at = (minute) => `2026-03-02T08:${String(minute).padStart(2, '0')}:00.000Z`;
    const fixes = (record, page, n) => Array.from({ length: n }).reduce((r) => withFix(r, page), record);
    const a = withPickup(fixes(start, 'A', 4), '11', 192, at(10));
    const b = withPickup(withPickup(fixes(start, 'B', 3), '11', 96, at(12)), '12', 0, at(13));
    const legacy = { ...start, gps_fix_count: 5 };
    const cases = [
      // stored, written, what the device then holds
      ['B over A', a, b, { gps_fix_count: 7, stops_serviced: 2, total_extra_gallons: 96 }],
      ['A over B', b, a, { gps_fix_count: 7, stops_serviced: 2, total_extra_gallons: 96 }],
      ['A over A and B', mergeRunRecords(a, b), fixes(a, 'A', 2), { gps_fix_count: 9, stops_serviced: 2, total_extra_gallons: 96 }],
      ['the same copy twice', a, a, { gps_fix_count: 4, stops_serviced: 1, total_extra_gallons: 192 }],
      ['a stop known from its row only, then confirmed', withPickup(start, '11', 30), a, { stops_serviced: 1, total_extra_gallons: 192 }],
      ['a record counted before the pages', legacy, fixes(legacy, 'A', 1), { gps_fix_count: 6 }],
      ['a page over a record counted before the pages', fixes(legacy, 'A', 1), legacy, { gps_fix_count: 6 }],
    ];
    for (const [what, stored, mine, expected] of cases) {
      const merged = mergeRunRecords(stored, mine);
      assert.deepEqual(Object.fromEntries(Object.keys(expected).map((k) => [k, merged[k]])), expected, what);
    }
  });

  test('a run closed from its stored rows counts each stop once, sums the gallons, counts the fixes', testLimit, () => {
    const pickup = (stop, gallons, extra = {}) => ({ id: `p-${stop}-${gallons}`, published_waypoint_id: stop, extra_gallons: gallons, ...extra });
    const cases = [
      // the run's row, its pickup rows, its fix rows, the totals it closes with
      ['a started run', { stops_serviced: 0, total_extra_gallons: 0, gps_fix_count: 1 }, [pickup('11', 96), pickup('12', 0), pickup('13', 48)], 12, { stops_serviced: 3, total_extra_gallons: 144, gps_fix_count: 12 }],
      ['a stop written twice', {}, [pickup('11', 96), pickup('11', 0)], 2, { stops_serviced: 1, total_extra_gallons: 96, gps_fix_count: 2 }],
      ['a stop named by its waypoint', {}, [pickup(null, 5, { waypoint_id: 'w9' }), pickup(null, 5, { waypoint_id: 'w9', id: 'other' })], 0, { stops_serviced: 1, total_extra_gallons: 10, gps_fix_count: 0 }],
      ['rows without a stop', {}, [{ id: 'x', extra_gallons: 1 }, { id: 'y', extra_gallons: 2 }], 0, { stops_serviced: 2, total_extra_gallons: 3, gps_fix_count: 0 }],
      ['a resumed run with more on its row', { stops_serviced: 4, total_extra_gallons: 60, gps_fix_count: 30 }, [], 20, { stops_serviced: 4, total_extra_gallons: 60, gps_fix_count: 30 }],
    ];
    for (const [what, row, pickups, fixCount, expected] of cases) assert.deepEqual(totalsFromRows(row, pickups, fixCount), expected, what);
  });

  test('a record kept before per-stop gallons keeps its total with its stops', testLimit, () => {
    const old = { ...start, serviced_stop_ids: ['11', '12'], stops_serviced: 2, total_extra_gallons: 75 };
    delete old.stop_gallons;
    const record = withPickup(old, '13', 5);
    assert.deepEqual([record.stops_serviced, record.total_extra_gallons], [3, 80]);
  });
});
