// The open route's editor: route actions, the stop list with its numbers, move labels,
// badges, label input, address editor, status toggles and service controls, the
// needs-geocode panel, the notes, and the "Back to top" button.
import { supabase } from '../shared/supabase.js';
import { normalizeAlert, ALERT_MAX_LENGTH } from '../shared/waypoint-alerts.js';
import { TABLES, state } from './state.js';
import { hooks } from './hooks.js';
import { buildMarkerBackground, escapeHtml } from './markup.js';
import { MONTH_NAMES, getWaypointDisplayName, isWaypointCurrentlyActive } from './route-rules.js';
import { computeActiveStopNumbers } from './publish-rules.js';
import { renderRouteWeekdaysEditor } from './calendar.js';
import { holdRouteBlurSave, scheduleRouteWaypointBlurSave } from './blur-save.js';
import { attachAddressAutocomplete, ensurePickerMap, updatePickerMapView } from './address-search.js';
import { entriesOfWaypoint, renderAllServiceAttrControls, wireAllServiceAttrControls } from './service-controls.js';
import { routeHooks } from './route-hooks.js';
import { jumpToRouteWaypoint } from './route-open.js';
import { deleteRoute, duplicateRoute, republishOpenRoute, saveRoute, saveRouteWaypointFull } from './route-save.js';
import {
  addRowsHtml,
  deferRedrawWhileDragging,
  keepAddRowFocus,
  promptMoveWaypointToActiveStop,
  removeDraftWaypoint,
  wireAddRows,
  wireDrag,
} from './stop-add.js';
import { renderRouteMap } from './route-map.js';
import { waypointsById } from './state-index.js';
import { keepStopFieldFocus, noteStopFieldInput, setStopDraft, stopFieldValue } from './stop-drafts.js';

const $ = (id) => document.getElementById(id);
let mapTimer = null;
let topObserver = null;

export function waypointStatusBadges(wp, date = new Date()) {
  const badges = [];
  if (normalizeAlert(wp.alert)) badges.push(['ALERT', 'wp-badge-alert']);
  if (String(wp.notes ?? '').trim()) badges.push(['NOTE', 'wp-badge-note']);
  if (wp.needs_geocode) badges.push(['NEEDS GEOCODE', 'wp-badge-needs-geocode']);
  if (wp.is_inactive) badges.push(['INACTIVE', 'wp-badge-inactive']);
  if (wp.seasonal_start_month && wp.seasonal_end_month) {
    const season = `${MONTH_NAMES[wp.seasonal_start_month - 1]}–${MONTH_NAMES[wp.seasonal_end_month - 1]}`;
    const inSeason = isWaypointCurrentlyActive({ ...wp, needs_geocode: false, is_inactive: false }, date);
    badges.push([`SEASONAL ${season}`, `wp-badge-seasonal${inSeason ? '' : ' wp-badge-off'}`]);
  }
  return badges.map(([text, cls]) => `<span class="wp-badge ${cls}">${escapeHtml(text)}</span>`).join('');
}

export function waypointStatusRowClasses(wp) {
  return [wp.needs_geocode ? 'is-needs-geocode' : '', wp.is_inactive ? 'is-inactive' : ''].filter(Boolean).join(' ');
}

export function buildSeasonalControls(entityId, wp, dataPrefix) {
  const on = Boolean(wp.seasonal_start_month && wp.seasonal_end_month);
  const id = escapeHtml(String(entityId));
  const select = (which, value) =>
    `<select data-${dataPrefix}-season="${which}" data-id="${id}">${MONTH_NAMES.map((m, i) => `<option value="${i + 1}"${i + 1 === value ? ' selected' : ''}>${m}</option>`).join('')}</select>`;
  return `<label class="wp-toggle"><input type="checkbox" data-${dataPrefix}-seasonal data-id="${id}"${on ? ' checked' : ''}> Seasonal</label>${
    on ? `<span class="wp-season">${select('start', wp.seasonal_start_month)} to ${select('end', wp.seasonal_end_month)}</span>` : ''
  }`;
}

