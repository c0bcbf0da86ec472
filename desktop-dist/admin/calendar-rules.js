// What the calendar shows, as plain data: each grid cell's content for the filters and
// the highlighted route, and the day panel of the selected date. The drawing lives in
// calendar.js; the due rules are those of the shared scheduling module.
import {
  normalizeWeekdays,
  routeRunsOnDate,
  routeRunsOnDateOrUnscheduled,
  routesForDate,
  shortCadenceLabel,
  stopCadenceOnDate,
  stopDueOnRouteDate,
  waypointDueOnDate,
  weekdayCodeForDate,
} from '../shared/scheduling.js';
import { getWaypointDisplayName, isWaypointCurrentlyActive, routeDisplayName } from './route-rules.js';
import { clientsById, memoOnSlices, routeNumbersByWaypoint, stopsByRoute, waypointsByCustomer } from './state-index.js';

// Lookups built once per loaded copy, most of them the state's shared ones, so that a
// month of cells costs map reads instead of scans over every table.
export function buildCalendarIndex({ routes = [], routeWaypoints = [], waypoints = [], waypointServices = [], services = [], clients = [] }) {
  const garbage = services.find((s) => String(s.name ?? '').trim().toLowerCase() === 'garbage');
  const primaryByWaypoint = new Map();
  for (const entry of waypointServices) {
    const held = primaryByWaypoint.get(entry.waypoint_id);
    if (!held || (garbage && entry.service_id === garbage.id && held.service_id !== garbage.id)) {
      primaryByWaypoint.set(entry.waypoint_id, entry);
    }
  }
  return {
    routes,
    routeByNumber: new Map(routes.map((r) => [r.route_number, r])),
    stopsByRoute: stopsByRoute(routeWaypoints, waypoints),
    primaryByWaypoint,
    routeNumbersByWaypoint: routeNumbersByWaypoint(routeWaypoints),
    waypointsByCustomer: waypointsByCustomer(waypoints),
    clientById: clientsById(clients),
  };
}

// The calendar's lookups of the state as it stands: built again only after a load has
// replaced a slice they read. Route rows patched in place (their weekdays) are the same
// objects, read at each drawing.
export const calendarIndex = memoOnSlices(
  ['routes', 'routeWaypoints', 'waypoints', 'waypointServices', 'services', 'clients'],
  buildCalendarIndex,
);

function routeName(index, number) {
  return routeDisplayName(index.routeByNumber.get(number), number);
}

function routeWeekdays(index, number) {
  return normalizeWeekdays(index.routeByNumber.get(number)?.weekdays);
}

// Verdict of one stop on one route and date.
export function stopVerdict(index, wp, routeNumber, date) {
  const entry = index.primaryByWaypoint.get(wp.id);
  return stopDueOnRouteDate({
    routeWeekdays: routeWeekdays(index, routeNumber),
    frequency: entry?.frequency ?? 'weekly',
    cadence_anchor_date: entry?.cadence_anchor_date ?? null,
    date,
    seasonActive: isWaypointCurrentlyActive(wp, date),
  });
}

function customerStops(index, routeNumber, date, filter) {
  return (index.stopsByRoute.get(routeNumber) ?? []).filter((wp) => !wp.is_home && (!filter || wp.customer_id === filter));
}

// Due and total customer stops of a route on a date (home stops not counted). The
// route's part of each stop's verdict (whether it runs that day) is the same for all its
// stops, so it is decided once: on a day off, or for a stop out of season or paused, the
// verdict is "not due" without an anchor wanted; otherwise the stop's cadence decides.
// A cadence's verdict depends on its frequency and anchor alone, which few stops of a
// route differ in: each pair is decided once, and once for all the routes a drawing
// counts when the index carries `cadences` (a Map the drawing keeps for its own length).
export function routeDueCounts(index, routeNumber, date) {
  const stops = customerStops(index, routeNumber, date, null);
  const total = stops.length;
  let due = 0;
  let needAnchor = 0;
  if (!routeRunsOnDateOrUnscheduled(routeWeekdays(index, routeNumber), date)) return { due, total, needAnchor };
  const cadences = index.cadences ?? new Map();
  let verdicts = cadences.get(date);
  if (!verdicts) cadences.set(date, (verdicts = new Map()));
  for (const wp of stops) {
    if (!isWaypointCurrentlyActive(wp, date)) continue;
    const entry = index.primaryByWaypoint.get(wp.id);
    const frequency = entry?.frequency ?? 'weekly';
    const anchor = entry?.cadence_anchor_date ?? null;
    let byAnchor = verdicts.get(frequency);
    if (!byAnchor) verdicts.set(frequency, (byAnchor = new Map()));
    let verdict = byAnchor.get(anchor);
    if (!verdict) byAnchor.set(anchor, (verdict = stopCadenceOnDate({ frequency, cadence_anchor_date: anchor }, date)));
    if (verdict.due) due += 1;
    if (verdict.needsAnchor) needAnchor += 1;
  }
  return { due, total, needAnchor };
}

