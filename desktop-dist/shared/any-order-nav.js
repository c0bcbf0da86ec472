// Stop sequencing and route progress. The configured stop order is advice for the line
// and the turn instructions; the driver may service stops in any order. These pure
// rules say which stop an entry is, which are done, where to go next, whether the truck
// has arrived at any open stop, what to route through and when a run may resume.
// Nothing here throws on bad input: a missing list or set is empty.

export const PROGRESS_SCHEMA_VERSION = 3;
export const PROGRESS_MAX_AGE_MS = 12 * 60 * 60 * 1000;
const RETURN_HOME_KEY = '__return_home__';

const present = (value) => value !== null && value !== undefined;
const finite = (value) => typeof value === 'number' && Number.isFinite(value);
const listOf = (value) => (Array.isArray(value) ? value : []);

export function stopIdentity(entry) {
  if (!entry) return null;
  if (present(entry.id)) return String(entry.id);
  if (present(entry.waypointId)) return String(entry.waypointId);
  if (present(entry.waypoint_id)) return String(entry.waypoint_id);
  return null;
}

function servicedSet(serviced) {
  if (serviced instanceof Set) return new Set([...serviced].map(String));
  if (Array.isArray(serviced)) return new Set(serviced.map(String));
  return new Set();
}

export function isCustomerStop(entry) {
  return Boolean(entry) && !entry.isHome && !entry.isReturnHome;
}

export function isStopServiced(entry, serviced) {
  const id = stopIdentity(entry);
  return id !== null && servicedSet(serviced).has(id);
}

export function listUnservicedStops(displayList = [], serviced = new Set()) {
  const done = servicedSet(serviced);
  return listOf(displayList).filter((entry) => isCustomerStop(entry) && !done.has(stopIdentity(entry)));
}

export function pickNearestUnserviced(lat, lon, displayList, serviced, distanceFn) {
  if (!finite(lat) || !finite(lon) || typeof distanceFn !== 'function') return null;
  let best = null;
  for (const stop of listUnservicedStops(displayList, serviced)) {
    if (!finite(stop.lat) || !finite(stop.lon)) continue;
    const distanceM = distanceFn(lat, lon, stop.lat, stop.lon);
    if (best === null || distanceM < best.distanceM) best = { stop, distanceM, id: stopIdentity(stop) };
  }
  return best;
}

export function indexOfStop(displayList, entryOrId) {
  const id = typeof entryOrId === 'object' ? stopIdentity(entryOrId) : present(entryOrId) ? String(entryOrId) : null;
  if (id === null) return -1;
  return listOf(displayList).findIndex((entry) => stopIdentity(entry) === id);
}

export function indexOfReturnHome(displayList) {
  return listOf(displayList).findIndex((entry) => Boolean(entry?.isReturnHome));
}

export function nextNavIndexAfterService({ lat, lon, displayList, servicedIds, justServiced, distanceFn } = {}) {
  const list = listOf(displayList);
  const done = servicedSet(servicedIds);
  const justId = stopIdentity(justServiced);
  if (justId !== null) done.add(justId);
  const nearest = pickNearestUnserviced(lat, lon, list, done, distanceFn);
  if (nearest) return { index: indexOfStop(list, nearest.id), reason: 'nearest', stop: nearest.stop };
  const home = indexOfReturnHome(list);
  if (home >= 0) return { index: home, reason: 'return_home', stop: list[home] };
  return { index: list.length, reason: 'done', stop: null };
}

function arrivalTest(prev, key, d, r, slack) {
  const p = prev[key];
  prev[key] = d;
  return d <= r && (p === undefined || d <= p + slack);
}

function radiusOf(radiusFn, entry) {
  const r = Number(radiusFn(entry));
  return Number.isNaN(r) ? 0 : r;
}

// The shared inputs of both arrival tests, or null when a test cannot run.
function arrivalInputs({ lat, lon, displayList, servicedIds, radiusFn, distanceFn, prevById, shrinkSlackM = 5 } = {}) {
  if (!finite(lat) || !finite(lon) || typeof radiusFn !== 'function' || typeof distanceFn !== 'function') return null;
  return {
    lat,
    lon,
    list: listOf(displayList),
    servicedIds,
    radiusFn,
    distanceFn,
    // Without a record from the caller nothing is remembered between positions.
    prev: prevById && typeof prevById === 'object' ? prevById : {},
    slack: shrinkSlackM,
  };
}

export function findArrivedCustomerStop(args) {
  const input = arrivalInputs(args);
  if (!input) return null;
  const { lat, lon, list, radiusFn, distanceFn, prev, slack } = input;
  const done = servicedSet(input.servicedIds);
  let best = null;
  // Runs on every simulated frame over every stop of the route: a plain loop.
  for (let index = 0; index < list.length; index++) {
    const entry = list[index];
    if (!isCustomerStop(entry) || !finite(entry.lat) || !finite(entry.lon)) continue;
    const id = stopIdentity(entry);
    if (id === null || done.has(id)) continue;
    const d = distanceFn(lat, lon, entry.lat, entry.lon);
    const ok = arrivalTest(prev, id, d, radiusOf(radiusFn, entry), slack);
    if (ok && (best === null || d < best.distanceM)) best = { stop: entry, index, distanceM: d, id };
  }
  return best;
}

