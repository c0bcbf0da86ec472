// The import's writes: per route its driver, the route row, the customers, waypoints and
// Garbage entries of its stops, its stop list and the driver's assignment. Every write
// is checked; what did not land is named in the final line and the review keeps what
// did (review.written), so pressing Import again writes only what is missing. A route's
// customers, waypoints and entries go in one request each; when one is refused, its
// rows go again one by one so that each stop's outcome is known.
import { supabase } from '../shared/supabase.js';
import { DEFAULT_GARBAGE, parseGarbageDescriptor } from '../shared/garbage.js';
import { DEFAULT_SERVICES, TABLES, state } from './state.js';
import { persistServiceEntryForWaypoint } from './service-controls.js';
import { commitResultMessage, createWrittenRecord, waypointLabels, waypointRow } from './import-review-rules.js';

const lower = (s) => String(s ?? '').trim().toLowerCase();
const quoted = (s) => `"${s}"`;

// The backend holds one waypoint per customer and address: a stop refused for that is
// already there, and no second press can write it.
const isAlreadyThere = (error) => error?.code === '23505';

function reasonOf(error) {
  if (isAlreadyThere(error)) return 'the customer already has a stop at this address';
  return error?.message ? String(error.message) : 'refused by the backend';
}

function stopName(stop) {
  return `${quoted(stop.clientName)} (${stop.address})`;
}

// Inserts `rows` in one request and answers one { row, error } per input row, in
// order; a refused batch is retried row by row. `match(inputRow, returnedRow)` pairs the
// returned rows with the inputs (the answer's order is not relied on).
async function insertEach(table, rows, columns, match) {
  if (!rows.length) return [];
  const batch = await supabase.from(table).insert(rows).select(columns);
  if (!batch.error && Array.isArray(batch.data) && batch.data.length === rows.length) {
    const left = [...batch.data];
    return rows.map((input) => {
      const at = left.findIndex((out) => match(input, out));
      return at >= 0 ? { row: left.splice(at, 1)[0], error: null } : { row: null, error: { message: 'no row came back' } };
    });
  }
  const outcomes = [];
  for (const input of rows) {
    const one = await supabase.from(table).insert(input).select(columns).single();
    outcomes.push(one.error || !one.data ? { row: null, error: one.error ?? { message: 'no row came back' } } : { row: one.data, error: null });
  }
  return outcomes;
}

async function ensureService(written, name, color, failures) {
  if (written.services.has(name)) return written.services.get(name);
  const loaded = state.services.find((s) => lower(s.name) === lower(name));
  if (loaded) {
    written.services.set(name, loaded.id);
    return loaded.id;
  }
  const { data, error } = await supabase.from(TABLES.services).insert({ name, color }).select('id').single();
  if (error || !data) {
    failures.push(`the service ${quoted(name)} (${reasonOf(error)})`);
    return null;
  }
  written.services.set(name, data.id);
  return data.id;
}

function allUsers() {
  return [...state.drivers, ...(state.simulatorDriver ? [state.simulatorDriver] : [])];
}

async function ensureDriver(written, sheetName) {
  const key = lower(sheetName);
  if (written.drivers.has(key)) return written.drivers.get(key);
  const loaded = allUsers().find((u) => lower(u.name) === key);
  if (loaded) return loaded.id;
  const { data, error } = await supabase.from(TABLES.users).insert({ name: sheetName.trim(), role: 'driver', active: true }).select('id').single();
  if (error || !data) return null;
  written.drivers.set(key, data.id);
  return data.id;
}

