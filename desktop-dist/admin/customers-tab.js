// The Customers tab: the searchable list, the open customer with its fields, history
// panels and calendar, and its waypoint rows with their services, toggles and address
// editor. The writes of a waypoint are waypoint-save.js.
import { supabase } from '../shared/supabase.js';
import { TABLES, state } from './state.js';
import { hooks } from './hooks.js';
import { loadAllData } from './data.js';
import { MONTH_NAMES, getPrimaryCadenceForWaypoint, getWaypointDisplayName } from './route-rules.js';
import { buildMarkerBackground, formatVisibleWaypointCount } from './markup.js';
import { forgetInlineClientStatus, restoreInlineClientStatus, setInlineClientStatus } from './status.js';
import { el, openOnKeys } from './record-dom.js';
import { entriesOfWaypoint, readAllServiceAttrControls, renderAllServiceAttrControls, wireAllServiceAttrControls } from './service-controls.js';
import { remountClientCalendar } from './calendar.js';
import { deleteWaypoint } from './route-save.js';
import { scheduleClientWaypointBlurSave } from './blur-save.js';
import { renderRecentPickupsPanel, renderStopProofsPanel } from './customer-history.js';
import { attachAddressAutocomplete, ensurePickerMap, updatePickerMapView } from './address-search.js';
import {
  buildCustomerIndex,
  clientContactText,
  filterClients,
  indexedRouteStops,
  nextNewClientName,
  prepareSearchText,
  scheduleSummaryText,
  waypointRouteContext,
} from './customer-rules.js';
import {
  saveInlineWaypoint,
  saveWaypointSeasonalRangeClient,
  toggleWaypointInactiveClient,
  toggleWaypointNeedsGeocodeClient,
  toggleWaypointSeasonalClient,
} from './waypoint-save.js';
import { drawPlacementPreview, placementBars, routeContextElement } from './customer-route-fit.js';
import { drawRows, placeRowWindows } from './row-window.js';
import { whenIdle } from './state-index.js';

const $ = (id) => document.getElementById(id);

// One index per loaded copy: a load replaces these arrays, which is what rebuilds it.
const INDEXED = ['clients', 'waypoints', 'waypointServices', 'services', 'routeWaypoints'];
let cached = { arrays: [], index: null };
function customerIndex() {
  if (!cached.index || INDEXED.some((key, i) => cached.arrays[i] !== state[key])) {
    cached = { arrays: INDEXED.map((key) => state[key]), index: buildCustomerIndex(state) };
  }
  return cached.index;
}

// The search text of every customer is made in idle time after a load, a slice at a
// time, so the first keystroke does not make it all, and so are the service entries by
// stop that an opened customer's rows read; a search or an open before then makes what
// it reads itself. A newer load's index ends the slices of an older one.
const IDLE_SLICE = 500;
function prepareSearch(index) {
  const clients = state.clients;
  let at = 0;
  whenIdle(() => {
    if (cached.index === index) entriesOfWaypoint(null);
  });
  const slice = (deadline) => {
    if (cached.index !== index) return;
    let left = IDLE_SLICE;
    at = prepareSearchText(index, clients, at, () => (deadline ? deadline.timeRemaining() > 1 : (left -= 1) >= 0));
    if (at < clients.length) whenIdle(slice);
  };
  whenIdle(slice);
}

export const getClientById = (id) => state.clients.find((c) => String(c.id) === String(id)) ?? null;
export const getFilteredClients = () => filterClients(state.clients, customerIndex(), state.clientSearchQuery);
export const getNextNewClientName = () => nextNewClientName(state.clients);

function button(text, className, onClick, attrs = {}) {
  const node = el('button', className, text);
  node.type = 'button';
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  node.addEventListener('click', (event) => {
    event.stopPropagation();
    onClick(event);
  });
  return node;
}

function input(value, attrs = {}) {
  const node = document.createElement('input');
  node.value = value ?? '';
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  return node;
}

