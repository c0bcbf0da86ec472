// Route and stop helpers used across the console: which routes hold a stop, a route's
// stops in order, a stop's name and season, its primary service entry, the weekdays a
// route's name spells, and the planned-stop count of a run. Plain data in, plain data
// out.
import { normalizeWeekdays } from '../shared/scheduling.js';
import { formatStopsServiced, plannedCustomerStops } from '../shared/reporting.js';
import { routeStopsOf } from './state-index.js';

export const MONTH_NAMES = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

export function getRouteNumbersForWaypoint(routeWaypoints, waypointId) {
  const numbers = new Set();
  for (const link of routeWaypoints) if (link.waypoint_id === waypointId) numbers.add(link.route_number);
  return [...numbers].sort((a, b) => a - b);
}

// A route's waypoints in sort order; links whose waypoint is not loaded are dropped.
// The routes are sorted once per pair of loaded arrays: a card or a tab asks for each
// route in turn, and each scan would cost the whole tables.
export function getRouteStops(routeNumber, routeWaypoints, waypoints) {
  return routeStopsOf(routeNumber, routeWaypoints, waypoints);
}

export function getWaypointDisplayName(wp) {
  const label = String(wp?.label ?? '').trim();
  return label || (wp?.address ?? '');
}

export function hasUsableWaypointCoords(wp) {
  const lat = wp?.lat;
  const lon = wp?.lon;
  return Number.isFinite(lat) && Number.isFinite(lon) && !(lat === 0 && lon === 0);
}

// The month of the last date text read: a calendar drawing asks for one date's month
// for each seasonal stop of every route.
let lastText = null;
let lastMonth = 0;

function monthOf(date) {
  if (date instanceof Date) return date.getMonth() + 1;
  if (typeof date === 'string' && date === lastText) return lastMonth;
  const match = /^(\d{4})-(\d{2})-(\d{2})/.exec(String(date ?? ''));
  if (!match) return new Date().getMonth() + 1;
  if (typeof date === 'string') [lastText, lastMonth] = [date, Number(match[2])];
  return Number(match[2]);
}

// Whether the stop counts whatever the month (true), never (false), or as its season
// decides (null).
function standing(wp) {
  if (!wp || wp.needs_geocode || wp.is_inactive) return false;
  if (!wp.seasonal_start_month || !wp.seasonal_end_month) return true;
  return null;
}

function inSeason(wp, month) {
  const start = Number(wp.seasonal_start_month);
  const end = Number(wp.seasonal_end_month);
  if (!Number.isFinite(start) || !Number.isFinite(end)) return true;
  return start <= end ? month >= start && month <= end : month >= start || month <= end;
}

// Whether the stop counts on `date` (a Date or YYYY-MM-DD; today by default): never
// when it needs geocoding or is paused; with both season months set, only from the
// start month to the end month, wrapping over the new year when start > end.
export function isWaypointCurrentlyActive(wp, date = new Date()) {
  return standing(wp) ?? inSeason(wp, monthOf(date));
}

// How many of `waypoints` count on `date`, as isWaypointCurrentlyActive decides: the
// month is read once for the list (the Services tab counts every entry at each drawing).
export function countCurrentlyActive(waypoints, date = new Date()) {
  let month = 0;
  let n = 0;
  for (const wp of waypoints) if (standing(wp) ?? inSeason(wp, month || (month = monthOf(date)))) n += 1;
  return n;
}

// The stop's entry of the service "Garbage", else its first entry, else null.
export function getPrimaryCadenceForWaypoint(waypointId, waypointServices, services) {
  const entries = waypointServices.filter((entry) => entry.waypoint_id === waypointId);
  if (entries.length === 0) return null;
  const garbage = services.find((s) => String(s.name ?? '').trim().toLowerCase() === 'garbage');
  return (garbage && entries.find((entry) => entry.service_id === garbage.id)) || entries[0];
}

export function routeDisplayName(route, routeNumber = route?.route_number) {
  const name = String(route?.name ?? '').trim();
  return name || `Route ${routeNumber}`;
}

export function routesForWaypoint(waypointId, routeWaypoints, routes) {
  return getRouteNumbersForWaypoint(routeWaypoints, waypointId).map((number) => {
    const route = routes.find((r) => r.route_number === number);
    return {
      route_number: number,
      weekdays: Array.isArray(route?.weekdays) ? route.weekdays : [],
      name: routeDisplayName(route, number),
    };
  });
}

const DAY_WORDS = [
  ['Mon', 'monday', ['mon']],
  ['Tue', 'tuesday', ['tue', 'tues']],
  ['Wed', 'wednesday', ['wed']],
  ['Thu', 'thursday', ['thur', 'thurs']],
  ['Fri', 'friday', ['fri']],
  ['Sat', 'saturday', ['sat']],
  ['Sun', 'sunday', ['sun']],
];

// Made once: the Calendar's weekday list asks for every route without days at each
// drawing.
const DAY_PATTERNS = DAY_WORDS.map(([code, full, shorts]) => [
  code,
  new RegExp(`${full}s?\\b`),
  new RegExp(`\\b(?:${shorts.join('|')})\\b`),
]);

// The weekdays a route's name spells: a full day name, singular or plural, ending at a
// word boundary (anything may stand before it, as in "everymonday"), or a short form as
// a whole word. Monday first.
export function inferWeekdaysFromRouteName(name) {
  const text = String(name ?? '').toLowerCase();
  return DAY_PATTERNS.filter(([, full, short]) => full.test(text) || short.test(text)).map(([code]) => code);
}

export function formatWeekdaysShort(weekdays) {
  const days = normalizeWeekdays(weekdays);
  return days.length ? days.join('·') : 'No days set';
}

// Planned customer stops of a run row, given the route's current stops (waypoint rows
// that may carry `is_home`), or null when unknown.
export function _sessionPlannedStops(session, routeStops) {
  return plannedCustomerStops(session, routeStops);
}

export function _formatStopsServiced(serviced, planned) {
  return formatStopsServiced(serviced, planned);
}

export { normalizeWeekdays };
