// Changing which stops the open route has and their order: the search row for
// existing waypoints, the new-stop row with its customer search and the New Customer
// dialog, removal, dragging with automatic scrolling at the window's edges, and the
// "#" move to a stop number. Every change edits the draft first, then saves the route.
import { supabase } from '../shared/supabase.js';
import { ALERT_MAX_LENGTH, normalizeAlert } from '../shared/waypoint-alerts.js';
import { TABLES, state } from './state.js';
import { hooks } from './hooks.js';
import { buildMarkerBackground, describeWaypointSaveError, escapeHtml } from './markup.js';
import { getWaypointDisplayName } from './route-rules.js';
import { computeActiveStopNumbers } from './publish-rules.js';
import {
  autoScrollStep,
  matchCustomersByName,
  movePromptText,
  moveTransforms,
  parseMoveAnswer,
  reorderDraft,
  searchWaypointsToAdd,
  waypointIdAtActiveStop,
} from './reorder-rules.js';
import { setStatus } from './status.js';
import { attachAddressAutocomplete, ensurePickerMap, resolveAddressInput, updatePickerMapView } from './address-search.js';
import {
  persistAllServiceEntriesForWaypoint,
  readAllServiceAttrControls,
  renderAllServiceAttrControls,
  wireAllServiceAttrControls,
} from './service-controls.js';
import { loadAllData } from './data.js';
import { routeHooks } from './route-hooks.js';
import { jumpToRouteWaypoint } from './route-open.js';
import { keepFieldFocus } from './stop-drafts.js';
import { GEOCODER_DOWN, saveRoute } from './route-save.js';
import { entriesByWaypoint, waypointsById } from './state-index.js';

const NO_ADDRESS = 'Click to set address';
// What the new-stop row holds across redraws (the whole editor is redrawn after every
// load): typed texts, the address shown, its editor's open state and the services.
const newStop = { label: '', address: '', display: NO_ADDRESS, notes: '', alert: '', editorOpen: false, services: undefined };

const byIdMap = () => waypointsById(state.waypoints);
const activeNumbers = (ids = state.routeDraftWaypointIds) => computeActiveStopNumbers(ids, byIdMap());

function serviceNamesOf(id) {
  const entries = entriesByWaypoint(state.waypointServices).get(id) ?? [];
  return entries.map((e) => state.services.find((s) => s.id === e.service_id)?.name);
}

// --- reorder and remove ---

export function applyRouteWaypointReorder(fromId, toId) {
  const next = reorderDraft(state.routeDraftWaypointIds, fromId, toId);
  if (!next) return false;
  const before = activeNumbers();
  state.routeDraftWaypointIds = next;
  state.lastMoveTransforms = moveTransforms(before, activeNumbers(next));
  return true;
}

export function promptMoveWaypointToActiveStop(waypointId, currentStopNum) {
  const numbers = activeNumbers();
  const max = numbers.size;
  const answer = window.prompt(movePromptText(currentStopNum, max), String(currentStopNum));
  const parsed = parseMoveAnswer(answer, currentStopNum, max);
  if (parsed.error) return void window.alert(parsed.error);
  if (parsed.cancel) return;
  performance.mark('stopMove-start');
  if (!applyRouteWaypointReorder(waypointId, waypointIdAtActiveStop(numbers, parsed.target))) return;
  // Bringing the stop into view redraws the editor; one redraw serves both.
  jumpToRouteWaypoint(waypointId);
  performance.measure('stopMove', 'stopMove-start');
  void saveRoute();
}

export function removeDraftWaypoint(waypointId) {
  if (!window.confirm('Are you sure you want to delete this waypoint?')) return;
  state.routeDraftWaypointIds = state.routeDraftWaypointIds.filter((id) => id !== waypointId);
  if (state.routeAddrEditorOpenWpId === waypointId) state.routeAddrEditorOpenWpId = null;
  state.lastMoveTransforms = null;
  hooks.renderRouteEditor();
  void saveRoute();
}

// --- dragging ---

// A redraw asked for while a drag lasts (a load ending meanwhile) would remove the
// dragged row and end the drag; it waits for the drag's end instead.
const drag = { active: false, redrawWanted: false };

export function deferRedrawWhileDragging() {
  if (drag.active) drag.redrawWanted = true;
  return drag.active;
}