function toolbar() {
  const bar = el('div', 'record-toolbar');
  const search = input(state.clientSearchQuery, { id: 'clientSearchInput', placeholder: 'Search name, phone, email, waypoint address...' });
  search.addEventListener('input', () => {
    state.clientSearchQuery = search.value;
    drawList();
  });
  bar.append(button('+ New Customer', 'primary-button', startNewClient, { id: 'newClientBtn' }), search);
  return bar;
}

function listRow(client, index) {
  const row = el('div', 'record-row');
  row.dataset.clientId = client.id;
  const main = el('div', 'record-row-main');
  main.append(el('div', 'record-row-title', client.name || 'Unnamed'), el('div', 'record-row-subtitle', clientContactText(client)));
  const waypoints = index.waypointsByCustomer.get(String(client.id)) ?? [];
  row.append(main, el('span', 'record-pill', formatVisibleWaypointCount(waypoints, { singular: 'wp', plural: 'wp', emptyLabel: '0 wp' })));
  row.addEventListener('click', () => openClient(client.id));
  // The list is put away while the customer is open: the keys give the focus to its name.
  openOnKeys(row, client.id, () => {
    openClient(client.id);
    $('clientNameInput')?.focus();
  });
  return row;
}

// The list's rows are built once per loaded copy (and month, which the pill's count of
// seasonal stops depends on); a keystroke only picks which of them are shown, and of
// thousands only those near the viewport are in the page. A drawing of the same
// customers with the same rows (BACK from a customer, a redraw of every tab) leaves the
// list as it is and only places its window again.
let rowCache = { index: null, month: -1, rows: new Map() };
let listed = null;
function drawList() {
  const list = $('clientList');
  const index = customerIndex();
  const month = new Date().getMonth();
  if (rowCache.index !== index || rowCache.month !== month) {
    if (rowCache.index !== index) prepareSearch(index);
    rowCache = { index, month, rows: new Map() };
  }
  const clients = getFilteredClients();
  if (listed && listed.rows === rowCache.rows && listed.clients.length === clients.length && listed.clients.every((c, i) => c === clients[i])) {
    placeRowWindows();
    return;
  }
  listed = clients.length ? { rows: rowCache.rows, clients } : null;
  if (clients.length === 0) return void list.replaceChildren(el('p', 'empty-note', 'No customers found.'));
  const rowAt = (i) => {
    let row = rowCache.rows.get(clients[i]);
    if (!row) rowCache.rows.set(clients[i], (row = listRow(clients[i], index)));
    return row;
  };
  drawRows(list, clients.length, rowAt, { shown: state.activeTab === 'clients' });
}

function clearWaypointEditing() {
  state.clientAddrEditorOpenWpId = null;
  state.editingWaypointId = null;
  state.pendingWaypointDraft = null;
  state.wpPlacementSuggestion = null;
  state.wpPlacementApplied = null;
}

export function openClient(id) {
  clearWaypointEditing();
  forgetInlineClientStatus();
  state.selectedClientId = id;
  state.clientDraftName = getClientById(id)?.name ?? '';
  drawnClient = null;
  renderClientList();
}

export function startNewClient() {
  clearWaypointEditing();
  forgetInlineClientStatus();
  state.selectedClientId = 'new';
  state.clientDraftName = getNextNewClientName();
  drawnClient = null;
  renderClientList();
  const name = $('clientNameInput');
  name?.focus();
  name?.select();
}

// BACK pressed from the keyboard (a click with no pointer count) gives the focus back
// to the customer's row, which the open customer took it from.
function closeClient(event) {
  const id = state.selectedClientId;
  clearWaypointEditing();
  forgetInlineClientStatus();
  state.selectedClientId = null;
  state.clientDraftName = '';
  renderClientList();
  if (event?.detail !== 0) return;
  const row = $('clientList').querySelector(`[data-row-key="${CSS.escape(String(id))}"]`);
  (row ?? $('clientSearchInput'))?.focus();
}