const serviceColors = (id) => {
  const entries = entriesOfWaypoint(id);
  return state.services.filter((s) => entries.has(s.id)).map((s) => s.color);
};

function chipHtml(wp, numbers) {
  const n = numbers.get(wp.id);
  if (n === undefined) return '<span class="stop-chip is-dash">–</span>';
  const bg = escapeHtml(buildMarkerBackground(serviceColors(wp.id)));
  const move = state.lastMoveTransforms?.get(wp.id);
  if (move && move.to === n) {
    return `<span class="stop-chip is-old">${move.from}</span><span class="stop-move-arrow">→</span><span class="stop-chip" style="background:${bg}">${n}</span>`;
  }
  return `<span class="stop-chip" style="background:${bg}">${n}</span>`;
}

function editorHtml(wp) {
  const id = escapeHtml(wp.id);
  return `<div class="route-wp-editor" data-route-wp-editor="${id}">
<input type="text" data-route-wp-address placeholder="Type address..." value="${escapeHtml(stopFieldValue(wp, 'address'))}">
<input type="text" data-route-wp-notes placeholder="Notes" value="${escapeHtml(stopFieldValue(wp, 'notes'))}">
<input type="text" data-route-wp-alert maxlength="${ALERT_MAX_LENGTH}" placeholder="Alert — shown red to the driver on arrival" value="${escapeHtml(stopFieldValue(wp, 'alert'))}">
<div class="wp-inline-map" id="route-wp-map-${id}"></div>
${routeHooks.curbPhotoBlockHtml(wp)}
<p class="status-line" data-route-wp-status="${id}"></p></div>`;
}

