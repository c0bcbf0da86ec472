// The console's lookups over its loaded tables: what they answer, that they follow a
// load that replaces a table, and the window of a long list.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, suiteLimit, testLimit } from '../support/limits.js';
import {
  clientsById,
  entriesByWaypoint,
  memoOnSlices,
  routeNumbersOf,
  routeStopsOf,
  stopsByRoute,
  waypointsByCustomer,
  waypointsById,
} from '../../desktop-dist/admin/state-index.js';
import { getRouteStops } from '../../desktop-dist/admin/route-rules.js';
import { calendarIndex } from '../../desktop-dist/admin/calendar-rules.js';
import { windowRange } from '../../desktop-dist/admin/row-window.js';

fileLimit(import.meta);

const waypoints = [
  { id: 'w1', customer_id: 'c1', label: 'Front' },
  { id: 'w2', customer_id: 'c2', label: 'Lot' },
  { id: 'w3', customer_id: 'c1', label: 'Back' },
];
// Route 1 out of order with a tie at sort order 1 and a link to a waypoint not loaded;
// w2 also on route 2.
const routeWaypoints = [
  { route_number: 1, waypoint_id: 'w3', sort_order: 2 },
  { route_number: 2, waypoint_id: 'w2', sort_order: 0 },
  { route_number: 1, waypoint_id: 'w2', sort_order: 1 },
  { route_number: 1, waypoint_id: 'gone', sort_order: 0 },
  { route_number: 1, waypoint_id: 'w1', sort_order: 1 },
];
const labels = (stops) => stops.map((wp) => wp.label).join(',');

// The scan the lookups replace, as the console once ran it for every route.
function scannedStops(routeNumber, links, rows) {
  const byId = new Map(rows.map((wp) => [wp.id, wp]));
  return links
    .filter((link) => link.route_number === routeNumber)
    .sort((a, b) => (a.sort_order ?? 0) - (b.sort_order ?? 0))
    .map((link) => byId.get(link.waypoint_id))
    .filter(Boolean);
}