function statusBadges(wp) {
  const badges = [];
  if (wp.alert) badges.push('ALERT');
  if (wp.notes) badges.push('NOTE');
  if (wp.needs_geocode) badges.push('NEEDS GEOCODE');
  if (wp.is_inactive) badges.push('INACTIVE');
  if (wp.seasonal_start_month && wp.seasonal_end_month) {
    badges.push(`SEASONAL ${MONTH_NAMES[wp.seasonal_start_month - 1]}–${MONTH_NAMES[wp.seasonal_end_month - 1]}`);
  }
  return badges;
}

function monthSelect(value, onChange) {
  const select = document.createElement('select');
  MONTH_NAMES.forEach((name, i) => select.append(new Option(name, String(i + 1))));
  select.value = String(value);
  select.addEventListener('change', onChange);
  return select;
}

function toggle(label, checked, onChange, name) {
  const wrap = el('label', 'record-check');
  const box = input('', { type: 'checkbox', 'data-wp-toggle': name });
  box.checked = Boolean(checked);
  box.addEventListener('change', () => onChange(box.checked));
  wrap.append(box, ` ${label}`);
  return wrap;
}

// A block whose markup its module built with every outside text escaped.
function markupNode(className, html) {
  const box = el('div', className);
  box.innerHTML = html;
  return box;
}

function renderWaypointRow(wp) {
  const id = wp ? wp.id : 'new';
  const draft = wp ? null : state.pendingWaypointDraft ?? {};
  const row = el('div', 'wp-row');
  row.dataset.wpRow = id;
  const index = customerIndex();
  const entries = wp ? index.entriesByWaypoint.get(String(wp.id)) ?? [] : [];
  const serviceIds = new Set(entries.map((e) => String(e.service_id)));
  const colors = state.services.filter((s) => serviceIds.has(String(s.id))).map((s) => s.color);
  const chip = el('span', 'wp-chip', 'W');
  chip.style.background = buildMarkerBackground(colors);
  const label = input(wp ? wp.label : draft.label, { 'data-wp-label': '', placeholder: 'Label' });
  if (wp) label.addEventListener('blur', () => scheduleClientWaypointBlurSave(wp.id));
  const addressLine = el('div', 'wp-address-line', (wp ? wp.address : draft.address) || 'Click to set address');
  addressLine.dataset.wpAddressLine = '';
  addressLine.addEventListener('click', () => {
    state.clientAddrEditorOpenWpId = state.clientAddrEditorOpenWpId === id ? null : id;
    renderClientList();
  });
  const badges = el('span', 'wp-badges', wp ? statusBadges(wp).join(' ') : '');
  row.append(chip, label, addressLine, badges);
  if (wp) row.append(markupNode('wp-photo-cell', hooks.clientCurbPhotoThumbHtml(wp)));

  if (wp) {
    const primary = getPrimaryCadenceForWaypoint(wp.id, entries, state.services);
    const numbers = index.routesByWaypoint.get(String(wp.id)) ?? new Set();
    const context = waypointRouteContext(wp.id, numbers, state.routes, (n) => indexedRouteStops(index, n));
    row.append(el('div', 'wp-schedule', scheduleSummaryText(primary, context)), routeContextElement(wp, context));
  }
  const services = el('div', 'wp-services');
  services.innerHTML = renderAllServiceAttrControls(id, 'wp', draft?.services);
  row.append(services);

  if (wp) {
    const toggles = el('div', 'wp-toggles');
    const seasonal = Boolean(wp.seasonal_start_month && wp.seasonal_end_month);
    toggles.append(
      toggle('Needs geocode', wp.needs_geocode, (on) => void toggleWaypointNeedsGeocodeClient(wp.id, on), 'needs-geocode'),
      toggle('Inactive', wp.is_inactive, (on) => void toggleWaypointInactiveClient(wp.id, on), 'inactive'),
      toggle('Seasonal', seasonal, (on) => void toggleWaypointSeasonalClient(wp.id, on), 'seasonal'),
    );
    if (seasonal) {
      const start = monthSelect(wp.seasonal_start_month, () => void saveWaypointSeasonalRangeClient(wp.id, start.value, end.value));
      const end = monthSelect(wp.seasonal_end_month, () => void saveWaypointSeasonalRangeClient(wp.id, start.value, end.value));
      toggles.append(start, ' to ', end);
    }
    toggles.append(button('Delete', 'danger-button', () => void deleteWaypoint(wp.id), { 'data-wp-delete': wp.id }));
    row.append(toggles);
  } else {
    row.append(
      button('Create', 'primary-button', () => void saveInlineWaypoint('new'), { 'data-wp-create': '' }),
      button('✕', 'secondary-button', () => {
        clearWaypointEditing();
        renderClientList();
      }),
    );
  }

  const editor = el('div', 'wp-editor');
  editor.dataset.wpEditor = id;
  editor.hidden = state.clientAddrEditorOpenWpId !== id;
  const address = input(wp ? wp.address : draft.address, { 'data-wp-address': '', placeholder: 'Address' });
  const notes = document.createElement('textarea');
  notes.dataset.wpNotes = '';
  notes.value = (wp ? wp.notes : draft.notes) ?? '';
  if (wp) notes.addEventListener('blur', () => scheduleClientWaypointBlurSave(wp.id));
  const alert = input(wp ? wp.alert : draft.alert, { 'data-wp-alert': '', maxlength: '240', placeholder: 'Alert — shown red to the driver on arrival' });
  const status = el('p', 'status-line');
  status.dataset.wpStatus = id;
  const map = el('div', 'wp-picker-map wp-inline-map');
  map.id = `client-wp-map-${id}`;
  map.dataset.wpMap = id;
  editor.append(address, el('span', 'record-label', 'Notes'), notes, alert, map);
  if (wp) editor.append(markupNode('wp-photo-cell', hooks.clientCurbPhotoBlockHtml(wp)));
  editor.append(status);
  const block = el('div', 'wp-block');
  block.append(row, editor);
  return block;
}

