// The run reports' and dashboard's reads: paged reads with a ceiling, the stale-run
// close, the newest recent fix of each run and a run's trace; and the names and route
// stops the console has loaded. The newest-fix map is shared: the dashboard's status
// pills read what the run list last found.
import { supabase } from '../shared/supabase.js';
import { state } from './state.js';
import { getRouteStops } from './route-rules.js';

export const RUNS = 'map_route_sessions';
export const FIXES = 'map_truck_locations';
export const LATEST = 'map_truck_locations_latest';
export const PICKUPS = 'map_waypoint_pickup_events';
export const PAGE_ROWS = 1000;
export const TRACE_CEILING = 20000;
const ID_CHUNK = 100;

// run id -> time of its newest fix within the live window, as the run list last found it
export const recentFixBySession = new Map();

// Pages of `pageSize` rows of `build()` (a fresh query each time, ordered) up to
// `ceiling`; `cut` when rows lie beyond the ceiling (one row past it is asked for, so
// exactly `ceiling` rows are not a cut). After a full first page the next pages go a
// few at a a time: a long shift's trace is twenty reads.
export async function readPaged(build, ceiling, pageSize = PAGE_ROWS, parallel = 4) {
  const rows = [];
  const ranges = [];
  for (let from = 0; from < ceiling; from += pageSize) ranges.push([from, Math.min(from + pageSize, ceiling) - 1]);
  ranges.push([ceiling, ceiling]);
  for (let i = 0; i < ranges.length; ) {
    const group = ranges.slice(i, i === 0 ? 1 : i + parallel);
    const pages = await Promise.all(group.map(([from, to]) => build().range(from, to)));
    for (let k = 0; k < group.length; k += 1) {
      const { data, error } = pages[k];
      if (error) return { data: null, error, cut: false };
      const page = data ?? [];
      const [from, to] = group[k];
      if (from === ceiling) return { data: rows, error: null, cut: page.length > 0 };
      rows.push(...page);
      if (page.length < to - from + 1) return { data: rows, error: null, cut: false };
    }
    i += group.length;
  }
  return { data: rows, error: null, cut: false };
}

export async function closeStaleSessions() {
  try {
    const { error } = await supabase.rpc('map_close_stale_route_sessions', { p_idle_hours: 5 });
    if (error) throw error;
  } catch (error) {
    console.warn('map_close_stale_route_sessions failed (non-fatal):', error);
  }
}

// Newest fix of each run within the last `windowMin` minutes. The ids go in chunks: a
// filter over hundreds of ids would make a request line longer than servers accept.
export async function readRecentFixTimes(sessionIds, windowMin = 10, now = Date.now()) {
  const since = new Date(now - windowMin * 60000).toISOString();
  const found = new Map();
  const ids = [...new Set(sessionIds)].filter(Boolean);
  for (let i = 0; i < ids.length; i += ID_CHUNK) {
    const chunk = ids.slice(i, i + ID_CHUNK);
    const { data, error } = await readPaged(() => supabase.from(FIXES).select('session_id,recorded_at')
      .in('session_id', chunk).gte('recorded_at', since).order('recorded_at', { ascending: false }), 5000);
    if (error) throw error;
    for (const row of data) if (!found.has(row.session_id)) found.set(row.session_id, row.recorded_at);
  }
  return found;
}

// A run's fixes, oldest first; a run without fixes of its own takes its truck's fixes
// of its time that belong to no run. Answers { fixes, cut }.
export async function readTrace(session) {
  const own = await readPaged(() => supabase.from(FIXES).select('lat,lon,recorded_at')
    .eq('session_id', session.id).order('recorded_at', { ascending: true }).order('id', { ascending: true }), TRACE_CEILING);
  if (own.error) throw own.error;
  if (own.data.length || !session.truck_id || !session.started_at) return { fixes: own.data, cut: own.cut };
  try {
    const fallback = await readPaged(() => {
      let q = supabase.from(FIXES).select('lat,lon,recorded_at').eq('truck_id', session.truck_id)
        .is('session_id', null).gte('recorded_at', session.started_at);
      if (session.ended_at) q = q.lte('recorded_at', session.ended_at);
      return q.order('recorded_at', { ascending: true }).order('id', { ascending: true });
    }, TRACE_CEILING);
    if (fallback.error) throw fallback.error;
    return { fixes: fallback.data, cut: fallback.cut };
  } catch (error) {
    console.warn('Fallback GPS trace read failed:', error);
    return { fixes: [], cut: false };
  }
}

const allUsers = () => [...state.drivers, ...(state.simulatorDriver ? [state.simulatorDriver] : [])];
const allTrucks = () => [...state.trucks, ...(state.simulatorTruck ? [state.simulatorTruck] : [])];

export function userName(id) {
  if (!id) return null;
  return allUsers().find((u) => u.id === id)?.name || null;
}

export function truckName(id) {
  if (!id) return null;
  return allTrucks().find((t) => t.id === id)?.name || null;
}

// The route's current stops, the home first when it has a place (a route without
// stops has no home either).
export function routeStopsFor(routeNumber) {
  if (routeNumber === null || routeNumber === undefined) return [];
  const stops = getRouteStops(Number(routeNumber), state.routeWaypoints, state.waypoints);
  const home = state.home;
  return stops.length && home && Number.isFinite(home.lat) && Number.isFinite(home.lon)
    ? [{ ...home, id: home.id ?? 'home', label: home.name ?? 'Home', is_home: true }, ...stops]
    : stops;
}