describe('state lookups', suiteLimit, () => {
  test('stops by route in sort order (ties in loaded order, missing waypoints dropped), routes and entries by waypoint', testLimit, () => {
    for (const n of [1, 2, 3]) assert.deepEqual(routeStopsOf(n, routeWaypoints, waypoints), scannedStops(n, routeWaypoints, waypoints), `route ${n}`);
    assert.equal(labels(routeStopsOf(1, routeWaypoints, waypoints)), 'Lot,Front,Back');
    assert.deepEqual(routeNumbersOf('w2', routeWaypoints), [1, 2]);
    assert.deepEqual(routeNumbersOf('nowhere', routeWaypoints), []);
    const entries = [{ waypoint_id: 'w1', service_id: 's1' }, { waypoint_id: 'w2', service_id: 's1' }, { waypoint_id: 'w1', service_id: 's2' }];
    assert.deepEqual(entriesByWaypoint(entries).get('w1').map((e) => e.service_id), ['s1', 's2']);
    assert.equal(labels(waypointsByCustomer(waypoints).get('c1')), 'Front,Back');
    assert.equal(clientsById([{ id: 'c1', name: 'Ann' }, { id: 'c1', name: 'Ann Shore' }]).get('c1').name, 'Ann Shore');
    // A caller may change what it was given without changing the next answer.
    routeStopsOf(1, routeWaypoints, waypoints).reverse();
    assert.equal(labels(routeStopsOf(1, routeWaypoints, waypoints)), 'Lot,Front,Back');
  });

  test('a load that replaces a table builds its lookups again; the same tables keep them', testLimit, () => {
    const byId = waypointsById(waypoints);
    assert.equal(waypointsById(waypoints), byId);
    assert.notEqual(waypointsById([...waypoints]), byId);
    const stops = stopsByRoute(routeWaypoints, waypoints);
    assert.equal(stopsByRoute(routeWaypoints, waypoints), stops);
    assert.notEqual(stopsByRoute([...routeWaypoints], waypoints), stops, 'new links');
    assert.notEqual(stopsByRoute(routeWaypoints, [...waypoints]), stops, 'new waypoints');
    let builds = 0;
    const memo = memoOnSlices(['a'], () => (builds += 1));
    const source = { a: [], b: 1 };
    memo(source);
    memo({ ...source, b: 2 });
    assert.equal(builds, 1);
    memo({ ...source, a: [] });
    assert.equal(builds, 2);
  });

  test('route stops follow reloaded links and waypoints, and patched rows as they stand', testLimit, () => {
    assert.equal(labels(getRouteStops(1, routeWaypoints, waypoints)), 'Lot,Front,Back');
    // A save reordered route 1 and renamed w1: the reload brings new arrays.
    const reordered = routeWaypoints.map((link) => (link.route_number === 1 && link.waypoint_id === 'w3' ? { ...link, sort_order: -1 } : link));
    assert.equal(labels(getRouteStops(1, reordered, waypoints)), 'Back,Lot,Front');
    const renamed = waypoints.map((wp) => (wp.id === 'w1' ? { ...wp, label: 'Gate' } : wp));
    assert.equal(labels(getRouteStops(1, reordered, renamed)), 'Back,Lot,Gate');
    // A flag patched into the loaded row shows at once.
    const rows = waypoints.map((wp) => ({ ...wp }));
    assert.equal(getRouteStops(2, routeWaypoints, rows)[0].is_inactive, undefined);
    rows[1].is_inactive = true;
    assert.equal(getRouteStops(2, routeWaypoints, rows)[0].is_inactive, true);
  });

  test('the calendar lookups follow a reload and read route weekdays patched in place', testLimit, () => {
    const routes = [{ route_number: 1, name: 'North', weekdays: ['Mon'] }];
    const state = { routes, routeWaypoints, waypoints, waypointServices: [], services: [], clients: [] };
    const index = calendarIndex(state);
    assert.equal(calendarIndex(state), index);
    routes[0].weekdays = ['Tue'];
    assert.deepEqual(calendarIndex(state).routeByNumber.get(1).weekdays, ['Tue']);
    const next = calendarIndex({ ...state, routes: [{ ...routes[0], name: 'Far North' }] });
    assert.notEqual(next, index);
    assert.equal(next.routeByNumber.get(1).name, 'Far North');
    assert.equal(labels(next.stopsByRoute.get(1)), 'Lot,Front,Back');
  });
});

describe('long lists', suiteLimit, () => {
  test('the drawn window covers the viewport and the overscan, within the list', testLimit, () => {
    const cases = [
      // list top at 100 px, 800 px viewport, 64 px rows: rows 0..11 show, 30 more after
      [{ count: 10000, rowPx: 64, listTop: 100, viewport: 800, overscan: 30 }, { start: 0, end: 41 }],
      // scrolled 64,000 px into the list: row 1000 at the top
      [{ count: 10000, rowPx: 64, listTop: -64000, viewport: 800, overscan: 30 }, { start: 970, end: 1043 }],
      // past the end and shorter lists are cut to the rows there are
      [{ count: 500, rowPx: 64, listTop: -64000, viewport: 800, overscan: 30 }, { start: 500, end: 500 }],
      [{ count: 20, rowPx: 64, listTop: 0, viewport: 800, overscan: 30 }, { start: 0, end: 20 }],
      // the list below the viewport: only the overscan rows
      [{ count: 10000, rowPx: 64, listTop: 2000, viewport: 800, overscan: 5 }, { start: 0, end: 5 }],
      // no row height measured (a hidden tab): a fallback height, never a division by 0
      [{ count: 10000, rowPx: 0, listTop: 0, viewport: 640, overscan: 0 }, { start: 0, end: 10 }],
    ];
    for (const [input, expected] of cases) assert.deepEqual(windowRange(input), expected, JSON.stringify(input));
  });
});
