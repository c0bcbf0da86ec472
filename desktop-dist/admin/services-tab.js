// The Services tab: the catalogue list with each service's waypoint count, the detail
// pane with its save and delete, and the read-only browse of a service's stops by
// attribute value.
import { supabase } from '../shared/supabase.js';
import {
  countServiceAttrFacets,
  filterEntriesByServiceFacet,
  formatServiceBadge,
  groupServiceEntriesByCombo,
} from '../shared/service-attrs.js';
import { TABLES, state } from './state.js';
import { loadAllData } from './data.js';
import { renderAll } from './render.js';
import { setStatus } from './status.js';
import { formatVisibleWaypointCount, generateServiceColor } from './markup.js';
import { openWaypointInCustomers } from './calendar.js';
import { syncAllPublishedRoutes } from './route-save.js';
import { el, openOnKeys, replaceAroundPane, selectedRecord } from './record-dom.js';
import { safeServiceColor } from './service-rules.js';

const $ = (id) => document.getElementById(id);
const statusLine = () => $('serviceStatus');

const BROWSE_FIELDS = [
  ['frequency', 'Frequency'],
  ['cart_count', 'Cans'],
  ['gallons_per_cart', 'Can size'],
];

function selectedService() {
  return selectedRecord(state.services, state.selectedServiceId);
}

// Entries and waypoints by service, built once per loaded copy.
const entryIndex = new WeakMap();
function entriesOfService(serviceId) {
  let index = entryIndex.get(state.waypointServices);
  if (!index) {
    index = new Map();
    for (const entry of state.waypointServices) {
      if (!index.has(entry.service_id)) index.set(entry.service_id, []);
      index.get(entry.service_id).push(entry);
    }
    entryIndex.set(state.waypointServices, index);
  }
  return index.get(serviceId) ?? [];
}

const waypointIndex = new WeakMap();
function waypointById(id) {
  let index = waypointIndex.get(state.waypoints);
  if (!index) {
    index = new Map(state.waypoints.map((wp) => [String(wp.id), wp]));
    waypointIndex.set(state.waypoints, index);
  }
  return index.get(String(id)) ?? null;
}

// Each service's waypoints, kept per loaded copy of the entries and the waypoints. They
// are the loaded rows themselves, so a flag patched into one is counted at the next
// drawing.
const serviceWaypoints = new WeakMap();
function waypointsOfService(serviceId) {
  let held = serviceWaypoints.get(state.waypointServices);
  if (!held || held.waypoints !== state.waypoints) {
    held = { waypoints: state.waypoints, byService: new Map() };
    serviceWaypoints.set(state.waypointServices, held);
  }
  let list = held.byService.get(serviceId);
  if (!list) {
    list = entriesOfService(serviceId).map((e) => waypointById(e.waypoint_id)).filter(Boolean);
    held.byService.set(serviceId, list);
  }
  return list;
}

function swatch(color) {
  const node = el('span', 'service-swatch');
  node.style.background = safeServiceColor(color);
  return node;
}

export function renderServiceList() {
  const list = $('serviceList');
  const pane = $('serviceDetail');
  if (!list || !pane) return;
  const toolbar = el('div', 'record-toolbar');
  const add = el('button', 'primary-button', '+ New Service');
  add.id = 'newServiceBtn';
  add.type = 'button';
  add.addEventListener('click', startNewService);
  toolbar.append(add);
  const nodes = [toolbar];
  if (state.selectedServiceId === 'new') nodes.push(pane);
  else if (state.services.length === 0) nodes.push(el('p', 'empty-note', 'No services yet.'));
  const date = new Date();
  for (const service of state.services) {
    const waypoints = waypointsOfService(service.id);
    const row = el('div', `record-row${String(service.id) === String(state.selectedServiceId) ? ' is-selected' : ''}`);
    row.dataset.serviceId = service.id;
    const main = el('div', 'record-row-main');
    const title = el('div', 'record-row-title');
    title.append(swatch(service.color), ' ', service.name ?? '');
    main.append(title, el('div', 'record-row-subtitle', formatVisibleWaypointCount(waypoints, { singular: 'waypoint', date })));
    row.append(main);
    row.addEventListener('click', () => selectService(service.id));
    openOnKeys(row, service.id, () => selectService(service.id));
    nodes.push(row);
    if (String(service.id) === String(state.selectedServiceId)) nodes.push(pane);
  }
  replaceAroundPane(list, nodes, pane);
  pane.hidden = !state.selectedServiceId;
  // A pane with no row to sit under goes back after the list, where the page has it:
  // out of the page, it would never be found again to open the next service in.
  if (!pane.isConnected) list.after(pane);
}

