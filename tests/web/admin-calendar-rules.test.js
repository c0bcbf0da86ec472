// Calendar cells and the day panel, over a small team: two routes, a customer with a
// weekly and a biweekly stop, a seasonal stop and a route without weekdays.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, suiteLimit, testLimit } from '../support/limits.js';
import {
  buildCalendarIndex,
  calendarCellContent,
  dayPanelModel,
  matchCustomers,
  routeDueCounts,
  routesNeedingWeekdays,
  stopVerdict,
} from '../../desktop-dist/admin/calendar-rules.js';

fileLimit(import.meta);

const team = {
  routes: [
    { route_number: 1, name: 'North', weekdays: ['Mon', 'Thu'] },
    { route_number: 2, name: '', weekdays: ['Mon'] },
    { route_number: 3, name: 'Spare', weekdays: [] },
  ],
  clients: [
    { id: 'c1', name: 'Acme Bakery', phone: '555-0101', email: 'a@x.test' },
    { id: 'c2', name: 'Birch Farm', phone: '', email: 'birch@x.test' },
  ],
  services: [{ id: 'g', name: 'Garbage' }, { id: 'r', name: 'Recycling' }],
  waypoints: [
    { id: 'w1', customer_id: 'c1', label: 'Front', address: '1 Main' },
    { id: 'w2', customer_id: 'c1', label: '', address: '2 Main' },
    { id: 'w3', customer_id: 'c2', label: 'Barn', seasonal_start_month: 5, seasonal_end_month: 9 },
    { id: 'home', is_home: true, label: 'Depot' },
  ],
  waypointServices: [
    { waypoint_id: 'w1', service_id: 'r', frequency: 'monthly', cadence_anchor_date: null },
    { waypoint_id: 'w1', service_id: 'g', frequency: 'weekly' },
    // Biweekly, anchored on Monday 2026-12-07: due 12-07 and 12-21, not 12-14.
    { waypoint_id: 'w2', service_id: 'g', frequency: 'biweekly', cadence_anchor_date: '2026-12-07' },
  ],
  routeWaypoints: [
    { route_number: 1, waypoint_id: 'home', sort_order: 0 },
    { route_number: 1, waypoint_id: 'w1', sort_order: 1 },
    { route_number: 1, waypoint_id: 'w2', sort_order: 2 },
    { route_number: 1, waypoint_id: 'w3', sort_order: 3 },
    { route_number: 2, waypoint_id: 'w2', sort_order: 0 },
  ],
};
const index = buildCalendarIndex(team);

describe('calendar cells', suiteLimit, () => {
  test('no filter: the routes running that day, up to three chips', () => {
    const monday = calendarCellContent(index, '2026-12-14');
    assert.deepEqual(
      { active: monday.active, label: monday.label, title: monday.title, chips: monday.chips },
      { active: true, label: 'R1 R2', title: 'North, Route 2', chips: [1, 2] },
    );
    const tuesday = calendarCellContent(index, '2026-12-15');
    assert.equal(tuesday.active, false);
    assert.equal(calendarCellContent(index, '2026-12-14', { routeFilter: 2 }).label, 'R2');
  });

  test('highlighted route: due of total, off days muted, home and out-of-season not due', () => {
    const cases = [
      // December: w3 out of season; w2 biweekly off on 12-14.
      ['2026-12-14', { active: true, muted: false, label: '1', title: '1 of 3 stops due on North' }],
      ['2026-12-21', { active: true, muted: false, label: '2', title: '2 of 3 stops due on North' }],
      ['2026-12-15', { active: false, muted: true, label: '', title: '' }],
      // June: w3 in season.
      ['2027-06-07', { active: true, muted: false, label: '3', title: '3 of 3 stops due on North' }],
    ];
    for (const [date, want] of cases) {
      const cell = calendarCellContent(index, date, { highlight: 1 });
      assert.deepEqual({ active: cell.active, muted: cell.muted, label: cell.label, title: cell.title }, want, date);
    }
    const none = buildCalendarIndex({ ...team, waypointServices: team.waypointServices.map((e) => ({ ...e, frequency: 'biweekly', cadence_anchor_date: '2026-12-07' })) });
    assert.equal(calendarCellContent(none, '2026-12-14', { highlight: 1 }).title, 'North runs — no stops due');
  });

  test('customer filter, with and without a highlighted route', () => {
    const one = calendarCellContent(index, '2026-12-14', { customerId: 'c1' });
    assert.deepEqual([one.active, one.label, one.title, one.chips], [true, '1', '1 stop due', []]);
    const two = calendarCellContent(index, '2026-12-21', { customerId: 'c1' });
    assert.equal(two.title, '2 stops due');
    const onRoute2 = calendarCellContent(index, '2026-12-21', { customerId: 'c1', highlight: 2 });
    assert.deepEqual([onRoute2.active, onRoute2.title], [true, '1 stop due on Route 2']);
    const offDay = calendarCellContent(index, '2026-12-22', { customerId: 'c1', highlight: 2 });
    assert.deepEqual([offDay.active, offDay.title], [false, '0 stops due on Route 2']);
  });
});

