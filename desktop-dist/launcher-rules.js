// The launcher's rules on plain rows: what each card says, which cached document may be
// shown, when an address resumes the route step, what a truck's GPS settings ask for
// and the PIN hash. No page, storage or backend access, so node tests them directly.

export const LOAD_CAP_MS = 7000;
export const TRIP_LOG_CAP_MS = 3000;
export const DEFAULT_GPS_BAUD = 9600;
export const PIN_ITERATIONS = 10000;
// This tab has passed the PIN of the driver whose id it holds (session storage).
export const PIN_PASSED_KEY = 'quorvanel_pin_passed_driver';

export const LIST_NAMES = ['drivers', 'trucks', 'driverRoutes', 'driverTrucks', 'routes', 'publishedWaypoints'];
export const PUBLISHED_COLUMNS = 'route_number,address,nickname,is_home,sort_order';

// --- the cache document -------------------------------------------------------------

const withoutSimulators = (rows) => rows.filter((row) => !row?.is_simulator);

// The six lists as the page holds them: arrays, with the team's simulator driver and
// truck left out.
export function normalizeLists(source) {
  const lists = {};
  for (const name of LIST_NAMES) lists[name] = Array.isArray(source?.[name]) ? source[name] : [];
  lists.drivers = withoutSimulators(lists.drivers);
  lists.trucks = withoutSimulators(lists.trucks);
  return lists;
}

export function buildCacheDocument(lists, teamId, savedAt) {
  const doc = { teamId };
  for (const name of LIST_NAMES) doc[name] = lists[name];
  doc.savedAt = savedAt;
  return doc;
}

// A document counts only for the team signed in now: route numbers and ids are per
// team, and a document without a team is one this device cannot vouch for.
export function parseCacheDocument(text, teamId) {
  if (typeof text !== 'string' || text.trim() === '') return null;
  let doc;
  try {
    doc = JSON.parse(text);
  } catch {
    return null;
  }
  if (!doc || typeof doc !== 'object' || Array.isArray(doc)) return null;
  if (!teamId || doc.teamId !== teamId) return null;
  return doc;
}

const pad2 = (n) => String(n).padStart(2, '0');