export function wireDrag(list) {
  let dragId = null;
  let pointerY = null;
  let frame = null;
  const over = () => list.querySelector('.route-stop-row.is-drop-target');
  const scrollFrame = () => {
    if (dragId === null) return (frame = null);
    if (pointerY !== null) {
      const step = autoScrollStep(pointerY, window.innerHeight);
      if (step) window.scrollBy(0, step);
    }
    frame = requestAnimationFrame(scrollFrame);
  };
  const end = () => {
    drag.active = false;
    const redraw = drag.redrawWanted;
    drag.redrawWanted = false;
    if (redraw && dragId !== null) queueMicrotask(() => hooks.renderRouteEditor());
    list.querySelector('.is-dragging')?.classList.remove('is-dragging');
    over()?.classList.remove('is-drop-target');
    dragId = null;
    pointerY = null;
    if (frame) cancelAnimationFrame(frame);
    frame = null;
  };
  list.addEventListener('dragstart', (event) => {
    const row = event.target instanceof Element ? event.target.closest('[data-route-wp-row]') : null;
    if (!row) return;
    dragId = row.dataset.routeWpRow;
    drag.active = true;
    row.classList.add('is-dragging');
    event.dataTransfer?.setData('text/plain', dragId);
    if (event.dataTransfer) event.dataTransfer.effectAllowed = 'move';
    frame = requestAnimationFrame(scrollFrame);
  });
  document.addEventListener('dragover', (event) => {
    if (dragId !== null) pointerY = event.clientY;
  });
  list.addEventListener('dragover', (event) => {
    const row = event.target instanceof Element ? event.target.closest('[data-route-wp-row]') : null;
    if (dragId === null || !row) return;
    event.preventDefault();
    if (over() !== row) {
      over()?.classList.remove('is-drop-target');
      row.classList.add('is-drop-target');
    }
  });
  list.addEventListener('drop', (event) => {
    const row = event.target instanceof Element ? event.target.closest('[data-route-wp-row]') : null;
    const from = dragId;
    end();
    if (!row || from === null) return;
    event.preventDefault();
    if (!applyRouteWaypointReorder(from, row.dataset.routeWpRow)) return;
    hooks.renderRouteEditor();
    void saveRoute();
  });
  list.addEventListener('dragend', end);
}

// --- the search row and the new-stop row ---

function searchResultsHtml() {
  const results = searchWaypointsToAdd(state.routeSearchQuery, {
    waypoints: state.waypoints,
    draftIds: state.routeDraftWaypointIds,
    clientsById: new Map(state.clients.map((c) => [c.id, c])),
    serviceNamesOf,
  });
  if (!state.routeSearchQuery.trim()) return '';
  if (!results.length) return '<div class="muted">No matches. Create a new one below.</div>';
  return results
    .map((wp) => {
      const colors = state.services.filter((s) => serviceNamesOf(wp.id).includes(s.name)).map((s) => s.color);
      const customer = state.clients.find((c) => c.id === wp.customer_id)?.name ?? '';
      return `<div class="search-result" data-add-wp="${escapeHtml(wp.id)}"><span class="stop-chip" style="background:${escapeHtml(buildMarkerBackground(colors))}">W</span> <strong>${escapeHtml(getWaypointDisplayName(wp))}</strong> <span class="muted">${escapeHtml([customer, wp.address].filter(Boolean).join(' · '))}</span></div>`;
    })
    .join('');
}