function waypointRoutes(index, wp) {
  return [...(index.routeNumbersByWaypoint.get(wp.id) ?? [])]
    .sort((a, b) => a - b)
    .map((number) => ({ route_number: number, weekdays: routeWeekdays(index, number) }));
}

export function waypointVerdict(index, wp, date) {
  const entry = index.primaryByWaypoint.get(wp.id);
  return waypointDueOnDate({
    date,
    frequency: entry?.frequency ?? 'weekly',
    cadence_anchor_date: entry?.cadence_anchor_date ?? null,
    routes: waypointRoutes(index, wp),
    seasonActive: isWaypointCurrentlyActive(wp, date),
  });
}

// The scheduled routes running on a date, kept to the route filter when one is set.
// A drawing may hand in `index.running`, a Map it keeps for its own length: the routes
// of a weekday are then picked once, not once for each of the month's cells.
export function runningRoutes(index, date, filterRoute = null) {
  const code = index.running ? weekdayCodeForDate(date) : null;
  let routes = code === null ? null : index.running.get(code);
  if (!routes) {
    routes = routesForDate(index.routes, date);
    if (code !== null) index.running.set(code, routes);
  }
  return routes.filter((r) => filterRoute === null || r.route_number === filterRoute);
}

const plural = (n, one, many) => (n === 1 ? one : many);

// One grid cell: { active, muted, highlight, label, title, chips, more }.
export function calendarCellContent(index, date, { customerId = null, routeFilter = null, highlight = null } = {}) {
  const running = runningRoutes(index, date, routeFilter);
  const chips = customerId ? [] : running.slice(0, 3).map((r) => r.route_number);
  const more = customerId ? 0 : Math.max(0, running.length - 3);
  const cell = { active: false, muted: false, highlight: false, label: '', title: '', chips, more };
  if (highlight !== null) {
    const name = routeName(index, highlight);
    if (customerId) {
      const n = customerStops(index, highlight, date, customerId).filter((wp) => stopVerdict(index, wp, highlight, date).due).length;
      return { ...cell, active: n > 0, highlight: n > 0, label: String(n), title: `${n}${plural(n, ' stop due on ', ' stops due on ')}${name}` };
    }
    if (!routeRunsOnDate(routeWeekdays(index, highlight), date)) return { ...cell, muted: true };
    const { due, total } = routeDueCounts(index, highlight, date);
    return {
      ...cell,
      active: due > 0,
      highlight: due > 0,
      label: String(due),
      title: due > 0 ? `${due} of ${total} stops due on ${name}` : `${name} runs — no stops due`,
    };
  }
  if (customerId) {
    const stops = index.waypointsByCustomer.get(customerId) ?? [];
    const n = stops.filter((wp) => waypointVerdict(index, wp, date).due).length;
    return { ...cell, active: n > 0, label: String(n), title: `${n}${plural(n, ' stop due', ' stops due')}` };
  }
  return {
    ...cell,
    active: running.length > 0,
    label: running.slice(0, 3).map((r) => `R${r.route_number}`).join(' '),
    title: runningTitle(index, date, routeFilter, running),
  };
}

