// Lookups over the state's loaded copies: waypoints and customers by id, route links
// and ordered stops by route, routes by waypoint, service entries by waypoint. A load
// replaces the copies' arrays, and a lookup is kept only as long as the arrays it was
// built from are the ones in the state, so a save, an import, a toggle or a reload (all
// of which end in a load) rebuild it on the next read; rows patched in place stay the
// same objects, so the lookups that hold them see the patch. Nothing here touches the
// page.

// The lookups of one set of copies; plain data in, Maps out.
export function buildStateIndex({ clients = [], waypoints = [], waypointServices = [], routeWaypoints = [] } = {}) {
  // The last row of an id wins, as a Map built from the array would have it.
  const waypointById = new Map(waypoints.map((wp) => [wp.id, wp]));
  const clientById = new Map(clients.map((c) => [c.id, c]));
  const linksByRoute = new Map();
  const routeNumbersByWaypoint = new Map();
  for (const link of routeWaypoints) {
    let links = linksByRoute.get(link.route_number);
    if (!links) linksByRoute.set(link.route_number, (links = []));
    links.push(link);
    let numbers = routeNumbersByWaypoint.get(link.waypoint_id);
    if (!numbers) routeNumbersByWaypoint.set(link.waypoint_id, (numbers = new Set()));
    numbers.add(link.route_number);
  }
  // The sort is stable: links of one sort order keep their loaded order.
  const stopsByRoute = new Map();
  for (const [number, links] of linksByRoute) {
    const stops = links
      .slice()
      .sort((a, b) => (a.sort_order ?? 0) - (b.sort_order ?? 0))
      .map((link) => waypointById.get(link.waypoint_id))
      .filter(Boolean);
    stopsByRoute.set(number, stops);
  }
  const waypointsByCustomer = new Map();
  for (const wp of waypoints) {
    let list = waypointsByCustomer.get(wp.customer_id);
    if (!list) waypointsByCustomer.set(wp.customer_id, (list = []));
    list.push(wp);
  }
  const entriesByWaypoint = new Map();
  for (const entry of waypointServices) {
    let entries = entriesByWaypoint.get(entry.waypoint_id);
    if (!entries) entriesByWaypoint.set(entry.waypoint_id, (entries = []));
    entries.push(entry);
  }
  return { waypointById, clientById, linksByRoute, stopsByRoute, routeNumbersByWaypoint, waypointsByCustomer, entriesByWaypoint };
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

export const stateIndex = memoOnSlices(['clients', 'waypoints', 'waypointServices', 'routeWaypoints'], buildStateIndex);

// A route's stops in sort order, a new array each call, so a caller may change it.
export function indexedStops(index, routeNumber) {
  return (index.stopsByRoute.get(routeNumber) ?? []).slice();
}

// The numbers of the routes holding a waypoint, ascending.
export function indexedRouteNumbers(index, waypointId) {
  return [...(index.routeNumbersByWaypoint.get(waypointId) ?? [])].sort((a, b) => a - b);
}