function captureNewWaypointDraft() {
  if (state.editingWaypointId !== 'new') return;
  const row = document.querySelector('[data-wp-row="new"]');
  const editor = document.querySelector('[data-wp-editor="new"]');
  if (!row) return;
  const line = row.querySelector('[data-wp-address-line]')?.textContent ?? '';
  state.pendingWaypointDraft = {
    label: row.querySelector('[data-wp-label]')?.value ?? '',
    address: editor?.querySelector('[data-wp-address]')?.value || (line === 'Click to set address' ? '' : line),
    notes: editor?.querySelector('[data-wp-notes]')?.value ?? '',
    alert: editor?.querySelector('[data-wp-alert]')?.value ?? '',
    services: readAllServiceAttrControls(row, 'new', 'wp') ?? {},
    coords: state.waypointOverrideTargetId === 'new' ? state.waypointOverrideCoords : null,
  };
}

function renderExpandedClient(client) {
  const box = el('div', 'client-open');
  const head = el('div', 'record-toolbar');
  const name = input(state.clientDraftName, { id: 'clientNameInput', 'aria-label': 'Customer name' });
  name.addEventListener('input', () => {
    state.clientDraftName = name.value;
  });
  head.append(name, button('BACK', 'secondary-button', closeClient));
  const fields = el('div', 'record-block');
  for (const [label, key] of [['Phone', 'phone'], ['Email', 'email'], ['Notes', 'notes']]) {
    const wrap = el('label', 'record-field');
    wrap.append(el('span', 'record-label', label), input(client?.[key], { id: `client${label}Input` }));
    fields.append(wrap);
  }
  const status = el('p', 'status-line');
  status.dataset.clientStatus = '';
  restoreInlineClientStatus(status);
  box.append(head, fields, button('Save Customer', 'primary-button', () => void saveClient(), { id: 'saveClientBtn' }), status);
  if (client) {
    box.append(renderRecentPickupsPanel(client), renderStopProofsPanel(client));
    const schedule = el('div', 'client-schedule');
    schedule.append(el('h4', '', 'Schedule'));
    box.append(schedule);
  }
  const waypoints = client ? customerIndex().waypointsByCustomer.get(String(client.id)) ?? [] : [];
  for (const wp of waypoints) box.append(renderWaypointRow(wp), ...placementBars(wp));
  if (state.editingWaypointId === 'new') box.append(renderWaypointRow(null));
  const add = button('+ New Waypoint', 'secondary-button', () => {
    captureNewWaypointDraft();
    state.editingWaypointId = 'new';
    state.pendingWaypointDraft = null;
    if (state.waypointOverrideTargetId === 'new') state.waypointOverrideTargetId = state.waypointOverrideCoords = null;
    renderClientList();
  }, { id: 'newWaypointBtn' });
  add.disabled = !client;
  const del = button('Delete Customer', 'danger-button', () => void deleteClient(), { id: 'deleteClientBtn' });
  del.disabled = !client;
  box.append(add, del);
  return box;
}

