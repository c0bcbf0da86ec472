// Rules of the route editor's optimisation and of stop placement: which stops go to the
// trip service, how points are written for it, how its reply becomes an order (or a
// refusal, or nothing readable), the texts of a proposal, and where a single stop
// would cost least. Plain data in, plain data out.
import { suggestWaypointInsertion } from '../shared/infer-route-order.js';
import { getWaypointDisplayName, hasUsableWaypointCoords, isWaypointCurrentlyActive } from './route-rules.js';
import { computeActiveStopNumbers } from './publish-rules.js';

export const CURRENT_DISTANCE_TIMEOUT_MS = 15000;
export const TRIP_TIMEOUT_MS = 20000;
export const MIN_OPTIMISABLE_STOPS = 2;
// Least saving (append cost minus insertion cost) worth proposing a move for.
export const MIN_PLACEMENT_SAVING_M = 50;
// The proposal's miles; the placement texts use the inference's own mile.
const METRES_PER_MILE_SHOWN = 1609.34;
const COORD_DECIMALS = 6; // about 0.1 m
export const PREVIEW_CONTEXT_STOPS = 4;
export const TOO_BIG_HINT = ' (public OSRM demo caps trip size — try fewer stops)';

const finite = (v) => typeof v === 'number' && Number.isFinite(v);
const nonZero = (v) => finite(v) && v !== 0;

// A draft stop that exists, counts today and has a position on both axes.
export function isOptimisableStop(wp, date = new Date()) {
  return Boolean(wp) && isWaypointCurrentlyActive(wp, date) && nonZero(wp.lat) && nonZero(wp.lon);
}

export function optimisableStops(draftIds, waypointsById, date = new Date()) {
  return (draftIds ?? []).map((id) => waypointsById.get(id)).filter((wp) => isOptimisableStop(wp, date));
}

// "lon,lat" in fixed decimals: String() would write 1e-7 in exponent form, which the
// service cannot read.
export function coordText({ lat, lon }) {
  if (!finite(lat) || !finite(lon)) throw new RangeError(`not a position: ${lat}, ${lon}`);
  return `${lon.toFixed(COORD_DECIMALS)},${lat.toFixed(COORD_DECIMALS)}`;
}

const base = (url) => String(url ?? '').replace(/\/+$/, '');

export function routeDistanceUrl(serviceUrl, coordTexts) {
  return `${base(serviceUrl)}/route/v1/driving/${coordTexts.join(';')}?overview=false`;
}

export function tripUrl(serviceUrl, coordTexts) {
  return `${base(serviceUrl)}/trip/v1/driving/${coordTexts.join(';')}?source=first&destination=last&roundtrip=false&geometries=geojson`;
}

const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// The route service's distance in metres, or null when it gives none.
export function readRouteDistance(reply) {
  if (!isRecord(reply) || reply.code !== 'Ok' || !Array.isArray(reply.routes)) return null;
  const distance = reply.routes[0]?.distance;
  return finite(distance) && distance >= 0 ? distance : null;
}

export function tripRefusalText(reply) {
  const code = reply?.code ? String(reply.code) : 'unknown';
  const message = typeof reply?.message === 'string' && reply.message ? reply.message : '';
  const tooBig = code === 'TooBig' || /too.*big/i.test(message);
  return `OSRM optimization failed [${code}]${message ? `: ${message}` : ''}${tooBig ? TOO_BIG_HINT : ''}`;
}

// The trip reply for home, `stopCount` stops, home:
//   { kind: 'order', order, distance }  order[k] = index of the stop visited k-th
//   { kind: 'refused', text }           the service said no
//   { kind: 'unreadable' }              anything else
// With the first and last points pinned, the reply's waypoints (in input order) must
// carry the trip positions 0 … n+1 once each, home first and last.
export function readTripReply(reply, stopCount) {
  if (!isRecord(reply)) return { kind: 'unreadable' };
  const waypoints = reply.waypoints;
  const trip = Array.isArray(reply.trips) ? reply.trips[0] : undefined;
  if (reply.code !== 'Ok' || !Array.isArray(waypoints) || waypoints.length === 0 || !trip) {
    return { kind: 'refused', text: tripRefusalText(reply) };
  }
  if (waypoints.length !== stopCount + 2 || !finite(trip.distance) || trip.distance < 0) return { kind: 'unreadable' };
  const positions = waypoints.map((w) => w?.waypoint_index);
  const last = stopCount + 1;
  if (!positions.every((p) => Number.isInteger(p) && p >= 0 && p <= last)) return { kind: 'unreadable' };
  if (new Set(positions).size !== positions.length || positions[0] !== 0 || positions[last] !== last) {
    return { kind: 'unreadable' };
  }
  const order = positions
    .slice(1, last)
    .map((position, stop) => ({ position, stop }))
    .sort((a, b) => a.position - b.position)
    .map(({ stop }) => stop);
  return { kind: 'order', order, distance: trip.distance };
}

