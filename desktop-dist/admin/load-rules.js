// The rules of the full-table load: which base records are missing, how a load's rows
// replace the state's slices, which load may replace them, and one-at-a-time running.
import { DEFAULT_SERVICES, defaultHome } from './state.js';

// What `ensureBaseRecords` must create, from the home rows it read (at most one) and
// the names of the team's services: the home row when there is none, and each default
// service whose name is absent (compared without regard to case).
export function missingBaseRecords(homeRows, serviceNames) {
  const present = new Set((serviceNames ?? []).map((name) => String(name ?? '').trim().toLowerCase()));
  return {
    home: (homeRows ?? []).length === 0 ? defaultHome() : null,
    services: DEFAULT_SERVICES.filter((s) => !present.has(s.name.toLowerCase())).map((s) => ({ ...s })),
  };
}

// The state fields a finished load replaces, from the rows of the eleven reads
// (`home` the first home row or null) and the current state (for the selections).
export function replaceSlices(current, loaded) {
  const waypoints = loaded.waypoints ?? [];
  const waypointIds = new Set(waypoints.map((wp) => wp.id));
  const users = loaded.users ?? [];
  const trucks = loaded.trucks ?? [];
  const routes = loaded.routes ?? [];
  const routeWaypoints = loaded.routeWaypoints ?? [];
  const next = {
    clients: loaded.clients ?? [],
    services: loaded.services ?? [],
    waypoints,
    waypointServices: (loaded.waypointServices ?? []).filter((entry) => waypointIds.has(entry.waypoint_id)),
    routeWaypoints,
    routes,
    home: loaded.home ?? defaultHome(),
    drivers: users.filter((u) => !u.is_simulator),
    trucks: trucks.filter((t) => !t.is_simulator),
    simulatorDriver: users.find((u) => u.is_simulator) ?? null,
    simulatorTruck: trucks.find((t) => t.is_simulator) ?? null,
    driverRoutes: loaded.driverRoutes ?? [],
    driverTrucks: loaded.driverTrucks ?? [],
  };

  let draft = (current.routeDraftWaypointIds ?? []).filter((id) => waypointIds.has(id));
  let selectedRouteNumber = current.selectedRouteNumber ?? null;
  if (selectedRouteNumber !== null && !routes.some((r) => r.route_number === selectedRouteNumber)) {
    selectedRouteNumber = null;
  }
  if (selectedRouteNumber !== null && draft.length === 0) {
    draft = routeWaypoints
      .filter((link) => link.route_number === selectedRouteNumber && waypointIds.has(link.waypoint_id))
      .sort((a, b) => (a.sort_order ?? 0) - (b.sort_order ?? 0))
      .map((link) => link.waypoint_id);
  }
  const keep = (selected, rows) =>
    selected === null || selected === undefined || selected === 'new' || rows.some((row) => row.id === selected)
      ? (selected ?? null)
      : null;
  return {
    ...next,
    routeDraftWaypointIds: draft,
    selectedRouteNumber,
    selectedClientId: keep(current.selectedClientId, next.clients),
    selectedServiceId: keep(current.selectedServiceId, next.services),
    selectedDriverId: keep(current.selectedDriverId, next.drivers),
    selectedTruckId: keep(current.selectedTruckId, next.trucks),
  };
}

// Loads that overlap may finish in any order: each takes a number when it starts, and
// its rows may replace the state only when no later-started load has done so already.
export function createLoadSequencer() {
  let started = 0;
  let applied = 0;
  return {
    begin() {
      started += 1;
      return started;
    },
    claim(ticket) {
      if (ticket <= applied) return false;
      applied = ticket;
      return true;
    },
  };
}

// Runs the given task functions one at a time, in call order; each call answers its
// own task's result (or failure) once the earlier ones have ended.
export function createSerialRunner() {
  let tail = Promise.resolve();
  return (task) => {
    const run = tail.then(() => task());
    tail = run.catch(() => {});
    return run;
  };
}
