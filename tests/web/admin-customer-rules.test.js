// The rules of the console's Customers tab.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, suiteLimit, testLimit } from '../support/limits.js';
import {
  buildCustomerIndex,
  clientContactText,
  filterClients,
  indexedRouteStops,
  nextNewClientName,
  orderWithInsertion,
  placementStopNum,
  scheduleSummaryText,
  seasonColumns,
  waypointRouteContext,
} from '../../desktop-dist/admin/customer-rules.js';

fileLimit(import.meta);

const clients = [
  { id: 'c1', name: 'Ann Shore', phone: '555', email: '', notes: '' },
  { id: 'c2', name: 'Bo Quay', phone: '', email: 'bo@x', notes: 'gate code' },
  { id: 'c3', name: 'Cy Dune', phone: '', email: '', notes: '' },
];
const data = {
  waypoints: [
    { id: 'w1', customer_id: 'c1', label: 'Front', address: '1 Rue Grimaldi' },
    { id: 'w2', customer_id: 'c2', label: 'Back lot', address: '7 Quai Antoine' },
  ],
  services: [{ id: 's1', name: 'Garbage' }, { id: 's2', name: 'Yard Waste' }],
  waypointServices: [
    { waypoint_id: 'w1', service_id: 's1' },
    { waypoint_id: 'w2', service_id: 's2' },
  ],
};

describe('customers', suiteLimit, () => {
  test('search over names, contacts, notes, stops and service names', testLimit, () => {
    const index = buildCustomerIndex(data);
    const names = (q) => filterClients(clients, index, q).map((c) => c.id);
    assert.deepEqual(names('  '), ['c1', 'c2', 'c3']);
    assert.deepEqual(names('yard waste'), ['c2']);
    assert.deepEqual(names('GRIMALDI'), ['c1']);
    assert.deepEqual(names('gate'), ['c2']);
    assert.deepEqual(names('nothing'), []);
  });

  test('a route\'s stops from the index follow sort order and skip waypoints not loaded', testLimit, () => {
    const routeWaypoints = [
      { route_number: 3, waypoint_id: 'w2', sort_order: 2 },
      { route_number: '3', waypoint_id: 'gone', sort_order: 1 },
      { route_number: 3, waypoint_id: 'w1', sort_order: 0 },
      { route_number: 4, waypoint_id: 'w2', sort_order: 0 },
    ];
    const index = buildCustomerIndex({ ...data, routeWaypoints });
    assert.deepEqual(indexedRouteStops(index, 3).map((wp) => wp.id), ['w1', 'w2']);
    assert.equal(indexedRouteStops(index, '3'), indexedRouteStops(index, 3));
    assert.deepEqual(indexedRouteStops(index, 9), []);
  });

  test('new customer names fill the lowest free number, case-blind', testLimit, () => {
    assert.equal(nextNewClientName([{ name: 'New Client 1' }, { name: 'new client 2' }]), 'New Client 3');
    assert.equal(nextNewClientName([{ name: 'New Client 2' }]), 'New Client 1');
    assert.equal(nextNewClientName([]), 'New Client 1');
    assert.deepEqual(clients.map(clientContactText), ['555', 'bo@x', 'No contact info']);
  });

  test('schedule summary and route context number active stops only', testLimit, () => {
    const stops = {
      2: [{ id: 'a' }, { id: 'x', is_inactive: true }, { id: 'w' }],
      5: [{ id: 'w', is_inactive: true }],
    };
    const routes = [{ route_number: 2, name: 'North', weekdays: ['Mon', 'Thu'] }, { route_number: 5, name: '' }];
    const context = waypointRouteContext('w', new Set([5, 2]), routes, (n) => stops[n], new Date(2026, 5, 1));
    assert.deepEqual(context.map((c) => [c.routeNumber, c.name, c.stopNumber]), [[2, 'North', 2], [5, 'Route 5', null]]);
    assert.equal(scheduleSummaryText({ frequency: 'biweekly' }, context), 'Biweekly · North · stop 2 (Mon·Thu) · Route 5 (no weekdays)');
    assert.equal(scheduleSummaryText(null, []), '· not on a route yet');
  });

  test('placement: the proposed number, and the order written', testLimit, () => {
    const route = [{ id: 'a' }, { id: 'b', is_inactive: true }, { id: 'c' }];
    const date = new Date(2026, 5, 1);
    assert.equal(placementStopNum(route, { id: 'n' }, 'c', date), 2);
    assert.equal(placementStopNum(route, { id: 'n' }, null, date), 3);
    assert.equal(placementStopNum(route, { id: 'n', is_inactive: true }, 'b', date), 2);
    assert.deepEqual(orderWithInsertion(['a', 'n', 'c'], 'n', 'a'), ['n', 'a', 'c']);
    assert.deepEqual(orderWithInsertion(['a', 'c'], 'n', 'gone'), ['a', 'c', 'n']);
  });

  test('season columns: on gives April to November; off clears both', testLimit, () => {
    assert.deepEqual(seasonColumns({ seasonal: true }), { seasonal_start_month: 4, seasonal_end_month: 11 });
    assert.deepEqual(seasonColumns({ seasonal: true, start: '11', end: 2 }), { seasonal_start_month: 11, seasonal_end_month: 2 });
    assert.deepEqual(seasonColumns({ seasonal: false, start: 3, end: 4 }), { seasonal_start_month: null, seasonal_end_month: null });
  });
});
