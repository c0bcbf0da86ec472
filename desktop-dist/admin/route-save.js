// The route editor's writes: the route save (row, stop order, publish, precompute),
// publishing one or all routes, creating, duplicating and deleting a route, the full
// save of a stop and deleting a waypoint. Every write ends in a full reload.
import { supabase } from '../shared/supabase.js';
import { clearRouteOffline } from '../apps/quorvanel/webapp/offline-store.js';
import { normalizeAlert } from '../shared/waypoint-alerts.js';
import { TABLES, state } from './state.js';
import { loadAllData } from './data.js';
import { renderAll } from './render.js';
import { setRouteWpStatus, setStatus } from './status.js';
import { getRouteStops, hasUsableWaypointCoords, normalizeWeekdays, routeDisplayName } from './route-rules.js';
import { buildPublishedRows, homeIsUsable } from './publish-rules.js';
import { createRouteSaveQueue, createSerialQueue } from './save-queue.js';
import { resolveAddressInput } from './address-search.js';
import { persistAllServiceEntriesForWaypoint, readAllServiceAttrControls, serviceControlsMatchStored } from './service-controls.js';
import { STOP_FIELDS, readStopField, settleStopDrafts } from './stop-drafts.js';
import { routeHooks } from './route-hooks.js';
import { precomputeGuarded } from '../shared/guarded-precompute.js';
import { closeRouteEditor, selectRoute } from './route-open.js';

export const GEOCODER_DOWN = 'Could not reach the geocoder.';

export function setRouteStatus(text, type) {
  setStatus(document.getElementById('routeStatus'), text, type);
}

// The status line belongs to the open route; a save of another route reports nothing.
function statusFor(routeNumber, text, type) {
  if (state.selectedRouteNumber === routeNumber) setRouteStatus(text, type);
}

function fail(error) {
  return error instanceof Error ? error : Object.assign(new Error(error?.message ?? String(error)), error);
}

const sameList = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);

// --- publishing ---

const publishes = createSerialQueue();

async function publishNow(routeNumber) {
  const rows = buildPublishedRows(state, routeNumber);
  const { data, error } = await supabase.rpc('map_replace_published_waypoints', {
    p_route_number: routeNumber,
    p_rows: rows,
  });
  if (error) throw fail(error);
  const route = state.routes.find((r) => r.route_number === routeNumber);
  if (route) Object.assign(route, { publish_seq: data, osrm_response: null, polyline_coords: null, tile_bbox: null });
  try {
    await clearRouteOffline(routeNumber);
  } catch (e) {
    console.warn('Offline copy removal failed:', e);
  }
  return { seq: data, live: rows.length > 0 };
}

// Rebuilds one route's published rows from the loaded state as it stands when this
// publish's turn comes; throws the backend's error.
export function syncPublishedRoute(routeNumber) {
  return publishes(() => publishNow(routeNumber)).then(({ seq }) => seq);
}

// A publish empties the route's line. The route save computes it again and reports
// that in the route's status; every other publish (a change of a stop, its status or
// its deletion, the home or a service) has it computed here, in the background and one
// route after another, written only while no later publish of the route has cleared it
// again.
const lineComputes = createSerialQueue();

function recomputeLine(routeNumber, seq) {
  void lineComputes(async () => {
    try {
      const result = await precomputeGuarded(supabase, routeNumber, { seq });
      if (!result?.ok) console.warn('Polyline precompute failed:', result?.reason ?? result);
    } catch (error) {
      console.warn('Polyline precompute failed:', error);
    }
  });
}

// Publishes a route for a change outside the route save and has its line computed
// again when it has published rows; throws the publish's error. Every publish outside
// the route save goes through here, so no route is left without its line.
export async function republishRoute(routeNumber) {
  const { seq, live } = await publishes(() => publishNow(routeNumber));
  if (live) recomputeLine(routeNumber, seq);
  return seq;
}

export async function syncAllPublishedRoutes() {
  const numbers = state.routes.map((r) => r.route_number).sort((a, b) => a - b);
  for (const number of numbers) await republishRoute(number);
}