// The open customer's own fields. The pane is drawn again while a customer is open (its
// history panels or a photo arriving, the reload after a save): what was typed into
// them and the field being typed in come through, so typing goes on where it was (the
// name is kept as the draft besides). Opening a customer, the same one too, starts
// from its stored fields.
const FORM_FIELDS = ['clientNameInput', 'clientPhoneInput', 'clientEmailInput', 'clientNotesInput'];
let drawnClient = null;

function takeTyping(table) {
  if (drawnClient === null || drawnClient !== String(state.selectedClientId)) return null;
  const active = document.activeElement;
  const focused = active && table.contains(active) && FORM_FIELDS.includes(active.id) ? active : null;
  return {
    values: FORM_FIELDS.slice(1).map((id) => [id, $(id)?.value]),
    focus: focused && { id: focused.id, start: focused.selectionStart, end: focused.selectionEnd },
  };
}

function giveTyping(typing) {
  if (!typing) return;
  for (const [id, value] of typing.values) {
    const field = $(id);
    if (field && value !== undefined) field.value = value;
  }
  const field = typing.focus && $(typing.focus.id);
  if (!field) return;
  field.focus();
  field.setSelectionRange(typing.focus.start, typing.focus.end);
}

export function renderClientList() {
  const list = $('clientList');
  const table = $('clientTable');
  if (!list || !table) return;
  captureNewWaypointDraft();
  const typing = takeTyping(table);
  const open = state.selectedClientId;
  const client = open && open !== 'new' ? getClientById(open) : null;
  if (open && open !== 'new' && !client) state.selectedClientId = null;
  let bar = $('clientToolbar');
  if (!bar) {
    bar = toolbar();
    bar.id = 'clientToolbar';
    list.before(bar);
  }
  // While a customer is open the list is put away as it was laid out (style.css).
  bar.hidden = Boolean(state.selectedClientId);
  list.classList.toggle('is-away', Boolean(state.selectedClientId));
  // The calendar's mount lives inside the open customer while one is open; it is taken
  // out before the pane is emptied and parked after the pane, hidden, while none is.
  const mount = $('clientCalendarMount');
  if (mount) {
    table.after(mount);
    mount.hidden = !client;
  }
  table.replaceChildren();
  if (!state.selectedClientId) {
    drawnClient = null;
    drawList();
    return;
  }
  table.append(renderExpandedClient(client));
  giveTyping(typing);
  drawnClient = String(state.selectedClientId);
  for (const wp of client ? customerIndex().waypointsByCustomer.get(String(client.id)) ?? [] : []) {
    wireAllServiceAttrControls(table, wp.id, 'wp', () => void saveInlineWaypoint(wp.id));
  }
  wireAllServiceAttrControls(table, 'new', 'wp', () => {});
  const schedule = table.querySelector('.client-schedule');
  if (schedule && mount) schedule.append(mount);
  if (client) remountClientCalendar();
  wireOpenEditor(client);
  drawPlacementPreview();
}