function newStopRowHtml(draftLength) {
  const client = state.clients.find((c) => c.id === state.newRouteWpClientId);
  const sep = client && newStop.display !== NO_ADDRESS ? '' : ' hidden';
  return `<div class="route-new-stop" data-new-stop>
<span class="stop-chip is-grey">${draftLength + 1}</span>
<input type="text" data-new-label placeholder="Label" value="${escapeHtml(newStop.label)}">
<span class="customer-search"><input type="text" data-new-client-query placeholder="Customer" value="${escapeHtml(state.newRouteWpClientQuery)}"><input type="hidden" data-new-client-id value="${escapeHtml(state.newRouteWpClientId ?? '')}"><div class="customer-results" data-new-client-results></div></span>
<span data-new-sep${sep}> · </span>
<span class="stop-address" data-new-address-display>${escapeHtml(newStop.display)}</span>
<div class="stop-services">${renderAllServiceAttrControls('new', 'rnew', newStop.services)}</div>
${newStop.editorOpen ? `<div class="route-wp-editor" data-new-editor><input type="text" data-new-address placeholder="Type address..." value="${escapeHtml(newStop.address)}"><input type="text" data-new-notes placeholder="Notes" value="${escapeHtml(newStop.notes)}"><input type="text" data-new-alert maxlength="${ALERT_MAX_LENGTH}" placeholder="Alert — shown red to the driver on arrival" value="${escapeHtml(newStop.alert)}"><div class="wp-inline-map" id="route-new-wp-map"></div></div>` : ''}
<p class="status-line" data-new-status></p>
<button type="button" data-new-create>Create</button><button type="button" data-new-cancel>✕</button></div>`;
}

// The add rows' text fields: their values live in the state, so a redraw puts them back,
// but the focus and the caret have to be carried over by hand. Without that, the reload
// that ends a save of the previous change (it lands at any moment) takes the field away
// from under the user's fingers and the next keystrokes go nowhere.
const KEPT_FIELDS = ['data-route-search', 'data-new-label', 'data-new-client-query', 'data-new-address', 'data-new-notes', 'data-new-alert'];

// Call before `list` is redrawn; the answer, called once the add rows are wired again,
// gives the focus back to the same field with the same selection.
export function keepAddRowFocus(list) {
  return keepFieldFocus(list, (active) => {
    const name = KEPT_FIELDS.find((a) => active.hasAttribute(a));
    return name ? `[${name}]` : null;
  });
}

export function addRowsHtml(draftLength) {
  const creating = state.creatingRouteWaypoint ? newStopRowHtml(draftLength) : '';
  const adding = state.addingRouteWaypoint
    ? `<div class="route-search-row" data-search-row><input type="text" data-route-search placeholder="Type to search existing waypoints, or click to create new..." value="${escapeHtml(state.routeSearchQuery)}"><button type="button" data-search-create>+ Create New Waypoint</button><button type="button" data-search-cancel>✕</button><div class="search-results" data-search-results>${searchResultsHtml()}</div></div>`
    : '<button type="button" class="add-waypoint" data-add-waypoint>+ Add Waypoint</button>';
  return creating + adding;
}

function resetNewStop() {
  Object.assign(newStop, { label: '', address: '', display: NO_ADDRESS, notes: '', alert: '', editorOpen: false, services: undefined });
  state.creatingRouteWaypoint = false;
  state.newRouteWpCoords = null;
  state.newRouteWpClientId = null;
  state.newRouteWpClientQuery = '';
  closeNewClientModal();
}

function addExisting(id) {
  if (!state.routeDraftWaypointIds.includes(id)) state.routeDraftWaypointIds = [...state.routeDraftWaypointIds, id];
  state.addingRouteWaypoint = false;
  state.routeSearchQuery = '';
  hooks.renderRouteEditor();
  void saveRoute();
  routeHooks.proposeStopPlacement(id);
}

function updateSeparator(row) {
  const sep = row.querySelector('[data-new-sep]');
  if (sep) sep.hidden = !(state.newRouteWpClientId && newStop.display !== NO_ADDRESS);
}

function drawCustomerResults(row, text) {
  const box = row.querySelector('[data-new-client-results]');
  box.innerHTML =
    matchCustomersByName(state.clients, text)
      .map((c) => `<div class="customer-result" data-pick-client="${escapeHtml(c.id)}">${escapeHtml(c.name)} <span class="muted">${escapeHtml(c.phone || c.email || '')}</span></div>`)
      .join('') + '<div class="customer-result" data-new-client>+ Create new customer</div>';
}