// --- precompute ---

export async function precomputeRoutePolyline(routeNumber, { seq = null } = {}) {
  try {
    const result = await precomputeGuarded(supabase, routeNumber, { seq });
    if (result?.ok) {
      statusFor(routeNumber, 'Route saved · offline data ready.', 'success');
      return true;
    }
    console.warn('Polyline precompute failed:', result?.reason ?? result);
  } catch (error) {
    console.warn('Polyline precompute failed:', error);
  }
  return false;
}

// --- the route save ---

async function upsertRoute(req, isActive) {
  const name = String(req.name ?? '').trim() || `Route ${req.routeNumber}`;
  const row = {
    route_number: req.routeNumber,
    name,
    caption: name,
    notes: String(req.notes ?? '').trim(),
    is_active: isActive,
    weekdays: normalizeWeekdays(req.weekdays),
  };
  const upsert = (r) => supabase.from(TABLES.routes).upsert(r, { onConflict: 'team_id,route_number' });
  let { error } = await upsert(row);
  if (!error) return { weekdaysSaved: true };
  if (!/weekdays|schema cache|column/i.test(String(error.message ?? ''))) throw fail(error);
  const { weekdays: _w, ...rest } = row;
  ({ error } = await upsert(rest));
  if (error) throw fail(error);
  return { weekdaysSaved: false };
}

async function saveRequest(req) {
  const n = req.routeNumber;
  const isActive = homeIsUsable(state.home) && req.order.length > 0;
  statusFor(n, 'Saving...');
  let weekdaysSaved;
  try {
    ({ weekdaysSaved } = await upsertRoute(req, isActive));
    if (!weekdaysSaved) {
      statusFor(n, 'Saved route, but weekdays need DB migration (run: backend/dev.sh migrate)', 'error');
    }
    const route = state.routes.find((r) => r.route_number === n);
    if (route && weekdaysSaved) route.weekdays = normalizeWeekdays(req.weekdays);
    const { error } = await supabase.rpc('map_replace_route_stops', { p_route_number: n, p_waypoint_ids: req.order });
    if (error) throw fail(error);
  } catch (error) {
    console.error('Route save failed:', error);
    statusFor(n, 'Route save failed.', 'error');
    return false;
  }
  try {
    await loadAllData();
  } catch (error) {
    console.error('Reload after route save failed:', error);
    statusFor(n, `Route saved, but reloading failed: ${error.message ?? error}`, 'error');
    return false;
  }
  if (state.selectedRouteNumber === n) {
    const saved = state.routes.find((r) => r.route_number === n);
    if (sameList(state.routeDraftWaypointIds, req.order)) {
      state.routeDraftWaypointIds = getRouteStops(n, state.routeWaypoints, state.waypoints).map((wp) => wp.id);
    }
    if (state.routeDraftName === req.name) state.routeDraftName = routeDisplayName(saved, n);
    if (state.routeDraftNotes === req.notes) state.routeDraftNotes = saved?.notes ?? '';
  }
  let seq;
  try {
    seq = await syncPublishedRoute(n);
  } catch (error) {
    console.error('Publish failed:', error);
    renderAll();
    statusFor(n, `Route saved, but publishing failed: ${error.message ?? error}`, 'error');
    return false;
  }
  renderAll();
  if (weekdaysSaved) {
    statusFor(
      n,
      isActive ? 'Route saved.' : 'Route saved, but it remains inactive until home and at least one stop exist.',
      'success',
    );
  }
  void precomputeRoutePolyline(n, { seq });
  return weekdaysSaved;
}

const routeSaves = createRouteSaveQueue(saveRequest);

// Saves the open route from its draft. The request carries the route and its draft, so
// a save that has to wait stores this route's change even when another is open by then.
// Answers true only once this draft is stored and published; false when its save failed
// or a later change of the route took its place in the queue.
export function saveRoute() {
  if (state.selectedRouteNumber === null) return Promise.resolve(false);
  return routeSaves.submit({
    routeNumber: state.selectedRouteNumber,
    order: state.routeDraftWaypointIds.slice(),
    name: state.routeDraftName,
    notes: state.routeDraftNotes,
    weekdays: normalizeWeekdays(state.routeDraftWeekdays),
  });
}