// The names of the routes running on a date. A drawing that hands in `index.running`
// and `index.titles` (a Map it keeps for its own length) makes each weekday's title
// once: the routes running are the same for every cell of that weekday.
function runningTitle(index, date, routeFilter, running) {
  const code = index.running && index.titles ? weekdayCodeForDate(date) : null;
  const key = code === null ? null : `${code} ${routeFilter}`;
  let title = key === null ? undefined : index.titles.get(key);
  if (title === undefined) {
    title = running.map((r) => routeDisplayName(r)).join(', ');
    if (key !== null) index.titles.set(key, title);
  }
  return title;
}

function stopTitle(wp) {
  return getWaypointDisplayName(wp) || 'Stop';
}

// The day panel of `date` as data; `focus` is the state's route focus (the caller
// stores `focusedRoute` back).
export function dayPanelModel(index, date, { customerId = null, routeFilter = null, highlight = null, focus = null } = {}) {
  if (customerId) {
    const stops = (index.waypointsByCustomer.get(customerId) ?? []).map((wp) => {
      const verdict = waypointVerdict(index, wp, date);
      const entry = index.primaryByWaypoint.get(wp.id);
      const hidden = !isWaypointCurrentlyActive(wp, date);
      return {
        id: wp.id,
        title: stopTitle(wp),
        cadence: shortCadenceLabel(entry?.frequency),
        status: hidden ? 'Hidden' : verdict.due ? 'Due today' : 'Not this day',
        routes: waypointRoutes(index, wp).map(({ route_number }) => ({
          route_number,
          name: routeName(index, route_number),
          due: (verdict.dueRoutes ?? []).includes(route_number),
          active: highlight === route_number,
        })),
      };
    });
    return { kind: 'customer', stops };
  }
  const running = runningRoutes(index, date, routeFilter);
  if (running.length === 0) {
    const code = weekdayCodeForDate(date);
    return {
      kind: 'empty',
      message: `No scheduled routes on ${code}${routeFilter !== null ? ' for this filter' : ''}. Assign weekdays below or clear filters.`,
    };
  }
  const focusedRoute = running.some((r) => r.route_number === focus) ? focus : running[0].route_number;
  const pills = running.map((r) => {
    const counts = routeDueCounts(index, r.route_number, date);
    return {
      route_number: r.route_number,
      name: routeDisplayName(r),
      text: `${counts.due}/${counts.total} due`,
      active: r.route_number === focusedRoute || r.route_number === highlight,
    };
  });
  const due = [];
  const notDue = [];
  for (const wp of customerStops(index, focusedRoute, date, null)) {
    const verdict = stopVerdict(index, wp, focusedRoute, date);
    const entry = index.primaryByWaypoint.get(wp.id);
    const hidden = !isWaypointCurrentlyActive(wp, date);
    const status = hidden ? 'Hidden' : verdict.due ? (verdict.needsAnchor ? 'Due · set anchor' : 'Due') : 'Skip';
    const row = {
      id: wp.id,
      customerId: wp.customer_id ?? null,
      title: stopTitle(wp),
      detail: [index.clientById.get(wp.customer_id)?.name ?? '', shortCadenceLabel(entry?.frequency), status]
        .filter(Boolean)
        .join(' · '),
    };
    (verdict.due ? due : notDue).push(row);
  }
  const counts = routeDueCounts(index, focusedRoute, date);
  return {
    kind: 'routes',
    focusedRoute,
    pills,
    card: {
      name: routeName(index, focusedRoute),
      summary: `${counts.due} of ${counts.total} stops due${counts.needAnchor ? ` · ${counts.needAnchor} need anchor` : ''}`,
      due,
      notDue,
    },
  };
}

// The banner count: routes without weekdays.
export function routesNeedingWeekdays(routes) {
  return (routes ?? []).filter((r) => normalizeWeekdays(r.weekdays).length === 0).length;
}

// Customers matching the calendar's search box: name, phone or e-mail containing the
// text (case-insensitive), at most eight.
export function matchCustomers(clients, query, limit = 8) {
  const text = String(query ?? '').trim().toLowerCase();
  if (!text) return [];
  return (clients ?? [])
    .filter((c) => [c.name, c.phone, c.email].some((v) => String(v ?? '').toLowerCase().includes(text)))
    .slice(0, limit);
}