// A point picked on the map or chosen from the suggestions becomes the override of the
// next save of that waypoint; a saved waypoint is saved at once.
function pickFor(wpId, { lat, lon, address }, fromMap) {
  state.waypointOverrideCoords = { lat, lon };
  state.waypointOverrideTargetId = wpId;
  const editor = document.querySelector(`[data-wp-editor="${CSS.escape(String(wpId))}"]`);
  const line = document.querySelector(`[data-wp-row="${CSS.escape(String(wpId))}"] [data-wp-address-line]`);
  const field = editor?.querySelector('[data-wp-address]');
  if (address) {
    if (field) field.value = address;
    if (line) line.textContent = address;
  }
  if (!fromMap) updatePickerMapView(`client-wp-map-${wpId}`, lat, lon);
  if (wpId !== 'new') void saveInlineWaypoint(wpId);
}

function wireOpenEditor(client) {
  const id = state.clientAddrEditorOpenWpId;
  if (!id) return;
  const editor = document.querySelector(`[data-wp-editor="${CSS.escape(String(id))}"]`);
  if (!editor) return;
  const field = editor.querySelector('[data-wp-address]');
  attachAddressAutocomplete(field, {
    onSelect: (point) => {
      if (Number.isFinite(point.lat) && Number.isFinite(point.lon)) pickFor(id, point, false);
    },
    onChange: () => {
      if (String(state.waypointOverrideTargetId) === String(id)) state.waypointOverrideTargetId = state.waypointOverrideCoords = null;
    },
  });
  const wp = id === 'new' ? null : state.waypoints.find((w) => String(w.id) === String(id));
  const at =
    String(state.waypointOverrideTargetId) === String(id)
      ? state.waypointOverrideCoords
      : id === 'new'
        ? state.pendingWaypointDraft?.coords
        : wp && { lat: Number(wp.lat), lon: Number(wp.lon) };
  const mapId = `client-wp-map-${id}`;
  setTimeout(() => ensurePickerMap(mapId, { lat: at?.lat, lon: at?.lon, onPick: (p) => pickFor(id, p, true) }), 60);
  if (client && document.activeElement === document.body) field?.focus();
}

export async function saveClient() {
  const name = ($('clientNameInput')?.value ?? state.clientDraftName).trim();
  if (!name) return setInlineClientStatus('Customer name is required.', 'error');
  setInlineClientStatus('Saving...');
  const row = {
    name,
    phone: $('clientPhoneInput').value.trim(),
    email: $('clientEmailInput').value.trim(),
    notes: $('clientNotesInput').value.trim(),
    active: true,
  };
  const table = supabase.from(TABLES.clients);
  const isNew = state.selectedClientId === 'new';
  const { data, error } = isNew ? await table.insert(row).select('id') : await table.update(row).eq('id', state.selectedClientId).select('id');
  if (error || !data?.length) return setInlineClientStatus('Customer save failed.', 'error');
  if (isNew) state.selectedClientId = data[0].id;
  state.clientDraftName = name;
  try {
    await loadAllData();
    setInlineClientStatus('Customer saved.', 'success');
  } catch (loadError) {
    setInlineClientStatus(`Reload failed: ${loadError?.message ?? loadError}`, 'error');
  }
}

export async function deleteClient() {
  const client = getClientById(state.selectedClientId);
  if (!client) return;
  if ((customerIndex().waypointsByCustomer.get(String(client.id)) ?? []).length) {
    return setInlineClientStatus('Delete blocked: remove this customer\'s waypoints first.', 'error');
  }
  if (!confirm('Delete this customer?')) return;
  const { error } = await supabase.from(TABLES.clients).delete().eq('id', client.id);
  if (error) return setInlineClientStatus('Customer delete failed.', 'error');
  closeClient();
  await loadAllData().catch(() => {});
}

export { getWaypointDisplayName };