async function ensureCustomers(written, stops, failures, failedStops) {
  const known = (name) => written.customers.get(lower(name)) ?? state.clients.find((c) => lower(c.name) === lower(name))?.id;
  const wanted = new Map();
  for (const stop of stops) {
    const key = lower(stop.clientName);
    if (!known(stop.clientName) && !wanted.has(key)) {
      wanted.set(key, { name: stop.clientName, phone: stop.phone || '', email: '', notes: '', active: true });
    }
  }
  const rows = [...wanted.values()];
  const outcomes = await insertEach(TABLES.clients, rows, 'id, name', (a, b) => lower(a.name) === lower(b.name));
  outcomes.forEach(({ row, error }, i) => {
    if (row) written.customers.set(lower(rows[i].name), row.id);
    else {
      for (const stop of stops.filter((s) => lower(s.clientName) === lower(rows[i].name))) {
        failedStops.add(stop.id);
        failures.push(`${stopName(stop)}: customer not created (${reasonOf(error)})`);
      }
    }
  });
  return known;
}

const waypointKey = (customerId, address) => `${customerId}\u0000${address}`;

// A stop whose customer already had a waypoint at its address before this commit is
// left out, named in `existing`, and kept off the route, as the backend refuses a second.
async function ensureWaypoints(written, stops, customerOf, outcome, failedStops) {
  const { failures, existing, loadedKeys } = outcome;
  const labels = waypointLabels(stops);
  const pending = [];
  const byKey = new Map();
  const alreadyThere = (stop) => {
    failedStops.add(stop.id);
    existing.push(stopName(stop));
  };
  for (const stop of stops) {
    if (written.waypoints.has(stop.id) || failedStops.has(stop.id)) continue;
    const row = waypointRow(stop, customerOf(stop.clientName), labels.get(stop.id));
    // A customer listed twice at one address on this import shares one waypoint; the
    // backend holds one per customer and address.
    const key = waypointKey(row.customer_id, row.address);
    if (loadedKeys.has(key)) {
      alreadyThere(stop);
      continue;
    }
    if (written.waypointByKey.has(key)) {
      written.waypoints.set(stop.id, written.waypointByKey.get(key));
      continue;
    }
    if (byKey.has(key)) byKey.get(key).push(stop);
    else {
      byKey.set(key, [stop]);
      pending.push({ stop, row, key });
    }
  }
  const outcomes = await insertEach(
    TABLES.waypoints,
    pending.map((p) => p.row),
    'id, customer_id, address',
    (a, b) => a.customer_id === b.customer_id && a.address === b.address,
  );
  outcomes.forEach(({ row, error }, i) => {
    const { key, row: input } = pending[i];
    for (const stop of byKey.get(key)) {
      if (row) {
        written.waypointByKey.set(key, { id: row.id });
        written.waypoints.set(stop.id, written.waypointByKey.get(key));
        if (input.needs_geocode) written.needsGeocode.add(stop.id);
      } else if (isAlreadyThere(error)) {
        alreadyThere(stop);
      } else {
        failedStops.add(stop.id);
        failures.push(`${stopName(stop)}: stop not created (${reasonOf(error)})`);
      }
    }
  });
}

async function ensureGarbageEntries(written, stops, garbageId, failures) {
  if (!garbageId) return;
  const waiting = stops.filter((s) => written.waypoints.has(s.id) && !written.serviceEntries.has(written.waypoints.get(s.id).id));
  const entries = new Map();
  for (const stop of waiting) {
    const id = written.waypoints.get(stop.id).id;
    if (!entries.has(id)) entries.set(id, { stop, attrs: parseGarbageDescriptor(stop.serviceType) ?? { ...DEFAULT_GARBAGE } });
  }
  if (!entries.size) return;
  const rows = [...entries].map(([id, { attrs }]) => ({ waypoint_id: id, service_id: garbageId, ...attrs }));
  const batch = await supabase.from(TABLES.waypointServices).upsert(rows, { onConflict: 'waypoint_id,service_id' });
  if (!batch.error) {
    for (const id of entries.keys()) written.serviceEntries.add(id);
    return;
  }
  for (const [id, { stop, attrs }] of entries) {
    try {
      await persistServiceEntryForWaypoint(id, garbageId, attrs);
      written.serviceEntries.add(id);
    } catch (error) {
      failures.push(`${stopName(stop)}: Garbage service not saved (${reasonOf(error)})`);
    }
  }
}