export function findArrivedReturnHome(args) {
  const input = arrivalInputs(args);
  if (!input) return null;
  const { lat, lon, list, radiusFn, distanceFn, prev, slack } = input;
  const done = servicedSet(input.servicedIds);
  if (list.some((entry) => isCustomerStop(entry) && !done.has(stopIdentity(entry)))) return null;
  const index = indexOfReturnHome(list);
  if (index < 0) return null;
  const home = list[index];
  if (!finite(home.lat) || !finite(home.lon)) return null;
  const d = distanceFn(lat, lon, home.lat, home.lon);
  if (!arrivalTest(prev, RETURN_HOME_KEY, d, radiusOf(radiusFn, home), slack)) return null;
  return { stop: home, index, distanceM: d, id: stopIdentity(home) };
}

function clampedCursor(list, cursor) {
  const n = Number(cursor);
  const c = Number.isFinite(n) ? Math.trunc(n) : 0;
  return Math.max(0, Math.min(c, list.length - 1));
}

export function remainingStopsForNav(displayList, cursor = 0, serviced = new Set()) {
  const list = listOf(displayList);
  if (list.length === 0) return [];
  const target = list[clampedCursor(list, cursor)];
  if (target?.isReturnHome) return [target];
  const done = servicedSet(serviced);
  const rest = list.filter(
    (entry) => entry !== target && isCustomerStop(entry) && !done.has(stopIdentity(entry)),
  );
  const home = list.find((entry) => entry?.isReturnHome);
  return home ? [target, ...rest, home] : [target, ...rest];
}

export function isOffConfiguredOrder(displayList, cursor, serviced) {
  const list = listOf(displayList);
  const done = servicedSet(serviced);
  const at = Number(cursor);
  const firstOpen = list.findIndex((entry) => isCustomerStop(entry) && !done.has(stopIdentity(entry)));
  if (firstOpen >= 0) return at !== firstOpen;
  const home = indexOfReturnHome(list);
  return home >= 0 && at !== home;
}

// Whether a route response still describes the current navigation. A reply with one leg
// per display-list entry is the whole loop only when it was taken as one (remaining
// count 0: the stored precompute or a whole-loop request); a trimmed reply can have the
// same number of legs after a jump and must then match its target and remaining count.
export function isReusableRouteResponse(response, { expectedFullLegCount, remainingCount, targetId } = {}) {
  const legs = response?.legs;
  const coords = response?.geometry?.coordinates;
  if (!Array.isArray(legs) || legs.length === 0 || !Array.isArray(coords) || coords.length === 0) return false;
  if (legs.length === expectedFullLegCount && response._liveRemainingCount === 0) return true;
  const target = response._liveTargetId;
  if (!present(target) || !present(targetId)) return false;
  return response._liveRemainingCount === remainingCount && String(target) === String(targetId);
}

export function computeStopsSkipped(plannedCount, servicedCount) {
  const planned = plannedCount === null || plannedCount === undefined || plannedCount === '' ? NaN : Number(plannedCount);
  if (!Number.isFinite(planned) || planned < 0) return 0;
  const serviced = servicedCount === null || servicedCount === undefined || servicedCount === '' ? NaN : Number(servicedCount);
  if (!Number.isFinite(serviced) || serviced < 0) return Math.round(planned);
  return Math.max(0, Math.round(planned) - Math.round(serviced));
}

export function buildProgressPayload({ routeNumber, currentStopIndex, routeStarted, servicedStopIds, savedAt } = {}) {
  const ids = servicedStopIds instanceof Set || Array.isArray(servicedStopIds) ? [...servicedStopIds].map(String) : [];
  return {
    schemaVersion: PROGRESS_SCHEMA_VERSION,
    routeNumber,
    currentStopIndex,
    routeStarted: Boolean(routeStarted),
    servicedStopIds: ids,
    savedAt: savedAt ?? new Date().toISOString(),
  };
}

export function parseProgressPayload(stored, routeNumber) {
  let record = stored;
  if (typeof record === 'string') {
    try {
      record = JSON.parse(record);
    } catch {
      return null;
    }
  }
  if (!record || typeof record !== 'object') return null;
  if (Number(record.routeNumber) !== Number(routeNumber)) return null;
  const version = Number(record.schemaVersion);
  if (version !== 2 && version !== 3) return null;
  const cursor = record.currentStopIndex;
  if (!Number.isInteger(cursor) || cursor < 0) return null;
  const ids = version === 3 && Array.isArray(record.servicedStopIds) ? record.servicedStopIds.map(String) : [];
  return {
    schemaVersion: version,
    routeNumber: record.routeNumber,
    currentStopIndex: cursor,
    routeStarted: Boolean(record.routeStarted),
    servicedStopIds: new Set(ids),
    savedAt: record.savedAt ?? null,
  };
}

export function shouldResumeProgress(record, displayList, { nowMs = Date.now(), maxAgeMs = PROGRESS_MAX_AGE_MS } = {}) {
  if (!record || !record.savedAt) return false;
  const saved = Date.parse(record.savedAt);
  if (!Number.isFinite(saved)) return false;
  if (nowMs - saved > maxAgeMs) return false;
  return listUnservicedStops(displayList, record.servicedStopIds).length > 0;
}
