// The full-table load: the base records a team must have, the eleven reads, and the
// replacement of the state's loaded copies. Every write of the console ends in
// `loadAllData`.
import { supabase, fetchAllRows } from '../shared/supabase.js';
import { DEFAULT_SERVICES, TABLES, state } from './state.js';
import { createLoadSequencer, createSerialRunner, missingBaseRecords, replaceSlices } from './load-rules.js';
import { renderAll } from './render.js';

// Every row of a table in `order` (column names, ascending, ending in a unique one),
// past the server's row cap. `columns` is a select list ("*" for all).
export function readAllRows(table, order, columns = '*') {
  const applyOrder = (query) => order.reduce((q, column) => q.order(column, { ascending: true }), query);
  return fetchAllRows(table, applyOrder, supabase, columns);
}

function check({ error }) {
  if (error) throw error;
}

const baseRecordsRunner = createSerialRunner();

// The home row and the service names are read together, so that a load's reads, which
// wait for these records, are not held up behind a chain of requests that queue with
// the large tables' pages for the same few connections.
async function ensureBaseRecordsNow() {
  const [home, first] = await Promise.all([
    supabase.from(TABLES.homeSettings).select('id').limit(1),
    supabase.from(TABLES.services).select('name'),
  ]);
  check(home);
  const before = missingBaseRecords(home.data, DEFAULT_SERVICES.map((s) => s.name));
  if (before.home) check(await supabase.from(TABLES.homeSettings).insert(before.home));

  // Older teams named the default service "Trash"; the rename's result does not matter,
  // and the names are read again after it. Without a "Trash" there is nothing to rename.
  let names = first;
  if (names.error || (names.data ?? []).some((row) => row.name === 'Trash')) {
    await supabase.from(TABLES.services).update({ name: 'Garbage' }).eq('name', 'Trash');
    names = await supabase.from(TABLES.services).select('name');
  }
  check(names);
  const { services } = missingBaseRecords([{}], (names.data ?? []).map((row) => row.name));
  if (services.length) check(await supabase.from(TABLES.services).insert(services));
}

// Creates the home record and the default services when missing. Two loads that
// overlap on a new team would both find them missing; one run at a time lets the
// second see what the first made. Throws the backend's error.
export function ensureBaseRecords() {
  return baseRecordsRunner(ensureBaseRecordsNow);
}

const loads = createLoadSequencer();

const READS = [
  ['clients', () => readAllRows(TABLES.clients, ['name', 'id'])],
  ['services', () => supabase.from(TABLES.services).select('*').order('name')],
  ['waypoints', () => readAllRows(TABLES.waypoints, ['created_at', 'id'])],
  ['waypointServices', () => readAllRows(TABLES.waypointServices, ['waypoint_id', 'service_id'])],
  ['routeWaypoints', () => readAllRows(TABLES.routeWaypoints, ['route_number', 'sort_order', 'id'])],
  ['home', () => supabase.from(TABLES.homeSettings).select('*').limit(1)],
  ['routes', () => supabase.from(TABLES.routes).select('*').order('route_number')],
  ['users', () => supabase.from(TABLES.users).select('*').order('name')],
  ['trucks', () => supabase.from(TABLES.trucks).select('*').order('name')],
  ['driverRoutes', () => readAllRows(TABLES.driverRoutes, ['id'])],
  ['driverTrucks', () => readAllRows(TABLES.driverTrucks, ['driver_id', 'truck_id'])],
];

// The reads that show the base records wait for `ensureBaseRecords`; the others start
// right after it, since nothing it writes is in their tables (its requests go first, as
// the reads it holds up wait for them).
const AFTER_BASE_RECORDS = new Set(['services', 'home']);

const settle = (read) => Promise.resolve(read()).catch((error) => ({ error }));

// Reads every master table and replaces the loaded copies, then redraws. Throws the
// first failed read (in the order above) and leaves the state as it was. When loads
// overlap, only the newest-started one that has finished so far replaces the state.
export async function loadAllData() {
  const ticket = loads.begin();
  const base = ensureBaseRecords();
  const early = READS.map(([name, read]) => (AFTER_BASE_RECORDS.has(name) ? null : settle(read)));
  await base;
  const results = await Promise.all(READS.map(([, read], i) => early[i] ?? settle(read)));
  const failed = results.find((result) => result.error);
  if (failed) throw failed.error;
  if (!loads.claim(ticket)) return false;
  const loaded = Object.fromEntries(READS.map(([name], i) => [name, results[i].data ?? []]));
  loaded.home = loaded.home[0] ?? null;
  Object.assign(state, replaceSlices(state, loaded));
  renderAll();
  return true;
}
