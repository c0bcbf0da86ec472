// The dashboard's figures from the loaded runs, pickups, live rows and routes, the
// upcoming route days and the tables' sort rules. Plain records in and out.
import { formatLocalDate, normalizeWeekdays, routeRunsOnDate, toLocalDate, weekdayCodeForDate } from './scheduling.js';

export const DASHBOARD_LIVE_WINDOW_MIN = 10;
export const DASHBOARD_RECENT_LIMIT = 15;
export const DASHBOARD_UPCOMING_DAYS = 7;
export const DASHBOARD_SESSION_LIMIT = 500;
export const DASHBOARD_CAVEAT = 'Excludes simulations and Capture Order recordings. Ended-run counts include idle-closed and recovered (split) sessions. Seven-day stops and outcome mix use pickup events, which are sparse on older runs. Routes without weekdays do not appear under Upcoming.';

const DAY_MS = 24 * 60 * 60 * 1000;
const ms = (value) => (value instanceof Date ? value.getTime() : typeof value === 'number' ? value : Date.parse(value ?? ''));

export function isDashboardSession(s) {
  return Boolean(s) && !s.is_simulation && s.session_type !== 'order_capture' && !s.superseded_by_split;
}

export function filterDashboardSessions(sessions) {
  return (sessions ?? []).filter(isDashboardSession);
}

export function daysAgoIso(days, now = Date.now()) {
  return new Date(ms(now) - days * DAY_MS).toISOString();
}

export function isIsoInWindow(value, startIso = null, endIso = null) {
  const t = ms(value);
  if (value === null || value === undefined || value === '' || !Number.isFinite(t)) return false;
  if (startIso !== null && startIso !== undefined && t < ms(startIso)) return false;
  if (endIso !== null && endIso !== undefined && t > ms(endIso)) return false;
  return true;
}

export function countEndedRuns(sessions, days, now = Date.now()) {
  const start = daysAgoIso(days, now);
  const end = new Date(ms(now)).toISOString();
  return filterDashboardSessions(sessions).filter((s) => isIsoInWindow(s.ended_at, start, end)).length;
}

export function sumStopsServiced(sessions, days, now = Date.now()) {
  const start = daysAgoIso(days, now);
  const end = new Date(ms(now)).toISOString();
  return filterDashboardSessions(sessions)
    .filter((s) => isIsoInWindow(s.started_at, start, end))
    .reduce((sum, s) => sum + (Number.isFinite(Number(s.stops_serviced)) ? Number(s.stops_serviced) : 0), 0);
}

export function countPickupOutcomes(pickups) {
  const counts = { collected: 0, nothingOut: 0, other: 0, total: 0 };
  for (const p of pickups ?? []) {
    const outcome = p?.pickup_outcome;
    if (outcome === 'nothing_out') counts.nothingOut += 1;
    else if (outcome === 'collected' || outcome === null || outcome === undefined || outcome === '') counts.collected += 1;
    else counts.other += 1;
    counts.total += 1;
  }
  return counts;
}

export function latestSessionByTruck(sessions) {
  const latest = new Map();
  for (const s of sessions ?? []) {
    if (!s?.truck_id) continue;
    const have = latest.get(s.truck_id);
    const t = ms(s.started_at);
    if (!have || (Number.isFinite(t) && !(ms(have.started_at) >= t))) latest.set(s.truck_id, s);
  }
  return latest;
}

export function countLiveTrucks(liveRows, sessions, now = Date.now(), windowMin = DASHBOARD_LIVE_WINDOW_MIN) {
  const start = new Date(ms(now) - windowMin * 60000).toISOString();
  const latest = latestSessionByTruck(sessions);
  const live = new Set();
  for (const row of liveRows ?? []) {
    if (!row?.truck_id || !isIsoInWindow(row.recorded_at, start)) continue;
    const run = latest.get(row.truck_id);
    if (run && run.ended_at) continue;
    live.add(row.truck_id);
  }
  return live.size;
}

export function recentDashboardSessions(sessions, limit = DASHBOARD_RECENT_LIMIT) {
  return filterDashboardSessions(sessions)
    .slice()
    .sort((a, b) => compareSortValues(a.started_at, b.started_at, 'date', 'desc'))
    .slice(0, limit);
}

