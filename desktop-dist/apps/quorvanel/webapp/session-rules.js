// Rules of a run session: when a stored run may be resumed, when a left-over run is
// closed and how, and the row that goes to the backend. Pure: times are passed in.
import { pickupStopIdentity } from './pickup-rules.js';

export const SESSION_STORAGE_KEY = 'quorvanel_route_session';
export const SESSION_CHANNEL = 'quorvanel-session';
export const _SESSION_RESUME_WINDOW_MS = 6 * 3600 * 1000;
export const _SESSION_IDLE_TIMEOUT_MS = 5 * 3600 * 1000;
export const _SESSION_IDLE_CHECK_MS = 5 * 60 * 1000;
export const STALE_PROCEDURE_IDLE_HOURS = 5;

const ms = (iso) => {
  const t = Date.parse(iso ?? '');
  return Number.isFinite(t) ? t : null;
};

export function sameLocalDay(a, b) {
  const x = new Date(a);
  const y = new Date(b);
  return x.getFullYear() === y.getFullYear() && x.getMonth() === y.getMonth() && x.getDate() === y.getDate();
}

export function isOpen(record) {
  return Boolean(record && record.id && !record.ended_at);
}

export function lastActivityMs(record) {
  return ms(record?.last_activity_at) ?? ms(record?.started_at);
}

// The driver is not compared: a run goes on under another driver of the same truck.
export function mayResume(record, { truckId, routeNumber, sessionType, now }) {
  if (!isOpen(record)) return false;
  const started = ms(record.started_at);
  if (started === null) return false;
  return (
    (record.truck_id ?? null) === (truckId ?? null) &&
    (record.route_number ?? null) === (routeNumber ?? null) &&
    (record.session_type || 'normal') === sessionType &&
    sameLocalDay(started, now) &&
    now - started < _SESSION_RESUME_WINDOW_MS
  );
}

export function staleFlags(record, now) {
  const started = ms(record.started_at) ?? now;
  const active = lastActivityMs(record) ?? started;
  return {
    crossedDay: !sameLocalDay(started, now),
    tooOld: now - started >= _SESSION_RESUME_WINDOW_MS,
    wentIdle: now - active >= _SESSION_IDLE_TIMEOUT_MS,
  };
}

// What the page start does with a stored open run: keep it for a resume at GO, close it
// at its last activity (idle or from another day), or abandon it (only too old).
export function staleAction(flags) {
  if (flags.wentIdle || flags.crossedDay) return 'auto_close';
  if (flags.tooOld) return 'abandon';
  return 'keep';
}

export function idleExpired(record, now) {
  if (!isOpen(record)) return false;
  const active = lastActivityMs(record);
  return active !== null && now - active >= _SESSION_IDLE_TIMEOUT_MS;
}

export function closedRecord(record, reason, endedAtIso) {
  return { ...record, ended_at: endedAtIso, end_reason: reason };
}

export function autoClosedRecord(record) {
  const at = lastActivityMs(record) ?? Date.now();
  return closedRecord(record, 'auto_closed', new Date(at).toISOString());
}

export function newSessionRecord({ id, identity, isSimulation, sessionType, nowIso, stopsPlanned }) {
  return {
    id,
    driver_id: identity.driver_id ?? null,
    truck_id: identity.truck_id ?? null,
    route_number: identity.route_number ?? null,
    is_simulation: Boolean(isSimulation),
    session_type: sessionType || 'normal',
    started_at: nowIso,
    ended_at: null,
    end_reason: null,
    total_stops_planned: stopsPlanned,
    stops_serviced: 0,
    stops_skipped: 0,
    total_extra_gallons: 0,
    distance_meters: 0,
    gps_fix_count: 0,
    notes: '',
    last_activity_at: nowIso,
  };
}

// A run's pickups on its record (never in the row): the serviced stops and each one's
// extra gallons and time of confirmation. A stop counts once however often it is
// confirmed, the latest confirmation's gallons standing (as on the backend, where each
// confirmation is written onto the stop's one row); the totals follow from them.
function pickupsOf(record) {
  const ids = (record?.serviced_stop_ids ?? []).map(String);
  const gallons = { ...(record?.stop_gallons ?? {}) };
  // A record kept before the gallons were kept per stop: its total stays with its stops.
  if (record?.stop_gallons === undefined && ids.length > 0) ids.forEach((id, i) => (gallons[id] = i === 0 ? Number(record.total_extra_gallons) || 0 : 0));
  return { ids, gallons, at: { ...(record?.stop_served_at ?? {}) } };
}

function withCounts(record, ids, gallons, at) {
  const total = ids.reduce((sum, id) => sum + (Number(gallons[id]) || 0), 0);
  return { ...record, serviced_stop_ids: ids, stop_gallons: gallons, stop_served_at: at, stops_serviced: ids.length, total_extra_gallons: total };
}

// `atIso`: when the stop was confirmed (none for a stop known only from a stored row,
// which any confirmation on the device then outranks).
export function withPickup(record, stopId, extraGallons, atIso = null) {
  const { ids, gallons, at } = pickupsOf(record);
  const id = String(stopId);
  const when = { ...at };
  if (atIso) when[id] = atIso;
  else delete when[id];
  return withCounts(record, ids.includes(id) ? ids : [...ids, id], { ...gallons, [id]: Number(extraGallons) || 0 }, when);
}