// A stop row's markup in two parts: the number chip, and the rest (`key`), by which an
// unchanged row is recognised between redraws.
function stopRowParts(wp, numbers) {
  const id = escapeHtml(wp.id);
  const active = numbers.has(wp.id);
  const customer = clientNames().get(wp.customer_id) ?? '';
  const line = [customer, wp.address].filter(Boolean).map(escapeHtml).join(' · ');
  const head = `<div class="route-stop-row ${waypointStatusRowClasses(wp)}" draggable="true" data-route-wp-row="${id}">
<span class="drag-handle" title="Drag to reorder">⋮⋮</span>
${active ? `<button type="button" class="stop-move-btn" data-stop-move title="Move to stop number…">#</button>` : ''}
<span class="stop-chip-slot" data-stop-chip>`;
  const tail = `</span>
<input type="text" class="stop-label" data-route-wp-label placeholder="Label" value="${escapeHtml(stopFieldValue(wp, 'label'))}">
<span class="stop-address" data-stop-address title="Click to edit address">${line}${waypointStatusBadges(wp)}</span>
<div class="stop-services" data-stop-controls>${renderAllServiceAttrControls(wp.id, 'stop')}</div>
<div class="stop-toggles" data-stop-controls><label class="wp-toggle"><input type="checkbox" data-route-needs-geocode data-id="${id}"${wp.needs_geocode ? ' checked' : ''}> Needs geocode</label>
<label class="wp-toggle"><input type="checkbox" data-route-inactive data-id="${id}"${wp.is_inactive ? ' checked' : ''}> Inactive</label>
${buildSeasonalControls(wp.id, wp, 'route')}</div>
${routeHooks.curbPhotoThumbHtml(wp)}
<button type="button" class="stop-remove" data-stop-remove title="Remove from route">×</button></div>`;
  return { key: head + tail, head, tail, chip: chipHtml(wp, numbers) };
}

const clientNameIndexes = new WeakMap();
function clientNames() {
  let names = clientNameIndexes.get(state.clients);
  if (!names) clientNameIndexes.set(state.clients, (names = new Map(state.clients.map((c) => [c.id, c.name]))));
  return names;
}

// Stop rows kept between redraws. A move renumbers hundreds of rows but changes little
// else, and parsing every row's service controls again was most of a redraw's cost, so
// a row whose markup apart from its chip is unchanged is put back as it is, with only
// its chip redrawn. A row the user has touched (typed, toggled, clicked, dragged) may
// no longer match its markup and is always drawn anew.
let keptRows = new Map();
const touchedRows = new WeakSet();
const wiredRows = new WeakSet();

function markTouched(event) {
  const row = event.target instanceof Element ? event.target.closest('[data-route-wp-row]') : null;
  if (row) touchedRows.add(row);
}

function stopRowsHtml(listed, numbers) {
  const parts = listed.map((wp) => {
    const row = stopRowParts(wp, numbers);
    const kept = keptRows.get(String(wp.id));
    const reuse = kept && kept.key === row.key && !touchedRows.has(kept.node);
    const html = reuse ? `<template data-kept-row="${escapeHtml(wp.id)}"></template>` : row.head + row.chip + row.tail;
    return { id: wp.id, row, reuse, html: state.routeAddrEditorOpenWpId === wp.id ? html + editorHtml(wp) : html };
  });
  return { parts, html: parts.map((p) => p.html).join('') };
}

// Indexes (into `values`) of a longest increasing run, in order.
function longestIncreasing(values) {
  const tails = [];
  const prev = new Array(values.length);
  values.forEach((v, i) => {
    let lo = 0;
    let hi = tails.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (values[tails[mid]] < v) lo = mid + 1;
      else hi = mid;
    }
    prev[i] = lo > 0 ? tails[lo - 1] : -1;
    tails[lo] = i;
  });
  const out = [];
  for (let i = tails.at(-1) ?? -1; i >= 0; i = prev[i]) out.push(i);
  return out.reverse();
}

// Draws `html` into the list with the kept rows put in their places. Taking a form
// control out of the page and putting it back is what costs, so kept rows stay where
// they are as far as the new order allows and only the others are moved.
function moveIntoPlace(list, html) {
  const scratch = document.createElement('template');
  scratch.innerHTML = html;
  const desired = [...scratch.content.childNodes].map((node) =>
    node instanceof HTMLTemplateElement && node.dataset.keptRow !== undefined ? keptRows.get(node.dataset.keptRow)?.node ?? node : node,
  );
  const wanted = new Set(desired);
  for (const node of [...list.childNodes]) if (!wanted.has(node)) node.remove();
  const position = new Map([...list.childNodes].map((node, i) => [node, i]));
  const inPlace = desired.filter((node) => position.has(node));
  const stay = new Set(longestIncreasing(inPlace.map((node) => position.get(node))).map((i) => inPlace[i]));
  let anchor = null;
  for (let i = desired.length - 1; i >= 0; i -= 1) {
    const node = desired[i];
    if (!stay.has(node)) list.insertBefore(node, anchor);
    anchor = node;
  }
}

function placeStopRows(list, html, parts) {
  if (parts.some((p) => p.reuse)) moveIntoPlace(list, html);
  else list.innerHTML = html;
  const drawn = new Map();
  for (const node of list.querySelectorAll('[data-route-wp-row]')) drawn.set(node.dataset.routeWpRow, node);
  const next = new Map();
  for (const { id, row, reuse } of parts) {
    const node = drawn.get(String(id));
    if (!node) continue;
    if (reuse && keptRows.get(String(id)).chip !== row.chip) node.querySelector('[data-stop-chip]').innerHTML = row.chip;
    next.set(String(id), { key: row.key, chip: row.chip, node });
  }
  keptRows = next;
}

function actionsHtml(bar) {
  const optimize = `<button type="button" class="route-action-optimize" data-route-action="optimize"${state.optimizeRunning ? ' disabled' : ''}>Optimize Route</button>`;
  const infer = `<button type="button" id="${bar === 'top' ? 'inferOrderBtnTop' : 'inferOrderBtn'}" class="route-action-infer" data-route-action="infer"${routeHooks.inferRunning() ? ' disabled' : ''}>Infer from drive</button>`;
  return `${optimize}${infer}<button type="button" data-route-action="duplicate">Duplicate Route</button><button type="button" data-route-action="delete">Delete Route</button>`;
}

function renderGeocodePanel(marked) {
  const panel = $('needsGeocodePanel');
  if (!panel) return;
  panel.hidden = marked.length === 0;
  if (!marked.length) return panel.replaceChildren();
  const open = marked.findIndex((wp) => wp.id === state.routeAddrEditorOpenWpId);
  panel.innerHTML = `<h4>${marked.length} need geocoding</h4><p class="muted">Resolve before publishing.</p>
<div class="geocode-nav"><button type="button" data-geocode-step="-1"${marked.length < 2 ? ' disabled' : ''}>Prev</button><button type="button" data-geocode-step="1"${marked.length < 2 ? ' disabled' : ''}>Next</button></div>
<div class="geocode-list">${marked.map((wp, i) => `<button type="button" class="${i === open ? 'is-active' : ''}" data-geocode-wp="${escapeHtml(wp.id)}">${i + 1}. ${escapeHtml(getWaypointDisplayName(wp))}</button>`).join('')}</div>
${open >= 0 ? `<p class="muted">${open + 1} of ${marked.length}</p>` : ''}`;
  panel.onpointerdown = () => holdRouteBlurSave();
  panel.onclick = (event) => {
    const target = event.target instanceof Element ? event.target : null;
    const wpButton = target?.closest('[data-geocode-wp]');
    const step = target?.closest('[data-geocode-step]');
    if (wpButton) return jumpToRouteWaypoint(wpButton.dataset.geocodeWp);
    if (!step) return;
    const dir = Number(step.dataset.geocodeStep);
    const next = open < 0 ? (dir > 0 ? 0 : marked.length - 1) : (open + dir + marked.length) % marked.length;
    jumpToRouteWaypoint(marked[next].id);
  };
}

function renderBackToTop(visible) {
  const button = $('backToTopBtn');
  if (!button) return;
  topObserver?.disconnect();
  topObserver = null;
  button.hidden = true;
  if (!visible) return;
  const home = document.querySelector('[data-route-home-row]');
  button.onclick = () => home?.scrollIntoView({ behavior: 'smooth' });
  if (!home || !('IntersectionObserver' in window)) return;
  topObserver = new IntersectionObserver(([entry]) => {
    button.hidden = entry.isIntersecting;
  });
  topObserver.observe(home);
}

async function writeFlag(id, fields, after) {
  const { error } = await supabase.from(TABLES.waypoints).update(fields).eq('id', id);
  if (error) return console.error('Stop update failed:', error);
  const wp = state.waypoints.find((w) => w.id === id);
  if (wp) Object.assign(wp, fields);
  after();
}

function onToggleChange(event) {
  const t = event.target;
  const id = t.dataset?.id;
  if (!id) return;
  const redrawPublish = () => {
    hooks.renderRouteEditor();
    republishOpenRoute();
  };
  if (t.matches('[data-route-inactive]')) return void writeFlag(id, { is_inactive: t.checked }, redrawPublish);
  if (t.matches('[data-route-needs-geocode]')) {
    return void writeFlag(id, { needs_geocode: t.checked }, () => {
      hooks.renderRouteList();
      hooks.renderRouteEditor();
    });
  }
  if (t.matches('[data-route-seasonal]')) {
    const fields = t.checked ? { seasonal_start_month: 4, seasonal_end_month: 11 } : { seasonal_start_month: null, seasonal_end_month: null };
    return void writeFlag(id, fields, redrawPublish);
  }
  if (t.matches('[data-route-season]')) {
    const row = t.closest('.wp-season');
    const value = (which, fallback) => Number(row.querySelector(`[data-route-season="${which}"]`)?.value) || fallback;
    return void writeFlag(id, { seasonal_start_month: value('start', 4), seasonal_end_month: value('end', 11) }, redrawPublish);
  }
}

function toggleAddressEditor(id) {
  if (state.routeAddrEditorOpenWpId === id) {
    state.routeAddrEditorOpenWpId = null;
    return hooks.renderRouteEditor();
  }
  state.routeAddrEditorOpenWpId = id;
  hooks.renderRouteEditor();
  document.querySelector(`[data-route-wp-editor="${CSS.escape(id)}"] [data-route-wp-address]`)?.focus();
}

function pickFor(id, { lat, lon, address }, fromMap) {
  if (typeof lat !== 'number' || typeof lon !== 'number') return;
  state.waypointOverrideCoords = { lat, lon };
  state.waypointOverrideTargetId = id;
  const input = document.querySelector(`[data-route-wp-editor="${CSS.escape(id)}"] [data-route-wp-address]`);
  if (fromMap && input) input.value = address;
  if (input) setStopDraft(id, 'address', input.value);
  updatePickerMapView(`route-wp-map-${id}`, lat, lon);
  void saveRouteWaypointFull(id);
}

function wireOpenEditor(list) {
  const id = state.routeAddrEditorOpenWpId;
  const editor = id && list.querySelector(`[data-route-wp-editor="${CSS.escape(id)}"]`);
  if (!editor) return;
  const wp = state.waypoints.find((w) => w.id === id);
  const input = editor.querySelector('[data-route-wp-address]');
  attachAddressAutocomplete(input, {
    onChange: () => {
      if (state.waypointOverrideTargetId === id) {
        state.waypointOverrideCoords = null;
        state.waypointOverrideTargetId = null;
      }
    },
    onSelect: (picked) => pickFor(id, picked, false),
  });
  for (const field of editor.querySelectorAll('[data-route-wp-address], [data-route-wp-notes], [data-route-wp-alert]')) {
    field.addEventListener('blur', () => scheduleRouteWaypointBlurSave(id));
  }
  editor.addEventListener('click', (event) => event.stopPropagation());
  const point = state.waypointOverrideTargetId === id ? state.waypointOverrideCoords : wp;
  setTimeout(() => ensurePickerMap(`route-wp-map-${id}`, { lat: point?.lat, lon: point?.lon, onPick: (p) => pickFor(id, p, true) }), 60);
}

function onListClick(event) {
  const target = event.target instanceof Element ? event.target : null;
  const row = target?.closest('[data-route-wp-row]');
  if (!row) return;
  const id = row.dataset.routeWpRow;
  if (target.closest('[data-stop-remove]')) return removeDraftWaypoint(id);
  if (target.closest('[data-stop-move]')) {
    const numbers = computeActiveStopNumbers(state.routeDraftWaypointIds, waypointsById(state.waypoints));
    return promptMoveWaypointToActiveStop(id, numbers.get(id));
  }
  if (target.closest('[data-stop-address]')) return toggleAddressEditor(id);
}

export function renderRouteEditor() {
  const editor = $('routeEditor');
  const list = $('routeStopList');
  if (!editor || !list) return;
  const n = state.selectedRouteNumber;
  if (n !== null && deferRedrawWhileDragging()) return;
  editor.hidden = n === null;
  clearTimeout(mapTimer);
  if (n === null) {
    keptRows = new Map();
    list.replaceChildren();
    renderBackToTop(false);
    renderRouteMap();
    return;
  }
  performance.mark('renderRouteEditor-start');
  for (const bar of editor.querySelectorAll('[data-route-actions]')) bar.innerHTML = actionsHtml(bar.dataset.routeActions);
  const byId = waypointsById(state.waypoints);
  const draft = state.routeDraftWaypointIds.map((id) => byId.get(id)).filter(Boolean);
  const numbers = computeActiveStopNumbers(state.routeDraftWaypointIds, byId);
  const listed = state.hideInactive ? draft.filter((wp) => numbers.has(wp.id)) : draft;
  const home = state.home ?? {};
  const homeName = escapeHtml(String(home.name ?? '').trim() || 'Home');
  const hasAddress = Boolean(String(home.address ?? '').trim());
  const rows = stopRowsHtml(listed, numbers);
  const refocus = keepAddRowFocus(list);
  const refocusStop = keepStopFieldFocus(list);
  const html = `<label class="hide-inactive"><input type="checkbox" id="hideInactiveToggle"${state.hideInactive ? ' checked' : ''}> Hide inactive stops</label>
<div class="route-home-row" data-route-home-row><span class="stop-chip is-home">H</span> ${homeName} ${hasAddress ? `<span class="muted">${escapeHtml(home.address)}</span>` : '<span class="alert-text">Set home address first</span>'}</div>
${rows.html}
${addRowsHtml(draft.length)}
${hasAddress ? `<div class="route-home-row is-closing"><span class="stop-chip is-home">H</span> ${homeName}</div>` : ''}`;
  placeStopRows(list, html, rows.parts);
  $('hideInactiveToggle').addEventListener('change', (event) => {
    state.hideInactive = event.target.checked;
    renderRouteEditor();
  });
  for (const row of list.querySelectorAll('[data-route-wp-row]')) {
    if (wiredRows.has(row)) continue;
    wiredRows.add(row);
    const id = row.dataset.routeWpRow;
    row.querySelector('[data-route-wp-label]').addEventListener('blur', () => scheduleRouteWaypointBlurSave(id));
    for (const controls of row.querySelectorAll('[data-stop-controls], .stop-label')) controls.addEventListener('click', (e) => e.stopPropagation());
    wireAllServiceAttrControls(row, id, 'stop', () => void saveRouteWaypointFull(id));
  }
  if (!list.dataset.wired) {
    list.dataset.wired = '1';
    for (const type of ['click', 'input', 'change', 'dragstart']) list.addEventListener(type, markTouched, true);
    list.addEventListener('input', (event) => noteStopFieldInput(event.target));
    list.addEventListener('click', onListClick);
    list.addEventListener('change', onToggleChange);
    wireDrag(list);
  }
  wireOpenEditor(list);
  wireAddRows(list);
  refocus();
  refocusStop();
  renderGeocodePanel(draft.filter((wp) => wp.needs_geocode));
  renderRouteWeekdaysEditor();
  const notes = $('routeNotesInput');
  if (notes && document.activeElement !== notes) notes.value = state.routeDraftNotes;
  if (notes && !notes.dataset.wired) {
    notes.dataset.wired = '1';
    notes.addEventListener('input', () => {
      state.routeDraftNotes = notes.value;
    });
    notes.addEventListener('blur', () => void saveRoute());
  }
  wireActions(editor);
  renderBackToTop(true);
  performance.measure('renderRouteEditor', 'renderRouteEditor-start');
  mapTimer = setTimeout(renderRouteMap, 120);
}

function wireActions(editor) {
  if (editor.dataset.actionsWired) return;
  editor.dataset.actionsWired = '1';
  editor.addEventListener('click', (event) => {
    const action = event.target instanceof Element ? event.target.closest('[data-route-action]')?.dataset.routeAction : null;
    if (action === 'optimize') routeHooks.optimizeRoute();
    else if (action === 'infer') routeHooks.inferFromDrive();
    else if (action === 'duplicate') void duplicateRoute();
    else if (action === 'delete') void deleteRoute();
  });
  const curb = $('routeCurbPhotoActions');
  if (curb) {
    curb.innerHTML = '<button type="button" data-curb="fetch">Fetch curb photos (all stops)</button><button type="button" data-curb="key">Set Google Street View key…</button>';
    curb.addEventListener('click', (event) => {
      const which = event.target instanceof Element ? event.target.closest('[data-curb]')?.dataset.curb : null;
      if (which === 'fetch') routeHooks.fetchCurbPhotos();
      else if (which === 'key') routeHooks.setStreetViewKey();
    });
  }
}
