// Rules of the driver app's route line, as pure functions: the online route request,
// the replies it accepts, the local engine's replies, the summary line and the
// off-route and wrong-way checks with their shared cool-downs.
import { snapToRoute, bearingAlongSnappedRoute } from './route-geometry.js';

export const OFF_ROUTE_THRESHOLD = 80;
export const REROUTE_COOLDOWN = 10000;
export const LIVE_ROUTE_REFRESH_INTERVAL = 30000;
export const WRONG_WAY_DELTA_DEG = 120;
export const WRONG_WAY_HOLD_TICKS = 5;
export const WRONG_WAY_COOLDOWN = 30000;
export const WRONG_WAY_MIN_SPEED_MPS = 1.5;
export const WRONG_WAY_REACH_M = 60;
export const FIRST_BEARING_RANGE_DEG = 30;
export const OFFLINE_FALLBACK_REACH_M = 200;

const ROUTE_QUERY = 'overview=full&geometries=geojson&steps=true&annotations=true&continue_straight=true';
// Six decimals are about 0.1 m: finer digits only make the address longer.
const COORD_DECIMALS = 6;

// The address of an online route over points ({lat, lon}, in travel order), or null
// when a point is not a pair of finite numbers (no request can be made of it). With a
// heading, the first point is constrained to it and the others are left free.
export function buildRouteRequestUrl(base, points, { heading = null } = {}) {
  if (!Array.isArray(points) || points.length < 2) return null;
  const pairs = [];
  for (const p of points) {
    const lat = Number(p?.lat);
    const lon = Number(p?.lon);
    if (p?.lat === null || p?.lon === null || !Number.isFinite(lat) || !Number.isFinite(lon)) return null;
    pairs.push(`${lon.toFixed(COORD_DECIMALS)},${lat.toFixed(COORD_DECIMALS)}`);
  }
  let url = `${String(base).replace(/\/+$/, '')}/route/v1/driving/${pairs.join(';')}?${ROUTE_QUERY}`;
  if (typeof heading === 'number' && Number.isFinite(heading)) {
    const degrees = ((Math.round(heading) % 360) + 360) % 360;
    const list = [`${degrees},${FIRST_BEARING_RANGE_DEG}`, ...points.slice(1).map(() => '')].join(';');
    url += `&bearings=${encodeURIComponent(list)}`;
  }
  return url;
}

export function isUsableRouteReply(reply) {
  return reply?.code === 'Ok' && Array.isArray(reply.routes) && reply.routes.length > 0 && reply.routes[0] != null;
}

// The route of a local engine reply: its `route`, or one assembled from an older flat
// reply. Null when the reply has no line of at least two points (it is then dropped).
export function routeFromLocalReply(reply) {
  if (!reply || typeof reply !== 'object') return null;
  let route;
  if (reply.route && typeof reply.route === 'object') {
    route = reply.route;
  } else {
    route = {
      distance: Number(reply.distance_m) || 0,
      duration: Number(reply.duration_s) || 0,
      geometry: reply.geometry,
    };
    if (Array.isArray(reply.legs)) route.legs = reply.legs;
  }
  const coords = route?.geometry?.coordinates;
  return Array.isArray(coords) && coords.length >= 2 ? route : null;
}

export function hasLegs(route) {
  return Array.isArray(route?.legs) && route.legs.length > 0;
}

export function hasGeometry(route) {
  const coords = route?.geometry?.coordinates;
  return Array.isArray(coords) && coords.length > 0;
}

const miles = (m) => (Number(m || 0) / 1609.34).toFixed(1);
const minutes = (s) => Math.round(Number(s || 0) / 60);

// The summary line: { text, hasRoute } for one of the situations below.
export function routeSummary(kind, { distance = 0, duration = 0, label = '' } = {}) {
  const target = label || 'next stop';
  switch (kind) {
    case 'no-records':
      return { text: 'Add waypoints to create a route', hasRoute: false };
    case 'one-record':
      return { text: '1 waypoint - add more to create route', hasRoute: false };
    case 'whole-loop':
      return { text: `${miles(distance)} mi • ~${minutes(duration)} min`, hasRoute: true };
    case 'driving':
      return { text: `${miles(distance)} mi • ~${minutes(duration)} min remaining`, hasRoute: true };
    case 'detour-kept':
      return { text: `Rerouted — ${miles(distance)} mi • ~${minutes(duration)} min`, hasRoute: true };
    case 'detour-taken':
      return { text: `Rerouted — ${miles(distance)} mi to ${target}`, hasRoute: true };
    case 'straight-line':
      return { text: `Offline — ${miles(distance)} mi to ${target} (straight line)`, hasRoute: true };
    case 'no-route':
      return { text: 'Could not calculate route', hasRoute: false };
    default:
      throw new Error(`unknown summary ${kind}`);
  }
}

