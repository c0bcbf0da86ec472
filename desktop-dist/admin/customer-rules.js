// Rules of the Customers tab: the search over customers and their stops, the name of
// a new customer, the schedule and route-context texts of a stop, the proposed stop
// number of a placement and the season months a toggle writes.
import { hasUsableWaypointCoords, isWaypointCurrentlyActive, routeDisplayName } from './route-rules.js';

export const DEFAULT_SEASON = Object.freeze({ start: 4, end: 11 });

// Indexes over one loaded copy (waypoints by customer, entries by waypoint, services by
// id), so that a keystroke or an opened customer never scans the arrays per row.
export function buildCustomerIndex({ waypoints = [], waypointServices = [], services = [], routeWaypoints = [] }) {
  const waypointsByCustomer = new Map();
  for (const wp of waypoints) {
    const key = String(wp.customer_id ?? '');
    if (!waypointsByCustomer.has(key)) waypointsByCustomer.set(key, []);
    waypointsByCustomer.get(key).push(wp);
  }
  const servicesById = new Map(services.map((s) => [String(s.id), s]));
  const entriesByWaypoint = new Map();
  for (const entry of waypointServices) {
    const key = String(entry.waypoint_id);
    if (!entriesByWaypoint.has(key)) entriesByWaypoint.set(key, []);
    entriesByWaypoint.get(key).push(entry);
  }
  const routesByWaypoint = new Map();
  const linksByRoute = new Map();
  for (const link of routeWaypoints) {
    const key = String(link.waypoint_id);
    if (!routesByWaypoint.has(key)) routesByWaypoint.set(key, new Set());
    routesByWaypoint.get(key).add(Number(link.route_number));
    const number = Number(link.route_number);
    if (!linksByRoute.has(number)) linksByRoute.set(number, []);
    linksByRoute.get(number).push(link);
  }
  const waypointsById = new Map(waypoints.map((wp) => [String(wp.id), wp]));
  return { waypointsByCustomer, servicesById, entriesByWaypoint, routesByWaypoint, linksByRoute, waypointsById, routeStops: new Map(), searchText: new Map() };
}

// A route's waypoints in sort order (links to waypoints not loaded dropped), sorted once
// per route and index.
export function indexedRouteStops(index, routeNumber) {
  const number = Number(routeNumber);
  let stops = index.routeStops.get(number);
  if (!stops) {
    stops = [...(index.linksByRoute.get(number) ?? [])]
      .sort((a, b) => (a.sort_order ?? 0) - (b.sort_order ?? 0))
      .map((link) => index.waypointsById.get(String(link.waypoint_id)))
      .filter(Boolean);
    index.routeStops.set(number, stops);
  }
  return stops;
}

function customerSearchText(index, client) {
  const key = String(client.id);
  let text = index.searchText.get(key);
  if (text === undefined) {
    const parts = [client.name, client.phone, client.email, client.notes];
    const names = [];
    for (const wp of index.waypointsByCustomer.get(key) ?? []) {
      parts.push(wp.label, wp.address, wp.notes);
      for (const entry of index.entriesByWaypoint.get(String(wp.id)) ?? []) {
        const service = index.servicesById.get(String(entry.service_id));
        if (service) names.push(service.name);
      }
    }
    text = [...parts, ...names].map((p) => String(p ?? '')).join(' ').toLowerCase();
    index.searchText.set(key, text);
  }
  return text;
}

// Makes the search text of `clients` from `from` on until `more()` turns false; answers
// where it stopped.
export function prepareSearchText(index, clients, from, more) {
  let at = from;
  while (at < clients.length && more()) {
    customerSearchText(index, clients[at]);
    at += 1;
  }
  return at;
}

export function filterClients(clients, index, query) {
  const q = String(query ?? '').trim().toLowerCase();
  if (!q) return clients;
  return clients.filter((client) => customerSearchText(index, client).includes(q));
}