export function offlineBadgeText(savedAt) {
  const date = typeof savedAt === 'string' && savedAt ? new Date(savedAt) : null;
  if (!date || Number.isNaN(date.getTime())) return 'Offline (synced previously)';
  const day = `${date.getFullYear()}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;
  return `Offline (synced ${day} ${pad2(date.getHours())}:${pad2(date.getMinutes())})`;
}

// --- cards --------------------------------------------------------------------------

export function initial(name) {
  const first = Array.from(String(name ?? '').trim())[0] ?? '';
  return first.toUpperCase();
}

export function hasPin(driver) {
  return Number(driver?.pin_length) > 0;
}

export function teamLabel(session) {
  return session?.teamName || session?.loginName || 'team';
}

export function trucksForDriver(driverId, trucks, driverTrucks) {
  const allowed = new Set(driverTrucks.filter((link) => link.driver_id === driverId).map((link) => link.truck_id));
  return trucks.filter((truck) => allowed.has(truck.id));
}

// The published rows of every route, grouped once per load rather than once per card.
export function groupPublishedByRoute(rows) {
  const byRoute = new Map();
  for (const row of rows) {
    const key = Number(row.route_number);
    let list = byRoute.get(key);
    if (!list) byRoute.set(key, (list = []));
    list.push(row);
  }
  return byRoute;
}

export function stopCountText(count) {
  return `${count} ${count === 1 ? 'stop' : 'stops'}`;
}

// One card of the route step: a route's published rows are its home and its stops, one
// per sort order (a repeated sort order counts once).
export function routeCard(link, route, publishedRows = []) {
  const routeNumber = Number(link.route_number);
  const rows = [...publishedRows].sort((a, b) => (Number(a.sort_order) || 0) - (Number(b.sort_order) || 0));
  const seen = new Set();
  const distinct = rows.filter((row) => {
    const key = Number(row.sort_order) || 0;
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
  const home = distinct.find((row) => row.is_home) ?? distinct[0] ?? null;
  const street = String(home?.address ?? '').split(',')[0].trim();
  const caption = route?.name || home?.nickname || street || `Route ${routeNumber}`;
  const disabled = distinct.length === 0 || route?.is_active === false;
  return {
    routeNumber,
    position: link.position,
    caption,
    disabled,
    detail: disabled ? 'Unavailable' : stopCountText(Math.max(distinct.length - 1, 0)),
  };
}

export function routeCardsForDriver(driverId, driverRoutes, routes, publishedByRoute) {
  const routeByNumber = new Map(routes.map((route) => [Number(route.route_number), route]));
  return driverRoutes
    .filter((link) => link.driver_id === driverId)
    .sort((a, b) => (Number(a.position) || 0) - (Number(b.position) || 0))
    .map((link) =>
      routeCard(link, routeByNumber.get(Number(link.route_number)), publishedByRoute.get(Number(link.route_number))),
    );
}

// --- resume from the address ----------------------------------------------------------

// The driver app sends a driver back with `driver` and `truck`. Only an assigned pair
// resumes; a driver with a PIN resumes without it only in the tab that passed it.
// Answers null (show the driver step) or { driver, truck, needsPin }.
export function resumePlan({ driverId, truckId, drivers, trucks, driverTrucks, pinPassedDriverId }) {
  if (!driverId || !truckId) return null;
  const driver = drivers.find((row) => String(row.id) === driverId);
  const truck = trucks.find((row) => String(row.id) === truckId);
  if (!driver || !truck) return null;
  if (!driverTrucks.some((link) => link.driver_id === driver.id && link.truck_id === truck.id)) return null;
  const needsPin = hasPin(driver) && pinPassedDriverId !== String(driver.id);
  return { driver, truck, needsPin };
}

// --- truck GPS ----------------------------------------------------------------------

export function truckGpsSettings(truck) {
  const port = String(truck?.gps_port ?? '').trim();
  const baud = Number(truck?.gps_baud);
  return { port: port || null, baud: Number.isFinite(baud) && baud > 0 ? baud : DEFAULT_GPS_BAUD };
}

export function gpsPillState(savedPort, active) {
  if (!savedPort) return { state: 'missing', text: 'GPS · not set' };
  if (active) return { state: 'connected', text: `GPS · ${savedPort} ✓` };
  return { state: 'pending', text: `GPS · ${savedPort} …` };
}

// --- loading --------------------------------------------------------------------------

// Races `promise` against a timer; the timer is cleared either way and a late answer
// is dropped.
export function withTimeCap(promise, ms, label) {
  let timer;
  const cap = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${label} timed out after ${ms}ms`)), ms);
  });
  return Promise.race([promise, cap]).finally(() => clearTimeout(timer));
}

// The six replies in document order; the first with an error fails the load.
export function listsFromReplies(replies) {
  const failed = replies.find((reply) => reply?.error);
  if (failed) {
    const error = failed.error;
    return { error, status: failed.status ?? null };
  }
  const lists = {};
  LIST_NAMES.forEach((name, i) => {
    lists[name] = replies[i]?.data ?? [];
  });
  return { lists };
}

// --- PIN ------------------------------------------------------------------------------

const toHex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');

// Lower-case hex PBKDF2-HMAC-SHA256 of the digits; the salt is the UTF-8 bytes of the
// stored hex text as it stands (not the bytes it spells), as the backend computes it.
export async function pinHash(pin, salt, subtle = globalThis.crypto?.subtle) {
  if (!subtle || typeof salt !== 'string' || !salt) return null;
  try {
    const encoder = new TextEncoder();
    const key = await subtle.importKey('raw', encoder.encode(String(pin)), 'PBKDF2', false, ['deriveBits']);
    const bits = await subtle.deriveBits(
      { name: 'PBKDF2', hash: 'SHA-256', salt: encoder.encode(salt), iterations: PIN_ITERATIONS },
      key,
      256,
    );
    return toHex(new Uint8Array(bits));
  } catch {
    return null;
  }
}

export async function pinMatches(driver, pin, subtle) {
  const expected = String(driver?.pin_hash ?? '').toLowerCase();
  if (!expected) return false;
  const computed = await pinHash(pin, driver?.pin_salt, subtle);
  if (!computed || computed.length !== expected.length) return false;
  let diff = 0;
  for (let i = 0; i < computed.length; i += 1) diff |= computed.charCodeAt(i) ^ expected.charCodeAt(i);
  return diff === 0;
}