function wireNewStopRow(row) {
  const field = (sel) => row.querySelector(sel);
  field('[data-new-label]').addEventListener('input', (e) => (newStop.label = e.target.value));
  const query = field('[data-new-client-query]');
  query.addEventListener('input', () => {
    state.newRouteWpClientId = null;
    field('[data-new-client-id]').value = '';
    state.newRouteWpClientQuery = query.value;
    drawCustomerResults(row, query.value);
    updateSeparator(row);
  });
  query.addEventListener('focus', () => drawCustomerResults(row, query.value));
  query.addEventListener('blur', () => setTimeout(() => field('[data-new-client-results]')?.replaceChildren(), 200));
  field('[data-new-client-results]').addEventListener('mousedown', (event) => {
    const target = event.target instanceof Element ? event.target : null;
    const pick = target?.closest('[data-pick-client]');
    if (pick) {
      event.preventDefault();
      const client = state.clients.find((c) => c.id === pick.dataset.pickClient);
      state.newRouteWpClientId = client.id;
      state.newRouteWpClientQuery = client.name;
      field('[data-new-client-id]').value = client.id;
      query.value = client.name;
      field('[data-new-client-results]').replaceChildren();
      updateSeparator(row);
    } else if (target?.closest('[data-new-client]')) {
      event.preventDefault();
      openNewClientModal();
    }
  });
  field('[data-new-address-display]').addEventListener('click', () => {
    newStop.services = readAllServiceAttrControls(row, 'new', 'rnew') ?? newStop.services;
    newStop.editorOpen = !newStop.editorOpen;
    hooks.renderRouteEditor();
    if (newStop.editorOpen) document.querySelector('[data-new-address]')?.focus();
  });
  wireAllServiceAttrControls(row, 'new', 'rnew', () => {
    newStop.services = readAllServiceAttrControls(row, 'new', 'rnew');
  });
  const editor = field('[data-new-editor]');
  if (editor) {
    const pick = ({ lat, lon, address }, fromMap) => {
      if (typeof lat !== 'number' || typeof lon !== 'number') return;
      state.newRouteWpCoords = { lat, lon };
      newStop.display = address;
      newStop.address = address;
      field('[data-new-address-display]').textContent = address;
      if (fromMap) field('[data-new-address]').value = address;
      updatePickerMapView('route-new-wp-map', lat, lon);
      updateSeparator(row);
    };
    const input = field('[data-new-address]');
    input.addEventListener('input', () => (newStop.address = input.value));
    attachAddressAutocomplete(input, { onChange: () => (state.newRouteWpCoords = null), onSelect: (p) => pick(p, false) });
    field('[data-new-notes]').addEventListener('input', (e) => (newStop.notes = e.target.value));
    field('[data-new-alert]').addEventListener('input', (e) => (newStop.alert = e.target.value));
    const at = state.newRouteWpCoords;
    setTimeout(() => ensurePickerMap('route-new-wp-map', { lat: at?.lat, lon: at?.lon, onPick: (p) => pick(p, true) }), 60);
  }
  field('[data-new-create]').addEventListener('click', () => void confirmCreateNewRouteWp());
  field('[data-new-cancel]').addEventListener('click', () => {
    resetNewStop();
    hooks.renderRouteEditor();
  });
}

export function wireAddRows(list) {
  list.querySelector('[data-add-waypoint]')?.addEventListener('click', () => {
    state.addingRouteWaypoint = true;
    hooks.renderRouteEditor();
    list.querySelector('[data-route-search]')?.focus();
  });
  const search = list.querySelector('[data-search-row]');
  if (search) {
    const input = search.querySelector('[data-route-search]');
    input.addEventListener('input', () => {
      state.routeSearchQuery = input.value;
      search.querySelector('[data-search-results]').innerHTML = searchResultsHtml();
    });
    search.addEventListener('click', (event) => {
      const target = event.target instanceof Element ? event.target : null;
      const result = target?.closest('[data-add-wp]');
      if (result) return addExisting(result.dataset.addWp);
      if (target?.closest('[data-search-cancel]')) {
        state.addingRouteWaypoint = false;
        state.routeSearchQuery = '';
        return hooks.renderRouteEditor();
      }
      if (target?.closest('[data-search-create]')) {
        state.addingRouteWaypoint = false;
        state.routeSearchQuery = '';
        resetNewStop();
        state.creatingRouteWaypoint = true;
        hooks.renderRouteEditor();
        list.querySelector('[data-new-label]')?.focus();
      }
    });
  }
  const row = list.querySelector('[data-new-stop]');
  if (row) wireNewStopRow(row);
}

// --- creating a stop ---