export function nextNewClientName(clients) {
  const taken = new Set((clients ?? []).map((c) => String(c.name ?? '').toLowerCase()));
  let n = 1;
  while (taken.has(`new client ${n}`)) n += 1;
  return `New Client ${n}`;
}

export function clientContactText(client) {
  return String(client.phone ?? '').trim() || String(client.email ?? '').trim() || 'No contact info';
}

// Active stop numbers of an ordered list: the currently active ones 1, 2, 3 …
export function activeStopNumbers(orderedWaypoints, date) {
  const numbers = new Map();
  let n = 0;
  for (const wp of orderedWaypoints) if (isWaypointCurrentlyActive(wp, date)) numbers.set(String(wp.id), ++n);
  return numbers;
}

const CADENCE_LABELS = { weekly: 'Weekly', biweekly: 'Biweekly', monthly: 'Monthly' };

export function cadenceShortLabel(entry) {
  return CADENCE_LABELS[entry?.frequency] ?? 'Weekly';
}

// [{ routeNumber, name, stopNumber | null, days }] for each route holding the stop,
// ascending. `stopsOf(routeNumber)` answers the route's ordered waypoint rows.
export function waypointRouteContext(waypointId, routeNumbers, routes, stopsOf, date) {
  return [...routeNumbers]
    .sort((a, b) => a - b)
    .map((number) => {
      const route = routes.find((r) => Number(r.route_number) === number);
      const weekdays = Array.isArray(route?.weekdays) ? route.weekdays : [];
      return {
        routeNumber: number,
        name: routeDisplayName(route, number),
        stopNumber: activeStopNumbers(stopsOf(number), date).get(String(waypointId)) ?? null,
        days: weekdays,
      };
    });
}

export function scheduleSummaryText(primaryEntry, context) {
  const cadence = primaryEntry ? cadenceShortLabel(primaryEntry) : '';
  const prefix = cadence ? `${cadence} ` : '';
  if (context.length === 0) return `${prefix}· not on a route yet`;
  const routes = context.map((c) => {
    const stop = c.stopNumber ? ` · stop ${c.stopNumber}` : '';
    const days = c.days.length ? c.days.join('·') : 'no weekdays';
    return `${c.name}${stop} (${days})`;
  });
  return `${prefix}· ${routes.join(' · ')}`;
}

// The number the waypoint would have on the route when inserted before `beforeId` (at
// the end when none or not found): its active stop number, else its 1-based position.
export function placementStopNum(routeStops, waypoint, beforeId, date) {
  const others = routeStops.filter((wp) => String(wp.id) !== String(waypoint.id));
  const at = beforeId == null ? -1 : others.findIndex((wp) => String(wp.id) === String(beforeId));
  const order = [...others];
  order.splice(at < 0 ? order.length : at, 0, waypoint);
  return activeStopNumbers(order, date).get(String(waypoint.id)) ?? order.indexOf(waypoint) + 1;
}

// The stop order "Add to route" writes.
export function orderWithInsertion(routeWaypointIds, waypointId, beforeId) {
  const order = routeWaypointIds.filter((id) => String(id) !== String(waypointId));
  const at = beforeId == null ? -1 : order.findIndex((id) => String(id) === String(beforeId));
  order.splice(at < 0 ? order.length : at, 0, waypointId);
  return order;
}

// The two season columns a toggle or a month select writes.
export function seasonColumns({ seasonal, start, end }) {
  if (!seasonal) return { seasonal_start_month: null, seasonal_end_month: null };
  const month = (value, fallback) => {
    const n = Number(value);
    return Number.isInteger(n) && n >= 1 && n <= 12 ? n : fallback;
  };
  return { seasonal_start_month: month(start, DEFAULT_SEASON.start), seasonal_end_month: month(end, DEFAULT_SEASON.end) };
}

export function placementEligible(waypoint) {
  return Boolean(waypoint) && hasUsableWaypointCoords(waypoint) && !waypoint.needs_geocode;
}