// Publishes the open route without waiting, its line computed again after it; a
// failure shows only in the console.
export function republishOpenRoute() {
  const n = state.selectedRouteNumber;
  if (n === null) return;
  republishRoute(n).catch((error) => console.error('Publish failed:', error));
}

// --- create, duplicate, delete ---

export async function createNewRoute() {
  const { data, error } = await supabase.rpc('map_create_route', { p_name: null, p_notes: '' });
  if (error) {
    console.error('Route create failed:', error);
    return null;
  }
  await loadAllData();
  selectRoute(data);
  return data;
}

export async function duplicateRoute(routeNumber = state.selectedRouteNumber) {
  if (routeNumber === null || routeNumber === undefined) return null;
  const source = state.routes.find((r) => r.route_number === routeNumber);
  const fallback = `${routeDisplayName(source, routeNumber)} (Copy)`;
  const answer = window.prompt(`Duplicate Route ${routeNumber}. Name for the new route:`, fallback);
  if (answer === null) return null;
  const name = answer.trim() || fallback;
  setRouteStatus('Duplicating...');
  const created = await supabase.rpc('map_create_route', { p_name: name, p_notes: source?.notes ?? '' });
  if (created.error) {
    console.error('Route duplicate failed:', created.error);
    setRouteStatus('Route duplicate failed.', 'error');
    return null;
  }
  const number = created.data;
  const ids = getRouteStops(routeNumber, state.routeWaypoints, state.waypoints).map((wp) => wp.id);
  if (ids.length) {
    const { error } = await supabase.rpc('map_replace_route_stops', { p_route_number: number, p_waypoint_ids: ids });
    if (error) {
      console.error('Route duplicate failed:', error);
      await supabase.from(TABLES.routes).delete().eq('route_number', number);
      setRouteStatus('Route duplicate failed.', 'error');
      return null;
    }
  }
  await loadAllData();
  selectRoute(number);
  setRouteStatus(`Duplicated to Route ${number}. It is hidden until saved.`, 'success');
  return number;
}

export async function deleteRoute() {
  const n = state.selectedRouteNumber;
  if (n === null) return;
  if (!window.confirm(`Delete Route ${n}? This removes its stop order but keeps clients and waypoints.`)) return;
  setRouteStatus('Deleting...');
  const stops = await supabase.rpc('map_replace_route_stops', { p_route_number: n, p_waypoint_ids: [] });
  const row = stops.error ? stops : await supabase.from(TABLES.routes).delete().eq('route_number', n);
  if (row.error) {
    console.error('Route delete failed:', row.error);
    setRouteStatus('Route delete failed.', 'error');
    return;
  }
  await supabase.from(TABLES.publishedWaypoints).delete().eq('route_number', n);
  await clearRouteOffline(n).catch(() => {});
  await loadAllData();
  closeRouteEditor();
  renderAll();
  setRouteStatus('Route deleted.', 'success');
}

// --- stops ---

// The stop's texts as they stand (the typed ones where its inputs are not drawn).
function readStopTexts(waypointId, wp) {
  const raw = {};
  for (const field of Object.keys(STOP_FIELDS)) raw[field] = readStopField(waypointId, field);
  return {
    raw,
    label: (raw.label ?? wp.label ?? '').trim(),
    address: (raw.address ?? '').trim() || String(wp.address ?? '').trim(),
    notes: (raw.notes ?? wp.notes ?? '').trim(),
    alert: normalizeAlert(raw.alert ?? wp.alert),
  };
}

// Whether the texts read are what the loaded row holds (as a save would store them).
function sameAsStored(texts, wp) {
  return (
    texts.label === String(wp.label ?? '').trim() &&
    texts.address === String(wp.address ?? '').trim() &&
    texts.notes === String(wp.notes ?? '').trim() &&
    texts.alert === normalizeAlert(wp.alert)
  );
}