async function ensureStopList(written, routeIndex, route, number, stops, failures) {
  const ids = [];
  for (const stop of stops) {
    const id = written.waypoints.get(stop.id)?.id;
    if (id && !ids.includes(id)) ids.push(id);
  }
  const text = ids.join(',');
  if (written.stopLists.get(routeIndex) === text) return;
  const { error } = await supabase.rpc('map_replace_route_stops', { p_route_number: number, p_waypoint_ids: ids });
  if (error) failures.push(`the stop list of ${quoted(route.routeName)} (${reasonOf(error)})`);
  else written.stopLists.set(routeIndex, text);
}

async function ensureAssignment(written, routeIndex, route, driverId, number, failures) {
  if (written.assignments.has(routeIndex)) return;
  const positions = [
    ...state.driverRoutes.filter((l) => l.driver_id === driverId).map((l) => Number(l.position) || 0),
    ...[...written.assignments.values()].filter((a) => a.driverId === driverId).map((a) => a.position),
  ];
  const position = Math.max(0, ...positions) + 1;
  const { error } = await supabase.from(TABLES.driverRoutes).insert({ driver_id: driverId, route_number: number, position });
  if (error) failures.push(`the assignment of ${quoted(route.routeName)} to ${quoted(route.sheetName)} (${reasonOf(error)})`);
  else written.assignments.set(routeIndex, { driverId, position });
}

// Writes the review; `status(text, type)` reports progress. Answers { ok, text, type }:
// ok only when every row landed. Throws what the network throws.
export async function commitImportReview(review, status) {
  const written = (review.written ??= createWrittenRecord());
  const failures = [];
  const existing = [];
  const loadedKeys = new Set(state.waypoints.map((w) => waypointKey(w.customer_id, w.address)));
  const [garbage, recycling] = DEFAULT_SERVICES;
  let garbageId = null;
  let servicesChecked = false;

  for (const [routeIndex, route] of review.routes.entries()) {
    const stops = route.stops.filter((s) => !s.skipped);
    if (!stops.length) continue;
    status(`Creating route ${quoted(route.routeName)} (${stops.length} stops)...`);

    const driverId = await ensureDriver(written, route.sheetName);
    if (!driverId) return { ok: false, text: `Failed to create driver ${quoted(route.sheetName.trim())}.`, type: 'error' };

    let number = written.routes.get(routeIndex);
    if (number === undefined) {
      const { data, error } = await supabase.rpc('map_create_route', { p_name: route.routeName, p_notes: '' });
      if (error || !Number.isInteger(data)) return { ok: false, text: `Failed to create route ${quoted(route.routeName)}.`, type: 'error' };
      number = data;
      written.routes.set(routeIndex, number);
    }

    if (!servicesChecked) {
      servicesChecked = true;
      garbageId = await ensureService(written, garbage.name, garbage.color, failures);
      await ensureService(written, recycling.name, recycling.color, failures);
    }

    const failedStops = new Set();
    const customerOf = await ensureCustomers(written, stops, failures, failedStops);
    await ensureWaypoints(written, stops, customerOf, { failures, existing, loadedKeys }, failedStops);
    stops.forEach((stop, i) => {
      if (written.waypoints.has(stop.id)) status(`${quoted(route.routeName)} — saving ${i + 1}/${stops.length}: ${stop.clientName}...`);
    });
    await ensureGarbageEntries(written, stops, garbageId, failures);
    await ensureStopList(written, routeIndex, route, number, stops, failures);
    await ensureAssignment(written, routeIndex, route, driverId, number, failures);
  }

  const message = commitResultMessage({ routes: written.routes.size, needGeocode: written.needsGeocode.size, failures, existing });
  return { ok: failures.length === 0, ...message };
}
