// Writes of a customer's waypoint: the full save with its service entries, and the
// status toggles. Every write that changes what drivers see republishes the routes
// holding the stop; nothing ends on "Saving..." or on success after a failure.
import { supabase } from '../shared/supabase.js';
import { normalizeAlert } from '../shared/waypoint-alerts.js';
import { TABLES, state } from './state.js';
import { loadAllData } from './data.js';
import { hooks } from './hooks.js';
import { describeWaypointSaveError } from './markup.js';
import { hasUsableWaypointCoords } from './route-rules.js';
import { setInlineClientStatus, setInlineWpStatus } from './status.js';
import { resolveAddressInput } from './address-search.js';
import { republishRoute, syncAllPublishedRoutes } from './route-save.js';
import { persistAllServiceEntriesForWaypoint, readAllServiceAttrControls } from './service-controls.js';
import { seasonColumns } from './customer-rules.js';

const byData = (name, value) => document.querySelector(`[data-${name}="${CSS.escape(String(value))}"]`);

function routesHolding(waypointId) {
  const numbers = state.routeWaypoints.filter((l) => String(l.waypoint_id) === String(waypointId)).map((l) => Number(l.route_number));
  return [...new Set(numbers)].sort((a, b) => a - b);
}

// Saves of one waypoint run one at a time. The form is read when a save is asked for:
// a redraw after the running save shows the stored values, and one asked for meanwhile
// must still store what was chosen last. Requests made meanwhile collapse into one.
const running = new Map(); // waypoint id → { next: form | null, done: Promise }

export function saveInlineWaypoint(wpId) {
  const key = String(wpId);
  const wp = wpId === 'new' ? null : state.waypoints.find((w) => String(w.id) === key);
  const form = readRow(wpId, wp);
  const current = running.get(key);
  if (current) {
    current.next = form;
    return current.done;
  }
  const slot = { next: null, done: null };
  slot.done = (async () => {
    try {
      let pending = form;
      while (pending) {
        await saveOnce(wpId, pending);
        pending = slot.next;
        slot.next = null;
      }
    } finally {
      running.delete(key);
    }
  })();
  running.set(key, slot);
  return slot.done;
}

function readRow(wpId, wp) {
  const row = byData('wp-row', wpId);
  const editor = byData('wp-editor', wpId);
  const label = (row?.querySelector('[data-wp-label]')?.value ?? '').trim();
  const shown = (row?.querySelector('[data-wp-address-line]')?.textContent ?? '').trim();
  const typed = editor?.querySelector('[data-wp-address]');
  const address = (typed ? typed.value : shown).trim();
  const notesField = editor?.querySelector('[data-wp-notes]');
  const notes = notesField ? notesField.value.trim() : String(wp?.notes ?? '').trim();
  const alertField = editor?.querySelector('[data-wp-alert]');
  const alert = normalizeAlert(alertField ? alertField.value : wp?.alert);
  const services = readAllServiceAttrControls(row, wpId, 'wp');
  return { label, address, notes, alert, services };
}

async function saveOnce(wpId, form) {
  const customerId = state.selectedClientId;
  if (!customerId || customerId === 'new') return setInlineClientStatus('Save the customer first.', 'error');
  const isNew = wpId === 'new';
  const wp = isNew ? null : state.waypoints.find((w) => String(w.id) === String(wpId));
  if (!isNew && !wp) return setInlineClientStatus('Save failed: this waypoint no longer exists.', 'error');
  if (!form.label) return setInlineWpStatus(wpId, 'Label is required.', 'error');
  if (!form.address || form.address === 'Click to set address') return setInlineWpStatus(wpId, 'Address is required.', 'error');
  if (!form.services || !Object.values(form.services).some((v) => v)) {
    return setInlineWpStatus(wpId, 'Enable at least one service to save this waypoint.', 'error');
  }
  setInlineWpStatus(wpId, 'Saving...');
  try {
    const picked = String(state.waypointOverrideTargetId) === String(wpId) ? state.waypointOverrideCoords : null;
    const keep = !picked && wp && form.address === String(wp.address ?? '').trim() && hasUsableWaypointCoords(wp);
    let resolved;
    try {
      resolved = keep ? { address: wp.address, lat: wp.lat, lon: wp.lon } : await resolveAddressInput(form.address, picked);
    } catch (error) {
      console.error('Geocoding failed:', error);
      return setInlineWpStatus(wpId, 'Could not reach the geocoder.', 'error');
    }
    if (!resolved) return setInlineWpStatus(wpId, 'Could not geocode address.', 'error');
    const row = {
      customer_id: customerId,
      label: form.label,
      address: resolved.address,
      lat: resolved.lat,
      lon: resolved.lon,
      notes: form.notes,
      alert: form.alert,
      active: true,
      needs_geocode: !hasUsableWaypointCoords(resolved),
    };
    let id = wpId;
    const table = supabase.from(TABLES.waypoints);
    const { data, error } = isNew ? await table.insert(row).select('id') : await table.update(row).eq('id', wpId).select('id');
    if (error) return setInlineWpStatus(wpId, describeWaypointSaveError(error), 'error');
    if (!data?.length) return setInlineWpStatus(wpId, 'Save failed: this waypoint no longer exists.', 'error');
    if (isNew) {
      id = data[0].id;
      if (state.clientAddrEditorOpenWpId === 'new') state.clientAddrEditorOpenWpId = id;
    }
    await persistAllServiceEntriesForWaypoint(id, form.services);
    state.editingWaypointId = null;
    if (isNew) state.pendingWaypointDraft = null;
    if (String(state.waypointOverrideTargetId) === String(wpId)) {
      state.waypointOverrideCoords = null;
      state.waypointOverrideTargetId = null;
    }
    await loadAllData();
    if (isNew) hooks.suggestPlacementAfterCreate?.(id);
    await syncAllPublishedRoutes();
    setInlineClientStatus('Waypoint saved.', 'success');
  } catch (error) {
    console.error('Waypoint save failed:', error);
    setInlineWpStatus(wpId, `Save failed: ${error?.message ?? 'unknown error'}`, 'error');
    setInlineClientStatus(`Save failed: ${error?.message ?? 'unknown error'}`, 'error');
    await loadAllData().catch(() => {});
  }
}

// One column (or the two season months) written, then every route holding the stop
// republished in ascending order, so a stop switched inactive leaves the drivers'
// routes at once. A failure shows in the customer's line; the redraw shows what is
// stored.
async function writeToggle(wpId, columns) {
  try {
    const { data, error } = await supabase.from(TABLES.waypoints).update(columns).eq('id', wpId).select('id');
    if (error) throw error;
    if (!data?.length) throw new Error('this waypoint no longer exists.');
    await loadAllData();
    for (const number of routesHolding(wpId)) await republishRoute(number);
    return true;
  } catch (error) {
    console.error('Waypoint toggle failed:', error);
    setInlineClientStatus(`Save failed: ${error?.message ?? 'unknown error'}`, 'error');
    await loadAllData().catch(() => hooks.renderClientList());
    return false;
  }
}

export function toggleWaypointInactiveClient(wpId, on) {
  return writeToggle(wpId, { is_inactive: Boolean(on) });
}

export function toggleWaypointNeedsGeocodeClient(wpId, on) {
  return writeToggle(wpId, { needs_geocode: Boolean(on) });
}

export function toggleWaypointSeasonalClient(wpId, on) {
  return writeToggle(wpId, seasonColumns({ seasonal: on }));
}

export function saveWaypointSeasonalRangeClient(wpId, start, end) {
  return writeToggle(wpId, seasonColumns({ seasonal: true, start, end }));
}