// The optimised stops in trip order, then every other draft stop in draft order.
export function proposedOrder(optimisedIds, tripOrder, draftIds) {
  const sent = new Set(optimisedIds);
  return [...tripOrder.map((i) => optimisedIds[i]), ...draftIds.filter((id) => !sent.has(id))];
}

export function formatDistance(metres) {
  const miles = metres / METRES_PER_MILE_SHOWN;
  return `${miles < 10 ? miles.toFixed(1) : Math.round(miles)} mi`;
}

// The proposal's figures: { current, optimised, saving } where saving is null when the
// current distance is unknown.
export function proposalTexts(currentM, optimisedM) {
  const known = finite(currentM);
  let saving = null;
  if (known) {
    const saved = currentM - optimisedM;
    saving = saved > 0 ? `Saves ${formatDistance(saved)} (${Math.round((saved / currentM) * 100)}%)` : 'No distance improvement found';
  }
  return { current: known ? formatDistance(currentM) : 'unknown', optimised: formatDistance(optimisedM), saving };
}

export function copyRouteName(name) {
  return `${name} \u2013 AI Optimized`;
}

// Which stops a request was made for, in a form that ignores their order: a proposal
// reorders those stops, so it holds as long as the route still has exactly them.
export function stopSetKey(ids) {
  return JSON.stringify([...new Set((ids ?? []).map(String))].sort());
}

export function requestStillFits(request, openRouteNumber, draftIds) {
  return Boolean(request) && request.routeNumber === openRouteNumber && request.stopSet === stopSetKey(draftIds);
}

// --- placement ---

export function homeStartCoords(home) {
  return finite(home?.lat) && finite(home?.lon) ? { lat: home.lat, lon: home.lon } : null;
}

export function draftCoordsById(ids, waypointsById) {
  const coords = new Map();
  for (const id of ids ?? []) {
    const wp = waypointsById.get(id);
    if (finite(wp?.lat) && finite(wp?.lon)) coords.set(id, { lat: wp.lat, lon: wp.lon });
  }
  return coords;
}

function insertBefore(ids, id, beforeId) {
  const order = ids.filter((x) => x !== id);
  const at = beforeId == null ? -1 : order.indexOf(beforeId);
  order.splice(at < 0 ? order.length : at, 0, id);
  return order;
}

// The number a stop gets when put before `beforeId`: its active number, else its
// 1-based position.
export function insertedStopNumber(otherIds, id, beforeId, waypointsById, date = new Date()) {
  const order = insertBefore(otherIds, id, beforeId);
  return computeActiveStopNumbers(order, waypointsById, date).get(id) ?? order.indexOf(id) + 1;
}

// Where a stop just appended to the draft would cost least, or null when it is best
// (or nearly as good) at the end: { waypointId, beforeId, stopNumber, previousName,
// nextName, addedMeters, addedMiles, appendMeters, appendMiles }.
export function placementProposal({ draftIds, waypointId, waypointsById, home, date = new Date() }) {
  if (!draftIds?.includes(waypointId)) return null;
  const others = draftIds.filter((id) => id !== waypointId);
  if (others.length === 0) return null;
  const start = homeStartCoords(home);
  const suggestion = suggestWaypointInsertion(others, waypointId, draftCoordsById(draftIds, waypointsById), start ? { startCoords: start } : {});
  if (!suggestion || suggestion.beforeId == null) return null;
  if (suggestion.appendMeters - suggestion.addedMeters < MIN_PLACEMENT_SAVING_M) return null;
  const at = others.indexOf(suggestion.beforeId);
  if (at < 0) return null;
  const name = (id) => getWaypointDisplayName(waypointsById.get(id));
  return {
    waypointId,
    beforeId: suggestion.beforeId,
    stopNumber: insertedStopNumber(others, waypointId, suggestion.beforeId, waypointsById, date),
    previousName: at === 0 ? 'Home' : name(others[at - 1]),
    nextName: name(suggestion.beforeId),
    addedMeters: suggestion.addedMeters,
    addedMiles: suggestion.addedMiles,
    appendMeters: suggestion.appendMeters,
    appendMiles: suggestion.appendMiles,
  };
}