export async function confirmCreateNewRouteWp() {
  const row = document.querySelector('[data-new-stop]');
  if (!row) return false;
  const status = (text, type) => setStatus(row.querySelector('[data-new-status]'), text, type);
  const typed = (row.querySelector('[data-new-address]')?.value ?? newStop.address).trim();
  const display = row.querySelector('[data-new-address-display]').textContent;
  const address = typed || (display === NO_ADDRESS ? '' : display);
  const label = (row.querySelector('[data-new-label]').value ?? '').trim();
  const notes = newStop.notes.trim();
  const alert = normalizeAlert(newStop.alert);
  const services = readAllServiceAttrControls(row, 'new', 'rnew') ?? {};
  const customerId = state.newRouteWpClientId;
  if (!label) return status('Label is required.', 'error'), false;
  if (!customerId) return status('Select a customer.', 'error'), false;
  if (!address) return status('Set an address.', 'error'), false;
  if (!Object.values(services).some(Boolean)) return status('Enable at least one service to add this waypoint.', 'error'), false;
  status('Creating...');
  let resolved;
  try {
    resolved = await resolveAddressInput(address, state.newRouteWpCoords);
  } catch (error) {
    console.error('Geocoding failed:', error);
    return status(GEOCODER_DOWN, 'error'), false;
  }
  if (!resolved) return status('Could not geocode that address — pick a point on the map.', 'error'), false;
  const { data, error } = await supabase
    .from(TABLES.waypoints)
    .insert({ customer_id: customerId, label, address: resolved.address, lat: resolved.lat, lon: resolved.lon, notes, alert, active: true })
    .select()
    .single();
  if (error) {
    console.error('Waypoint create failed:', error);
    return status(describeWaypointSaveError(error), 'error'), false;
  }
  try {
    await persistAllServiceEntriesForWaypoint(data.id, services);
  } catch (entryError) {
    console.error('Service entry save failed:', entryError);
    await loadAllData().catch(() => {});
    return status(`Save failed: ${entryError?.message ?? 'a service entry was not stored.'}`, 'error'), false;
  }
  state.routeDraftWaypointIds = [...state.routeDraftWaypointIds, data.id];
  resetNewStop();
  await loadAllData();
  await saveRoute();
  routeHooks.proposeStopPlacement(data.id);
  return true;
}

// --- the New Customer dialog ---

const modal = () => document.getElementById('newClientModal');

function openNewClientModal() {
  const el = modal();
  if (!el) return;
  for (const id of ['newClientName', 'newClientPhone', 'newClientEmail', 'newClientNotes']) document.getElementById(id).value = '';
  setStatus(document.getElementById('newClientStatus'), '');
  el.hidden = false;
  document.getElementById('newClientName').focus();
}

function closeNewClientModal() {
  const el = modal();
  if (el) el.hidden = true;
}

export async function createClientFromModal() {
  const value = (id) => document.getElementById(id).value.trim();
  const [name, phone, email, notes] = ['newClientName', 'newClientPhone', 'newClientEmail', 'newClientNotes'].map(value);
  const status = (text, type) => setStatus(document.getElementById('newClientStatus'), text, type);
  if (!name) return status('Name is required.', 'error');
  if (!phone) return status('Phone is required.', 'error');
  if (!email) return status('Email is required.', 'error');
  status('Creating...');
  const { data, error } = await supabase.from(TABLES.clients).insert({ name, phone, email, notes, active: true }).select().single();
  if (error) {
    console.error('Customer create failed:', error);
    return status('Failed to create customer.', 'error');
  }
  // The row's typed values live in `newStop`, so the redraw after the load keeps them.
  const row = document.querySelector('[data-new-stop]');
  if (row) newStop.services = readAllServiceAttrControls(row, 'new', 'rnew') ?? newStop.services;
  state.newRouteWpClientId = data.id;
  state.newRouteWpClientQuery = data.name;
  closeNewClientModal();
  await loadAllData();
  hooks.renderRouteEditor();
}

export function wireNewClientModal() {
  const el = modal();
  if (!el || el.dataset.wired) return;
  el.dataset.wired = '1';
  el.addEventListener('click', (event) => {
    const target = event.target instanceof Element ? event.target : null;
    if (target === el || target?.closest('[data-modal-close]')) closeNewClientModal();
  });
  document.getElementById('newClientCreateBtn').addEventListener('click', () => void createClientFromModal());
}
