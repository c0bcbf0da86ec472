// Rules that turn run rows, pickup events and GPS fixes into what the office reads
// about a run: its status, figures recomputed from the child rows, the distance of a
// trace without its jumps, and the planned stop count. Plain records in and out.

export const EARTH_RADIUS_M = 6371000;
export const LIVE_WINDOW_MIN = 10;
export const JUMP_LIMIT_M = 8000;
export const SIM_JUMP_LIMIT_M = 1500;

// Metres on a sphere of radius EARTH_RADIUS_M: the one distance of the office's
// reports, the run recording and the driver's route load.
export function haversineMeters(lat1, lon1, lat2, lon2) {
  const rad = Math.PI / 180;
  const dLat = (lat2 - lat1) * rad;
  const dLon = (lon2 - lon1) * rad;
  const a = Math.sin(dLat / 2) ** 2 + Math.cos(lat1 * rad) * Math.cos(lat2 * rad) * Math.sin(dLon / 2) ** 2;
  return 2 * EARTH_RADIUS_M * Math.asin(Math.min(1, Math.sqrt(a)));
}

function timeOf(value) {
  if (value === null || value === undefined || value === '') return NaN;
  if (typeof value === 'number') return value;
  return value instanceof Date ? value.getTime() : Date.parse(value);
}

// Whole minutes are not taken: the age is fractional. A missing or unreadable time is
// infinitely old.
export function minutesSince(value, now = Date.now()) {
  const t = timeOf(value);
  if (!Number.isFinite(t)) return Infinity;
  return (timeOf(now) - t) / 60000;
}

export function isOpenRouteSession(session) {
  return Boolean(session) && !session.ended_at;
}

const END_REASONS = {
  completed: { label: 'Completed', cls: 'ok' },
  abandoned: { label: 'Abandoned', cls: 'warn' },
  auto_closed: { label: 'Ended (idle)', cls: 'muted' },
  split: { label: 'Recovered', cls: 'ok' },
  backfilled: { label: 'Backfilled', cls: 'muted' },
};

// A stored end is final: the fixes that trail a run's last tap (uploads catching up, the
// truck driving back) do not reopen it. Only an open row is judged by its recent GPS, so
// a run still reporting fixes reads as running however long ago it began.
export function deriveSessionStatus(session, { lastFixAt = null, activeWindowMin = LIVE_WINDOW_MIN, now = Date.now() } = {}) {
  if (!session) return { label: 'Unknown', cls: 'muted' };
  if (!session.ended_at && lastFixAt && minutesSince(lastFixAt, now) < activeWindowMin) return { label: 'In progress', cls: 'live' };
  const byReason = END_REASONS[session.end_reason];
  if (byReason) return { ...byReason };
  if (!session.ended_at) {
    return minutesSince(session.started_at, now) < activeWindowMin
      ? { label: 'In progress', cls: 'live' }
      : { label: 'Abandoned', cls: 'warn' };
  }
  return { label: 'Ended', cls: 'muted' };
}

const hasCoords = (fix) => Number.isFinite(fix?.lat) && Number.isFinite(fix?.lon);

export function gpsPathMaxLegM(session) {
  return session?.is_simulation ? SIM_JUMP_LIMIT_M : JUMP_LIMIT_M;
}

// Legs longer than `maxLegM` (a simulator placing the truck, a receiver's glitch) are
// left out rather than counted as driving.
export function pathDistanceMeters(fixes, maxLegM = JUMP_LIMIT_M) {
  let total = 0;
  const list = fixes ?? [];
  for (let i = 1; i < list.length; i += 1) {
    const a = list[i - 1];
    const b = list[i];
    if (!hasCoords(a) || !hasCoords(b)) continue;
    const leg = haversineMeters(a.lat, a.lon, b.lat, b.lon);
    if (leg <= maxLegM) total += leg;
  }
  return Math.round(total);
}

export function deriveSessionMetricsFromGps(session, fixes) {
  if (!fixes?.length) return null;
  return { distance_meters: pathDistanceMeters(fixes, gpsPathMaxLegM(session)), gps_fix_count: fixes.length };
}

export function totalExtraGallonsFromPickups(pickups) {
  return (pickups ?? []).reduce((sum, p) => sum + (Number.isFinite(Number(p?.extra_gallons)) ? Number(p.extra_gallons) : 0), 0);
}

// The row aggregates of an open run are stale until it ends, and a stored distance can
// run high when uploads race, so the child rows win. A trace read that stopped at its
// ceiling (`traceCut`) covers only part of the run: the stored distance and fix count
// then stay.
export function withLiveSessionMetrics(session, pickups, fixes, { traceCut = false } = {}) {
  if (!session) return session;
  const gps = traceCut ? null : deriveSessionMetricsFromGps(session, fixes);
  const next = gps ? { ...session, ...gps } : { ...session };
  if (!session.ended_at) {
    next.stops_serviced = (pickups ?? []).length;
    next.total_extra_gallons = totalExtraGallonsFromPickups(pickups);
  }
  return next;
}

const isHomeStop = (stop) => Boolean(stop?.is_home ?? stop?.isHome);

// Planned customer stops of a run from the route's current stop list: the home never
// counts, though older runs stored it in their count.
export function plannedCustomerStops(session, routeStops) {
  const stored = Number.isFinite(session?.total_stops_planned) ? session.total_stops_planned : null;
  if (session?.route_number === null || session?.route_number === undefined) return stored;
  const stops = routeStops ?? [];
  if (stops.length === 0) return stored;
  const customers = stops.filter((stop) => !isHomeStop(stop)).length;
  if (customers > 0) return customers;
  if (stored !== null && stored === stops.length && stops.some(isHomeStop)) return Math.max(0, stored - 1);
  return stored;
}

export function formatStopsServiced(serviced, planned) {
  const done = Number.isFinite(Number(serviced)) && serviced !== null && serviced !== '' ? Number(serviced) : 0;
  return Number.isFinite(planned) && planned !== null ? `${done} / ${planned}` : String(done);
}

// Runs inside local-day bounds given as instants, of one truck, without simulations
// unless asked.
export function filterReportSessions(sessions, { fromIso = null, toIso = null, truckId = null, includeSimulations = false } = {}) {
  const from = fromIso ? Date.parse(fromIso) : null;
  const to = toIso ? Date.parse(toIso) : null;
  return (sessions ?? []).filter((s) => {
    if (s.superseded_by_split || s.session_type === 'order_capture') return false;
    if (!includeSimulations && s.is_simulation) return false;
    if (truckId && s.truck_id !== truckId) return false;
    const t = Date.parse(s.started_at);
    if (from !== null && !(t >= from)) return false;
    if (to !== null && !(t <= to)) return false;
    return true;
  });
}

export function summarizeReportSession(session, pickups, fixes, options = {}) {
  const run = withLiveSessionMetrics(session, pickups, fixes, options);
  const lastFixAt = fixes?.length ? fixes[fixes.length - 1].recorded_at : null;
  return {
    session: run,
    status: deriveSessionStatus(run, { lastFixAt, now: options.now }),
    nothingOut: (pickups ?? []).filter((p) => p.pickup_outcome === 'nothing_out').length,
  };
}