describe('day panel', suiteLimit, () => {
  test('routes of the day: focus, pills, due and not-due rows', () => {
    const model = dayPanelModel(index, '2026-12-14', { focus: 99 });
    assert.equal(model.kind, 'routes');
    assert.equal(model.focusedRoute, 1, 'an unknown focus falls back to the first running route');
    assert.deepEqual(model.pills.map((p) => [p.route_number, p.text, p.active]), [[1, '1/3 due', true], [2, '0/1 due', false]]);
    assert.equal(model.card.summary, '1 of 3 stops due');
    assert.deepEqual(model.card.due.map((r) => [r.title, r.detail]), [['Front', 'Acme Bakery · Weekly · Due']]);
    assert.deepEqual(model.card.notDue.map((r) => r.detail), ['Acme Bakery · Biweekly · Skip', 'Birch Farm · Weekly · Hidden']);
    assert.equal(dayPanelModel(index, '2026-12-14', { focus: 2 }).focusedRoute, 2);
  });

  test('no route that day, with and without a route filter', () => {
    assert.equal(
      dayPanelModel(index, '2026-12-15').message,
      'No scheduled routes on Tue. Assign weekdays below or clear filters.',
    );
    assert.equal(
      dayPanelModel(index, '2026-12-17', { routeFilter: 2 }).message,
      'No scheduled routes on Thu for this filter. Assign weekdays below or clear filters.',
    );
  });

  test('customer filter: each stop with status and route buttons', () => {
    const model = dayPanelModel(index, '2026-12-14', { customerId: 'c1', highlight: 2 });
    assert.deepEqual(
      model.stops.map((s) => [s.title, s.cadence, s.status, s.routes.map((r) => [r.name, r.due, r.active])]),
      [
        ['Front', 'Weekly', 'Due today', [['North', true, false]]],
        ['2 Main', 'Biweekly', 'Not this day', [['North', false, false], ['Route 2', false, true]]],
      ],
    );
    assert.equal(dayPanelModel(index, '2026-12-14', { customerId: 'c2' }).stops[0].status, 'Hidden');
  });

  test('an unanchored biweekly stop is due and needs an anchor', () => {
    const loose = buildCalendarIndex({
      ...team,
      waypointServices: [{ waypoint_id: 'w1', service_id: 'g', frequency: 'biweekly', cadence_anchor_date: null }],
    });
    const model = dayPanelModel(loose, '2026-12-14', { focus: 1 });
    assert.equal(model.card.summary, '2 of 3 stops due · 1 need anchor');
    assert.match(model.card.due[0].detail, /Due · set anchor$/);
  });
});

// A route's counts decide its running day once for all its stops; they stay the count of
// each stop's own verdict, over two weeks, for routes with and without weekdays and
// stops paused, waiting for a geocode, out of season or without an anchor.
test('the due counts of a route are those of its stops, verdict by verdict', testLimit, () => {
  const mixed = buildCalendarIndex({
    ...team,
    waypoints: [
      ...team.waypoints,
      { id: 'w4', customer_id: 'c2', label: 'Shed', is_inactive: true },
      { id: 'w5', customer_id: 'c2', label: 'Gate', needs_geocode: true },
      { id: 'w6', customer_id: 'c2', label: 'Pen', seasonal_start_month: 11, seasonal_end_month: 2 },
    ],
    waypointServices: [
      ...team.waypointServices,
      { waypoint_id: 'w6', service_id: 'g', frequency: 'biweekly', cadence_anchor_date: null },
      { waypoint_id: 'w3', service_id: 'g', frequency: 'monthly', cadence_anchor_date: '2026-12-03' },
    ],
    routeWaypoints: [
      ...team.routeWaypoints,
      ...['w4', 'w5', 'w6', 'w1'].map((id, i) => ({ route_number: 3, waypoint_id: id, sort_order: i })),
      ...['w6', 'w3'].map((id, i) => ({ route_number: 2, waypoint_id: id, sort_order: 5 + i })),
    ],
  });
  for (let day = 7; day <= 20; day += 1) {
    const date = `2026-12-${String(day).padStart(2, '0')}`;
    for (const n of [1, 2, 3]) {
      const stops = (mixed.stopsByRoute.get(n) ?? []).filter((wp) => !wp.is_home);
      const verdicts = stops.map((wp) => stopVerdict(mixed, wp, n, date));
      assert.deepEqual(
        routeDueCounts(mixed, n, date),
        { due: verdicts.filter((v) => v.due).length, total: stops.length, needAnchor: verdicts.filter((v) => v.needsAnchor).length },
        `route ${n} on ${date}`,
      );
    }
  }
});

test('banner count and customer search', testLimit, () => {
  assert.equal(routesNeedingWeekdays(team.routes), 1);
  assert.deepEqual(matchCustomers(team.clients, 'BIRCH').map((c) => c.id), ['c2']);
  assert.deepEqual(matchCustomers(team.clients, '0101').map((c) => c.id), ['c1']);
  assert.deepEqual(matchCustomers(team.clients, 'x.test').length, 2);
  assert.deepEqual(matchCustomers(team.clients, '  '), []);
  assert.equal(matchCustomers(Array.from({ length: 20 }, (_, i) => ({ id: i, name: 'Same' })), 'same').length, 8);
});