// The run's recorded fixes per page of the device that recorded them: two pages on one
// run both record (each position under a row of its own), and each counts only into its
// own entry, so neither takes back or overwrites what the other counted. A record kept
// before the fixes were counted per page holds its count under "".
function fixCountsOf(record) {
  if (record?.fix_counts && typeof record.fix_counts === 'object') return { ...record.fix_counts };
  const count = Number(record?.gps_fix_count) || 0;
  return count > 0 ? { '': count } : {};
}

const sumOf = (counts) => Object.values(counts).reduce((sum, n) => sum + (Number(n) || 0), 0);

export function withFix(record, pageId) {
  const counts = fixCountsOf(record);
  counts[pageId] = (Number(counts[pageId]) || 0) + 1;
  return { ...record, fix_counts: counts, gps_fix_count: sumOf(counts) };
}

const later = (a, b) => ((Date.parse(a ?? '') || 0) >= (Date.parse(b ?? '') || 0) ? a : b);
const laterStrictly = (a, b) => (Date.parse(a ?? '') || 0) > (Date.parse(b ?? '') || 0);

// The run's record as two pages of the device wrote it: `mine` over `stored` when they
// are one run, never losing what the other page added. Serviced stops are the union
// (the counts follow from it), a stop's gallons those of its latest confirmation (mine
// when neither is later), the recorded fixes the sum over the pages of each page's
// larger count, the distance the larger, the last activity the later, and an end once
// set stays with its reason. Another run's record is simply replaced.
export function mergeRunRecords(stored, mine) {
  if (!mine) return stored ?? null;
  if (!stored || stored.id !== mine.id) return mine;
  const a = pickupsOf(stored);
  const b = pickupsOf(mine);
  const ids = [...new Set([...a.ids, ...b.ids])];
  const gallons = { ...a.gallons, ...b.gallons };
  const at = { ...a.at, ...b.at };
  for (const id of ids) {
    if (id in a.gallons && laterStrictly(a.at[id], b.at[id])) {
      gallons[id] = a.gallons[id];
      at[id] = a.at[id];
    }
  }
  const merged = withCounts({ ...stored, ...mine }, ids, gallons, at);
  const fa = fixCountsOf(stored);
  const fb = fixCountsOf(mine);
  const counts = { ...fa };
  for (const [page, n] of Object.entries(fb)) counts[page] = Math.max(Number(counts[page]) || 0, Number(n) || 0);
  merged.fix_counts = counts;
  merged.gps_fix_count = sumOf(counts);
  merged.distance_meters = Math.max(stored.distance_meters ?? 0, mine.distance_meters ?? 0);
  merged.stops_skipped = Math.max(stored.stops_skipped ?? 0, mine.stops_skipped ?? 0);
  merged.last_activity_at = later(stored.last_activity_at, mine.last_activity_at);
  const ended = stored.ended_at ? stored : mine;
  merged.ended_at = ended.ended_at ?? null;
  merged.end_reason = ended.end_reason ?? null;
  return merged;
}

// The totals of a run closed from what the backend stores of it, for a run left open by
// a page that is gone (its record with it): `pickups` its pickup rows, `fixCount` its
// location rows. Its stops are those of its rows (a stop once however often written),
// the gallons the sum of its rows; never below what its own `row` already carries.
export function totalsFromRows(row, pickups = [], fixCount = 0) {
  const stops = new Set(pickups.map((p) => pickupStopIdentity(p) ?? `row:${p?.id}`));
  const gallons = pickups.reduce((sum, p) => sum + (Number(p?.extra_gallons) || 0), 0);
  return {
    stops_serviced: Math.max(Number(row?.stops_serviced) || 0, stops.size),
    total_extra_gallons: pickups.length > 0 ? gallons : Number(row?.total_extra_gallons) || 0,
    gps_fix_count: Math.max(Number(row?.gps_fix_count) || 0, Number(fixCount) || 0),
  };
}

export function buildSessionRow(record) {
  return {
    id: record.id,
    driver_id: record.driver_id ?? null,
    truck_id: record.truck_id ?? null,
    route_number: record.route_number ?? null,
    is_simulation: Boolean(record.is_simulation),
    session_type: record.session_type || 'normal',
    started_at: record.started_at ?? null,
    ended_at: record.ended_at ?? null,
    end_reason: record.end_reason ?? null,
    total_stops_planned: record.total_stops_planned ?? 0,
    stops_serviced: record.stops_serviced ?? 0,
    stops_skipped: record.stops_skipped ?? 0,
    total_extra_gallons: record.total_extra_gallons ?? 0,
    distance_meters: Math.round(record.distance_meters ?? 0),
    gps_fix_count: record.gps_fix_count ?? 0,
    notes: record.notes ?? '',
  };
}

// The run identity: from the page's one parsed route number, never a second parse.
export function routeIdentity({ driverId, truckId, routeNumber }) {
  return {
    driver_id: driverId ?? null,
    truck_id: truckId ?? null,
    route_number: Number.isInteger(routeNumber) ? routeNumber : null,
  };
}

export function isAttributable(identity) {
  return Boolean(identity.driver_id || identity.truck_id);
}
