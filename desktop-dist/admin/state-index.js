// Lookups over the state's loaded copies: waypoints and customers by id, route links
// and ordered stops by route, routes by waypoint, waypoints by customer, service
// entries by waypoint, drivers, trucks and routes by id or number, truck links by
// driver. Each is built on first use from the array it reads and kept with that
// array: a load replaces the arrays, so a save, an import, a toggle or a reload
// (all of which end in a load) rebuild a lookup on its next use, and one a tab never
// asks for is never built. Rows patched in place stay the same objects, so the lookups
// that hold them see the patch. Nothing here touches the page.

// `build(rows)` once per array.
function perArray(build) {
  const built = new WeakMap();
  return (rows = []) => {
    let value = built.get(rows);
    if (value === undefined) {
      value = build(rows);
      built.set(rows, value);
    }
    return value;
  };
}

function groupBy(rows, keyOf) {
  const groups = new Map();
  for (const row of rows) {
    const key = keyOf(row);
    let group = groups.get(key);
    if (!group) groups.set(key, (group = []));
    group.push(row);
  }
  return groups;
}

// The last row of an id wins, as a Map built from the array would have it.
export const waypointsById = perArray((waypoints) => new Map(waypoints.map((wp) => [wp.id, wp])));
export const clientsById = perArray((clients) => new Map(clients.map((c) => [c.id, c])));
export const waypointsByCustomer = perArray((waypoints) => groupBy(waypoints, (wp) => wp.customer_id));
export const entriesByWaypoint = perArray((waypointServices) => groupBy(waypointServices, (entry) => entry.waypoint_id));
// Any rows carrying `route_number`: the route's stop links, or its driver links.
export const linksByRoute = perArray((routeWaypoints) => groupBy(routeWaypoints, (link) => link.route_number));
export const linksByDriver = perArray((driverTrucks) => groupBy(driverTrucks, (link) => link.driver_id));

// The first row of a key wins, as a search through the array would find it.
function firstBy(keyOf) {
  return perArray((rows) => {
    const byKey = new Map();
    for (const row of rows) if (!byKey.has(keyOf(row))) byKey.set(keyOf(row), row);
    return byKey;
  });
}
export const firstById = firstBy((row) => row.id);
export const routesByNumber = firstBy((route) => route.route_number);

export const routeNumbersByWaypoint = perArray((routeWaypoints) => {
  const numbers = new Map();
  for (const link of routeWaypoints) {
    let held = numbers.get(link.waypoint_id);
    if (!held) numbers.set(link.waypoint_id, (held = new Set()));
    held.add(link.route_number);
  }
  return numbers;
});

// Every route's waypoints in sort order (a stable sort: links of one sort order keep
// their loaded order), links to waypoints not loaded dropped. Kept with the links,
// for the waypoints it was built from.
const stopsBuilt = new WeakMap();
export function stopsByRoute(routeWaypoints = [], waypoints = []) {
  const held = stopsBuilt.get(routeWaypoints);
  if (held && held.waypoints === waypoints) return held.stops;
  const byId = waypointsById(waypoints);
  const stops = new Map();
  for (const [number, links] of linksByRoute(routeWaypoints)) {
    stops.set(
      number,
      links
        .slice()
        .sort((a, b) => (a.sort_order ?? 0) - (b.sort_order ?? 0))
        .map((link) => byId.get(link.waypoint_id))
        .filter(Boolean),
    );
  }
  stopsBuilt.set(routeWaypoints, { waypoints, stops });
  return stops;
}

// A route's stops in sort order, a new array each call, so a caller may change it.
export function routeStopsOf(routeNumber, routeWaypoints, waypoints) {
  return (stopsByRoute(routeWaypoints, waypoints).get(routeNumber) ?? []).slice();
}

// The numbers of the routes holding a waypoint, ascending.
export function routeNumbersOf(waypointId, routeWaypoints) {
  return [...(routeNumbersByWaypoint(routeWaypoints).get(waypointId) ?? [])].sort((a, b) => a - b);
}

// `build(source)` kept for as long as `source`'s fields `names` hold the same arrays
// (or values) as when it was built.
export function memoOnSlices(names, build) {
  let held = null;
  let built;
  return (source) => {
    if (!held || names.some((name, i) => held[i] !== source[name])) {
      built = build(source);
      held = names.map((name) => source[name]);
    }
    return built;
  };
}

// `work(deadline)` when the page is idle (or soon, where idle callbacks are missing or
// the page never idles): `deadline.timeRemaining()` the time left, null when it ran by
// the time-out. For building lookups after a load before anyone asks for them.
export function whenIdle(work, timeout = 1000) {
  if (typeof requestIdleCallback === 'function') {
    requestIdleCallback((deadline) => work(deadline.didTimeout ? null : deadline), { timeout });
  } else {
    setTimeout(() => work(null), 0);
  }
}