// Routes due on each day from `startDate` (a local date or YYYY-MM-DD), by weekday.
export function upcomingRouteDays(routes, startDate = new Date(), days = DASHBOARD_UPCOMING_DAYS, today = startDate) {
  const first = toLocalDate(startDate);
  const todayText = formatLocalDate(today);
  const rows = [];
  if (!first) return rows;
  for (let i = 0; i < days; i += 1) {
    const day = new Date(first.getFullYear(), first.getMonth(), first.getDate() + i, 12);
    const date = formatLocalDate(day);
    const weekday = weekdayCodeForDate(day);
    for (const route of routes ?? []) {
      if (route?.is_active === false) continue;
      const weekdays = normalizeWeekdays(route?.weekdays);
      if (weekdays.length === 0 || !routeRunsOnDate(weekdays, day)) continue;
      const name = String(route.name ?? '').trim() || `Route ${route.route_number}`;
      rows.push({ date, weekday, route_number: route.route_number, name, isToday: date === todayText, is_active: route.is_active !== false });
    }
  }
  return rows;
}

const isMissing = (v) => v === null || v === undefined || v === '' || (typeof v === 'number' && Number.isNaN(v));

// Missing values go last whatever the direction; so do non-numbers among numbers and
// unreadable dates among dates.
export function compareSortValues(a, b, type = 'text', dir = 'asc') {
  const sign = dir === 'desc' ? -1 : 1;
  if (isMissing(a) || isMissing(b)) return isMissing(a) === isMissing(b) ? 0 : isMissing(a) ? 1 : -1;
  if (type === 'number' || type === 'date') {
    const x = type === 'number' ? Number(a) : ms(a);
    const y = type === 'number' ? Number(b) : ms(b);
    const okX = Number.isFinite(x);
    const okY = Number.isFinite(y);
    if (!okX || !okY) return okX === okY ? 0 : okX ? -1 : 1;
    return sign * (x - y);
  }
  return sign * String(a).localeCompare(String(b), undefined, { numeric: true, sensitivity: 'base' });
}

export function nextSortState(current, key, type) {
  if (current?.key === key) return { key, type, dir: current.dir === 'asc' ? 'desc' : 'asc' };
  return { key, type, dir: type === 'text' ? 'asc' : 'desc' };
}

// `valueOf(row, key)` gives a row's sort value for a column key. The sort is stable.
export function sortRows(rows, sort, valueOf = (row, key) => row?.[key]) {
  if (!sort?.key) return (rows ?? []).slice();
  return (rows ?? [])
    .map((row, i) => ({ row, i, v: valueOf(row, sort.key) }))
    .sort((p, q) => compareSortValues(p.v, q.v, sort.type, sort.dir) || p.i - q.i)
    .map((e) => e.row);
}

export function buildDashboardKpis({ sessions = [], pickups = [], pickupsAvailable = true, liveRows = [], upcoming = [], now = Date.now() } = {}) {
  const counted = filterDashboardSessions(sessions);
  const stops7dFromSessions = counted.length ? sumStopsServiced(counted, 7, now) : null;
  const stops30dFromSessions = counted.length ? sumStopsServiced(counted, 30, now) : null;
  let stops7d = null;
  let stops7dSource = 'unavailable';
  if (pickupsAvailable) {
    stops7d = (pickups ?? []).length;
    stops7dSource = 'pickups';
  } else if (counted.length) {
    stops7d = stops7dFromSessions;
    stops7dSource = 'sessions';
  }
  return {
    runs7d: countEndedRuns(counted, 7, now),
    runs30d: countEndedRuns(counted, 30, now),
    stops7d,
    stops7dSource,
    stops7dFromSessions,
    stops30dFromSessions,
    liveTrucks: countLiveTrucks(liveRows, counted, now),
    pickupOutcomes: pickupsAvailable ? countPickupOutcomes(pickups) : null,
    routesDueToday: (upcoming ?? []).filter((row) => row.isToday).length,
    caveat: DASHBOARD_CAVEAT,
  };
}

export function formatKpiNumber(value) {
  return value === null || value === undefined || value === '' || !Number.isFinite(Number(value)) ? '—' : String(Number(value));
}

export function formatOutcomeMix(outcomes) {
  if (!outcomes?.total) return '—';
  const parts = [`${outcomes.collected} collected`, `${outcomes.nothingOut} nothing out`];
  if (outcomes.other) parts.push(`${outcomes.other} other`);
  return parts.join(' · ');
}