export function createOffRouteClock() {
  return { lastRerouteMs: 0, lastRefreshMs: 0, lastWrongWayMs: 0, wrongWayCount: 0 };
}

// One accepted position through the off-route and wrong-way tests. Updates the clock
// and answers what to do:
//   { action: 'none' }
//   { action: 'update' }                       a route update (no line, or a refresh)
//   { action: 'reroute', reason, heading, log } a new route from the truck
export function evaluateOffRoute(clock, { now, route, lat, lon, heading, speed, detourActive }) {
  const coords = route?.geometry?.coordinates;
  if (!Array.isArray(coords) || coords.length === 0) {
    if (now - clock.lastRerouteMs > REROUTE_COOLDOWN) {
      clock.lastRerouteMs = now;
      clock.lastRefreshMs = now;
      return { action: 'update' };
    }
    return { action: 'none' };
  }
  const snap = snapToRoute(lat, lon, coords);
  if (!snap) return { action: 'none' };

  const hasHeading = typeof heading === 'number' && Number.isFinite(heading);
  const moving = (Number.isFinite(speed) ? speed : 0) > WRONG_WAY_MIN_SPEED_MPS;
  if (hasHeading && moving && snap.distFromRoute < WRONG_WAY_REACH_M) {
    const direction = bearingAlongSnappedRoute(lat, lon, coords);
    let delta = null;
    if (direction !== null) {
      delta = Math.abs(heading - direction) % 360;
      if (delta > 180) delta = 360 - delta;
      clock.wrongWayCount = delta > WRONG_WAY_DELTA_DEG ? clock.wrongWayCount + 1 : 0;
    }
    if (clock.wrongWayCount >= WRONG_WAY_HOLD_TICKS && now - clock.lastWrongWayMs > WRONG_WAY_COOLDOWN) {
      clock.lastWrongWayMs = now;
      clock.lastRerouteMs = now;
      clock.lastRefreshMs = now;
      clock.wrongWayCount = 0;
      return {
        action: 'reroute',
        reason: 'wrong-way',
        heading,
        log: `Wrong-way detected (delta=${(delta ?? 0).toFixed(0)} deg) - rerouting from heading ${heading.toFixed(0)}`,
      };
    }
  } else {
    clock.wrongWayCount = 0;
  }

  if (snap.distFromRoute > OFF_ROUTE_THRESHOLD) {
    if (now - clock.lastRerouteMs > REROUTE_COOLDOWN) {
      clock.lastRerouteMs = now;
      clock.lastRefreshMs = now;
      const reason = detourActive ? 'Off local reroute' : 'Off route';
      return {
        action: 'reroute',
        reason: 'off-route',
        heading: hasHeading ? heading : null,
        log: `${reason} by ${snap.distFromRoute.toFixed(0)}m - re-routing from current position`,
      };
    }
    return { action: 'none' };
  }
  if (now - clock.lastRefreshMs > LIVE_ROUTE_REFRESH_INTERVAL) {
    clock.lastRefreshMs = now;
    clock.lastRerouteMs = now;
    return { action: 'update' };
  }
  return { action: 'none' };
}

// The session cache's value: a response together with the route it belongs to.
export function cacheEnvelope(routeNumber, route) {
  return JSON.stringify({ routeNumber, route });
}

// Reads a stored value for `routeNumber`: the response, or null when absent, unreadable
// or stored for another route (values without a route number belong to none).
export function readCacheEnvelope(text, routeNumber) {
  if (typeof text !== 'string' || text === '') return null;
  try {
    const value = JSON.parse(text);
    if (!value || typeof value !== 'object' || !value.route || typeof value.route !== 'object') return null;
    if (value.routeNumber === null || value.routeNumber === undefined) return null;
    return Number(value.routeNumber) === Number(routeNumber) ? value.route : null;
  } catch {
    return null;
  }
}