export async function saveRouteWaypointFull(waypointId) {
  const wp = state.waypoints.find((w) => w.id === waypointId);
  const row = document.querySelector(`[data-route-wp-row="${CSS.escape(String(waypointId))}"]`);
  if (!wp || !row) return;
  const texts = readStopTexts(waypointId, wp);
  const { label, address, notes, alert } = texts;
  // A stop's label is also its published nickname: a cleared one is not stored.
  if (!label) return;
  const services = readAllServiceAttrControls(row, waypointId, 'stop');
  if (!address || address === 'Click to set address') {
    setRouteWpStatus(waypointId, 'Address is required.', 'error');
    return;
  }
  const picked = state.waypointOverrideTargetId === waypointId ? state.waypointOverrideCoords : null;
  // Leaving a field without changing anything must not write: every write republishes
  // every route, and each publish drops the route's precomputed line.
  if (!picked && sameAsStored(texts, wp) && serviceControlsMatchStored(waypointId, services)) {
    settleStopDrafts(waypointId, texts.raw);
    setRouteWpStatus(waypointId, '');
    return;
  }
  setRouteWpStatus(waypointId, 'Saving...');
  const unchanged = !picked && address === String(wp.address ?? '').trim();
  let resolved;
  try {
    resolved = unchanged ? { address: wp.address, lat: wp.lat, lon: wp.lon } : await resolveAddressInput(address, picked);
  } catch (error) {
    console.error('Geocoding failed:', error);
    setRouteWpStatus(waypointId, GEOCODER_DOWN, 'error');
    return;
  }
  if (!resolved) {
    setRouteWpStatus(waypointId, 'Could not geocode address.', 'error');
    return;
  }
  const update = { label, address: resolved.address, lat: resolved.lat, lon: resolved.lon, notes, alert };
  if (!unchanged) update.needs_geocode = !hasUsableWaypointCoords(resolved);
  const { error } = await supabase.from(TABLES.waypoints).update(update).eq('id', waypointId);
  if (error) {
    console.error('Stop save failed:', error);
    setRouteWpStatus(waypointId, 'Save failed.', 'error');
    return;
  }
  settleStopDrafts(waypointId, texts.raw);
  try {
    await persistAllServiceEntriesForWaypoint(waypointId, services);
  } catch (entryError) {
    console.error('Service entry save failed:', entryError);
    setRouteWpStatus(waypointId, `Save failed: ${entryError?.message ?? 'a service entry was not stored.'}`, 'error');
    await loadAllData().catch(() => {});
    return;
  }
  if (state.waypointOverrideTargetId === waypointId) {
    state.waypointOverrideCoords = null;
    state.waypointOverrideTargetId = null;
  }
  setRouteWpStatus(waypointId, '');
  await loadAllData();
  try {
    await syncAllPublishedRoutes();
  } catch (e) {
    console.error('Publish failed:', e);
  }
}

export async function deleteWaypoint(waypointId) {
  const routes = [...new Set(state.routeWaypoints.filter((l) => l.waypoint_id === waypointId).map((l) => l.route_number))].sort(
    (a, b) => a - b,
  );
  if (!window.confirm('Delete this waypoint? It will also be removed from every route that uses it.')) return false;
  if (state.routeAddrEditorOpenWpId === waypointId) state.routeAddrEditorOpenWpId = null;
  if (state.clientAddrEditorOpenWpId === waypointId) state.clientAddrEditorOpenWpId = null;
  const { error } = await supabase.from(TABLES.waypoints).delete().eq('id', waypointId);
  if (error) {
    console.error('Waypoint delete failed:', error);
    return false;
  }
  await loadAllData();
  for (const n of routes) {
    try {
      await republishRoute(n);
    } catch (e) {
      console.error('Publish failed:', e);
    }
  }
  if (state.editingWaypointId === waypointId) state.editingWaypointId = null;
  renderAll();
  return true;
}

export { routeHooks };