let drawnSignature = null;

export function renderServiceDetail() {
  const pane = $('serviceDetail');
  if (!pane) return;
  const id = state.selectedServiceId;
  if (id && id !== 'new' && !selectedService()) state.selectedServiceId = null;
  if (!state.selectedServiceId) {
    pane.replaceChildren();
    pane.hidden = true;
    drawnSignature = null;
    return;
  }
  const service = selectedService();
  const signature = JSON.stringify([state.selectedServiceId, service]);
  if (signature !== drawnSignature) {
    drawnSignature = signature;
    drawForm(pane, service);
  }
  const browse = $('serviceBrowse');
  if (service) renderServiceAttrBrowse(service.id, service.name);
  else if (browse) browse.replaceChildren();
}

function drawForm(pane, service) {
  pane.replaceChildren();
  pane.hidden = false;
  pane.className = 'record-detail';
  pane.addEventListener('click', (event) => event.stopPropagation());
  const name = document.createElement('input');
  name.id = 'serviceNameInput';
  name.value = service?.name ?? '';
  const color = document.createElement('input');
  color.id = 'serviceColorInput';
  color.type = 'color';
  color.value = service ? safeServiceColor(service.color) : generateServiceColor(state.services);
  const field = (label, input) => {
    const wrap = el('label', 'record-field');
    wrap.append(el('span', 'record-label', label), input);
    return wrap;
  };
  const actions = el('div', 'record-actions');
  const button = (id, cls, text, onClick) => {
    const node = el('button', cls, text);
    node.id = id;
    node.type = 'button';
    node.addEventListener('click', onClick);
    return node;
  };
  const del = button('deleteServiceBtn', 'danger-button', 'Delete Service', () => void deleteService());
  del.disabled = !service;
  actions.append(
    button('saveServiceBtn', 'primary-button', 'Save Service', () => void saveService()),
    del,
    button('serviceBackBtn', 'secondary-button', 'BACK', () => selectService(null)),
  );
  const browse = el('div', 'service-browse');
  browse.id = 'serviceBrowse';
  browse.hidden = !service;
  pane.append(field('Name', name), field('Color', color), actions, browse);
}

