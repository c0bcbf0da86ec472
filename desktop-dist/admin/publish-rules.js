// What a route publishes to the drivers, as a pure function of the loaded tables and
// a date: the home row, then one row per currently active stop of the stored order.
import { normalizeAlert } from '../shared/waypoint-alerts.js';
import { buildPublishedServiceLabels } from '../shared/service-attrs.js';
import { getRouteStops, isWaypointCurrentlyActive } from './route-rules.js';

const isFiniteNumber = (v) => typeof v === 'number' && Number.isFinite(v);

export function homeIsUsable(home) {
  return Boolean(String(home?.address ?? '').trim()) && isFiniteNumber(home?.lat) && isFiniteNumber(home?.lon);
}

// Active stop numbers (1-based among the currently active stops) by waypoint id.
export function computeActiveStopNumbers(waypointIds, waypointsById, date = new Date()) {
  const numbers = new Map();
  let n = 0;
  for (const id of waypointIds ?? []) {
    const wp = waypointsById.get(id);
    if (wp && isWaypointCurrentlyActive(wp, date)) numbers.set(id, ++n);
  }
  return numbers;
}

function entriesByService(waypointServices, waypointId) {
  const map = new Map();
  for (const entry of waypointServices) if (entry.waypoint_id === waypointId) map.set(entry.service_id, entry);
  return map;
}

const orNull = (value) => (value === undefined || value === null || value === '' || value === 0 ? null : value);

function stopRow(routeNumber, wp, sortOrder, tables) {
  const { clients, services, waypointServices } = tables;
  const entries = entriesByService(waypointServices, wp.id);
  const withEntry = services.filter((s) => entries.has(s.id));
  const garbage = services.find((s) => String(s.name ?? '').trim().toLowerCase() === 'garbage');
  const primary = garbage ? entries.get(garbage.id) : null;
  const customer = clients.find((c) => c.id === wp.customer_id);
  return {
    route_number: routeNumber,
    waypoint_id: wp.id,
    customer_id: wp.customer_id ?? null,
    address: wp.address ?? '',
    lat: wp.lat,
    lon: wp.lon,
    sort_order: sortOrder,
    nickname: wp.label ?? '',
    is_home: false,
    customer_name: customer?.name ?? '',
    service_names: buildPublishedServiceLabels(services, entries),
    service_colors: withEntry.map((s) => s.color),
    frequency: orNull(primary?.frequency),
    cart_count: orNull(primary?.cart_count),
    gallons_per_cart: orNull(primary?.gallons_per_cart),
    cadence_anchor_date: orNull(primary?.cadence_anchor_date),
    notes: wp.notes ?? '',
    alert: normalizeAlert(wp.alert),
    photo_url: wp.photo_url ?? '',
    photo_provider: wp.photo_provider ?? '',
    photo_ref: wp.photo_ref ?? '',
    photo_attribution: wp.photo_attribution ?? '',
    photo_captured_at: wp.photo_captured_at ?? null,
    photo_status: wp.photo_status ?? 'pending',
    street_view_status: wp.street_view_status ?? 'unknown',
    street_view_pano_id: wp.street_view_pano_id ?? '',
  };
}

function homeRow(routeNumber, home) {
  return {
    route_number: routeNumber,
    waypoint_id: null,
    address: home.address,
    lat: home.lat,
    lon: home.lon,
    sort_order: 0,
    nickname: String(home.name ?? '').trim() || 'Home',
    is_home: true,
    customer_name: '',
    service_names: [],
    service_colors: [],
    notes: home.notes ?? '',
    alert: '',
    photo_url: '',
    photo_provider: '',
    photo_ref: '',
    photo_attribution: '',
    photo_captured_at: null,
    photo_status: 'pending',
    street_view_status: 'unknown',
    street_view_pano_id: '',
  };
}

// `tables`: { routes, home, waypoints, routeWaypoints, clients, services,
// waypointServices } as loaded. Answers [] when the route is not live.
export function buildPublishedRows(tables, routeNumber, date = new Date()) {
  const route = tables.routes.find((r) => r.route_number === routeNumber);
  if (!route?.is_active || !homeIsUsable(tables.home)) return [];
  const active = getRouteStops(routeNumber, tables.routeWaypoints, tables.waypoints).filter((wp) =>
    isWaypointCurrentlyActive(wp, date),
  );
  if (active.length === 0) return [];
  return [homeRow(routeNumber, tables.home), ...active.map((wp, i) => stopRow(routeNumber, wp, i + 1, tables))];
}