// The proposal as text around the stop's name (shown bold between the two parts).
export function placementTexts(proposal) {
  return {
    before: 'Suggested placement for ',
    after: `: stop ${proposal.stopNumber}, between ${proposal.previousName} and ${proposal.nextName} (+${proposal.addedMiles.toFixed(1)} mi vs +${proposal.appendMiles.toFixed(1)} mi at the end).`,
  };
}

// The cheapest route for a stop that is on none: every route with stops (ascending),
// the least added metres winning, a later route only when strictly cheaper. `routes`:
// [{ routeNumber, stops: ordered waypoint rows }]. Answers { routeNumber, beforeId,
// addedMeters, addedMiles } or null.
export function bestRouteFit(waypoint, routes, home) {
  if (!waypoint || !finite(waypoint.lat) || !finite(waypoint.lon)) return null;
  const start = homeStartCoords(home);
  let best = null;
  for (const { routeNumber, stops } of [...routes].sort((a, b) => a.routeNumber - b.routeNumber)) {
    const ids = stops.map((wp) => wp.id).filter((id) => id !== waypoint.id);
    if (ids.length === 0) continue;
    const coordsById = new Map([[waypoint.id, { lat: waypoint.lat, lon: waypoint.lon }]]);
    for (const wp of stops) if (hasUsableWaypointCoords(wp)) coordsById.set(wp.id, { lat: wp.lat, lon: wp.lon });
    const s = suggestWaypointInsertion(ids, waypoint.id, coordsById, start ? { startCoords: start } : {});
    if (s && (best === null || s.addedMeters < best.addedMeters)) {
      best = { routeNumber, beforeId: s.beforeId ?? null, addedMeters: s.addedMeters, addedMiles: s.addedMiles };
    }
  }
  return best;
}

// What the preview map draws, or null when the stop has no position:
//   ghost { lat, lon, label }, pins [{ lat, lon, label, name }], home (a pin) or null,
//   replaced [[lat, lon], [lat, lon]] or null, legs [[from, to] …], fit [[lat, lon] …].
// Context stops are the given ids' stops with a position, without the stop itself.
export function placementPreviewPlan({ waypoint, orderedIds, beforeId, stopNumber, waypointsById, home, date = new Date() }) {
  if (!waypoint || !finite(waypoint.lat) || !finite(waypoint.lon)) return null;
  const context = (orderedIds ?? [])
    .map((id) => waypointsById.get(id))
    .filter((wp) => wp && wp.id !== waypoint.id && finite(wp.lat) && finite(wp.lon));
  const found = beforeId == null ? -1 : context.findIndex((wp) => wp.id === beforeId);
  const at = found < 0 ? context.length : found;
  const start = homeStartCoords(home);
  const point = (p) => [p.lat, p.lon];
  const previous = at > 0 ? point(context[at - 1]) : start ? point(start) : null;
  const next = at < context.length ? point(context[at]) : null;
  const numbers = computeActiveStopNumbers(
    context.map((wp) => wp.id),
    waypointsById,
    date,
  );
  const shown = [...context.slice(Math.max(0, at - PREVIEW_CONTEXT_STOPS), at), ...context.slice(at, at + PREVIEW_CONTEXT_STOPS)];
  const ghost = point(waypoint);
  const legs = [];
  if (previous) legs.push([previous, ghost]);
  if (next) legs.push([ghost, next]);
  return {
    ghost: { lat: waypoint.lat, lon: waypoint.lon, label: stopNumber == null ? '?' : String(stopNumber), name: `${getWaypointDisplayName(waypoint)} — preview` },
    pins: shown.map((wp) => ({ lat: wp.lat, lon: wp.lon, label: numbers.has(wp.id) ? String(numbers.get(wp.id)) : '–', name: getWaypointDisplayName(wp) })),
    home: at === 0 && start ? { lat: start.lat, lon: start.lon, label: 'H', name: String(home.name ?? '').trim() || 'Home' } : null,
    replaced: previous && next ? [previous, next] : null,
    legs,
    fit: [ghost, previous, next].filter(Boolean),
  };
}