export function renderServiceAttrBrowse(serviceId, serviceName) {
  const panel = $('serviceBrowse');
  if (!panel) return;
  panel.replaceChildren();
  panel.hidden = false;
  panel.append(
    el('h4', '', `${serviceName ?? ''} stops — browse by field`),
    el('p', 'muted', 'Counts are read-only. Pick a field value to list matching stops, then open a stop to edit that waypoint alone.'),
  );
  const entries = entriesOfService(serviceId).filter((e) => waypointById(e.waypoint_id));
  if (entries.length === 0) {
    panel.append(el('p', 'empty-note', `No waypoints use ${serviceName ?? ''} yet.`));
    return;
  }
  const field = state.serviceBrowseField || 'frequency';
  const facets = countServiceAttrFacets(entries, field);
  if (state.serviceBrowseValue === null || state.serviceBrowseValue === undefined) {
    state.serviceBrowseValue = facets[0] ? String(facets[0].value) : null;
  }
  const fields = el('div', 'service-browse-fields');
  for (const [value, label] of BROWSE_FIELDS) {
    const b = el('button', `secondary-button${value === field ? ' is-active' : ''}`, label);
    b.type = 'button';
    b.dataset.browseField = value;
    b.addEventListener('click', () => {
      state.serviceBrowseField = value;
      state.serviceBrowseValue = null;
      renderServiceAttrBrowse(serviceId, serviceName);
    });
    fields.append(b);
  }
  const values = el('div', 'service-browse-values');
  for (const facet of facets) {
    const text = String(facet.value);
    const b = el('button', `secondary-button${text === state.serviceBrowseValue ? ' is-active' : ''}`);
    b.type = 'button';
    b.dataset.browseValue = text;
    b.append(`${text}${field === 'gallons_per_cart' ? ' gal' : ''} `, el('strong', '', String(facet.count)));
    b.addEventListener('click', () => {
      state.serviceBrowseValue = text;
      renderServiceAttrBrowse(serviceId, serviceName);
    });
    values.append(b);
  }
  const matching = filterEntriesByServiceFacet(entries, field, state.serviceBrowseValue);
  const stops = el('div', 'service-browse-stops');
  if (matching.length === 0) stops.append(el('p', 'empty-note', 'No stops for this value.'));
  for (const entry of matching) {
    const wp = waypointById(entry.waypoint_id);
    const customer = state.clients.find((c) => String(c.id) === String(wp.customer_id));
    const row = el('div', 'record-row');
    row.dataset.browseStop = wp.id;
    const main = el('div', 'record-row-main');
    main.append(
      el('div', 'record-row-title', wp.label || wp.address || wp.id),
      el('div', 'record-row-subtitle', [customer?.name, formatServiceBadge(entry)].filter(Boolean).join(' · ')),
    );
    row.append(main);
    const open = (how) => {
      if (wp.customer_id) state.serviceExpandedKeys.add(`wp:${wp.id}:${serviceId}`);
      openWaypointInCustomers(wp.id, how);
    };
    row.addEventListener('click', () => open());
    openOnKeys(row, wp.id, () => open({ focus: true }));
    stops.append(row);
  }
  const groups = groupServiceEntriesByCombo(entries);
  const combo = document.createElement('details');
  combo.className = 'service-combo';
  combo.append(el('summary', '', `Combo distribution (read-only, ${groups.length} ${groups.length === 1 ? 'group' : 'groups'})`));
  const table = el('table', 'service-combo-table');
  const head = el('tr');
  for (const title of ['Frequency', 'Cans', 'Can size', 'Stops']) head.append(el('th', '', title));
  table.append(head);
  for (const group of groups) {
    const tr = el('tr');
    for (const value of [group.frequency, group.cart_count, `${group.gallons_per_cart} gal`, group.count]) tr.append(el('td', '', String(value)));
    table.append(tr);
  }
  combo.append(table);
  panel.append(
    fields,
    values,
    el('p', 'muted', `${matching.length} ${matching.length === 1 ? 'stop' : 'stops'} — click to edit in Customers`),
    stops,
    combo,
  );
}

function selectService(id) {
  if (String(id) !== String(state.selectedServiceId)) {
    state.serviceBrowseField = 'frequency';
    state.serviceBrowseValue = null;
  }
  state.selectedServiceId = id;
  setStatus(statusLine(), '');
  renderServiceList();
  renderServiceDetail();
}

export function startNewService() {
  selectService('new');
  $('serviceNameInput')?.focus();
}

async function reloadAndRepublish() {
  await loadAllData();
  await syncAllPublishedRoutes();
  renderAll();
}

export async function saveService() {
  const status = statusLine();
  const name = $('serviceNameInput').value.trim();
  if (!name) return setStatus(status, 'Service name is required.', 'error');
  const color = safeServiceColor($('serviceColorInput').value);
  setStatus(status, 'Saving...');
  try {
    if (state.selectedServiceId === 'new') {
      const { data, error } = await supabase.from(TABLES.services).insert({ name, color }).select('id').single();
      if (error) throw error;
      state.selectedServiceId = data.id;
    } else {
      const { data, error } = await supabase.from(TABLES.services).update({ name, color }).eq('id', state.selectedServiceId).select('id');
      if (error || !data?.length) throw error ?? new Error('gone');
    }
  } catch {
    return setStatus(status, 'Service save failed.', 'error');
  }
  try {
    drawnSignature = null;
    await reloadAndRepublish();
    setStatus(status, 'Service saved.', 'success');
  } catch (error) {
    setStatus(status, `Service saved, but publishing failed: ${error?.message ?? error}`, 'error');
  }
}

export async function deleteService() {
  const service = selectedService();
  if (!service || !confirm('Delete this service? It will be removed from every waypoint that uses it.')) return;
  const status = statusLine();
  const { error } = await supabase.from(TABLES.services).delete().eq('id', service.id);
  if (error) return setStatus(status, 'Service delete failed.', 'error');
  state.selectedServiceId = null;
  setStatus(status, '');
  try {
    await reloadAndRepublish();
  } catch (loadError) {
    setStatus(status, `Publishing failed: ${loadError?.message ?? loadError}`, 'error');
  }
}
