// The service attribute controls of a waypoint form: one block per catalogue service
// with its on/off state, frequency, anchor date, can count and size; reading them back
// and storing a waypoint's entries. Each block carries its form's scope so that several
// forms on one page never collide.
import { supabase } from '../shared/supabase.js';
import {
  CART_COUNT_MAX,
  CART_COUNT_MIN,
  DEFAULT_SERVICE_ATTRS,
  FREQUENCY_OPTIONS,
  GALLONS_OPTIONS,
  formatServiceChipLabel,
  isDefaultOnServiceName,
} from '../shared/service-attrs.js';
import { isMissingColumnError } from '../shared/supabase.js';
import { TABLES, state } from './state.js';
import { escapeHtml } from './markup.js';
import { safeServiceColor } from './service-rules.js';

export function getGarbageService() {
  return state.services.find((s) => isDefaultOnServiceName(s.name)) ?? null;
}
export const getGarbageServiceId = () => getGarbageService()?.id ?? null;

// Entries by waypoint, then service, built once per loaded copy: the stop list asks
// for every stop's entries on each redraw.
const indexes = new WeakMap();
export function entriesOfWaypoint(waypointId) {
  let index = indexes.get(state.waypointServices);
  if (!index) {
    index = new Map();
    for (const entry of state.waypointServices) {
      if (!index.has(entry.waypoint_id)) index.set(entry.waypoint_id, new Map());
      index.get(entry.waypoint_id).set(entry.service_id, entry);
    }
    indexes.set(state.waypointServices, index);
  }
  return index.get(waypointId) ?? new Map();
}

export function getServiceEntryForWaypoint(waypointId, serviceId) {
  return entriesOfWaypoint(waypointId).get(serviceId) ?? null;
}
export const getGarbageEntryForWaypoint = (waypointId) => getServiceEntryForWaypoint(waypointId, getGarbageServiceId());

const keyOf = (scope, wpId, serviceId) => `${scope}:${wpId}:${serviceId}`;
const needsAnchor = (frequency) => frequency === 'biweekly' || frequency === 'monthly';

// A date as a date field keeps it: "yyyy-mm-dd" naming a day that exists.
function isDateText(text) {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text ?? ''));
  if (!match) return false;
  const [y, m, d] = match.slice(1).map(Number);
  const day = new Date(0);
  day.setUTCFullYear(y, m - 1, d);
  return y > 0 && day.getUTCFullYear() === y && day.getUTCMonth() === m - 1 && day.getUTCDate() === d;
}

// A closed block's details are not drawn: a route's stop list would otherwise hold two
// hidden sets of buttons, a slider and a date field per stop and service, a good part
// of the cost of drawing it. The block carries the values its details show instead
// (`data-svc-values`); while it is closed they are read from there as its controls would
// give them back, and its details are drawn from them when it is first opened. From
// then on the controls are what is read.
function valuesOf(block) {
  try {
    return JSON.parse(block.dataset.svcValues ?? '');
  } catch {
    return null;
  }
}

// A stored size that is none of the size buttons (96 or 64, as other tools and older
// rows hold) is the stop's own size: it gets a button of its own, marked, so that a
// save of the stop keeps it until the office picks another. No size at all reads as
// the default.
const isOwnSize = (gallons) => Number.isInteger(gallons) && gallons > 0;

function sizeOptions(gallons) {
  if (!isOwnSize(gallons) || GALLONS_OPTIONS.includes(gallons)) return GALLONS_OPTIONS;
  return [...GALLONS_OPTIONS, gallons].sort((a, b) => a - b);
}

// What the drawn controls would give back for `values`: the frequency and size buttons
// mark only one of their options, the slider keeps whole cans inside its bounds (the
// nearer one, the greater at a tie) and the date field only a valid date.
function readValues(values) {
  if (!values?.on) return null;
  const frequency = FREQUENCY_OPTIONS.includes(values.frequency) ? values.frequency : 'weekly';
  const anchor = isDateText(values.anchor) ? values.anchor : '';
  return {
    frequency,
    cart_count: Math.min(CART_COUNT_MAX, Math.max(CART_COUNT_MIN, Math.round(values.count))),
    gallons_per_cart: isOwnSize(values.gallons) ? values.gallons : DEFAULT_SERVICE_ATTRS.gallons_per_cart,
    cadence_anchor_date: needsAnchor(frequency) && anchor ? anchor : null,
  };
}

function detailsHtml(name, { on, frequency, count, gallons, anchor }) {
  const freqButtons = FREQUENCY_OPTIONS.map(
    (f) => `<button type="button" class="svc-opt${f === frequency ? ' is-active' : ''}" data-svc-freq="${f}">${f}</button>`,
  ).join('');
  const sizeButtons = sizeOptions(gallons).map(
    (g) => `<button type="button" class="svc-opt${g === gallons ? ' is-active' : ''}" data-svc-gal="${g}">${g}gal</button>`,
  ).join('');
  const hint = frequency === 'biweekly' ? 'On-week containing this date' : 'Which weekday-of-month';
  return `<label><input type="checkbox" data-svc-on${on ? ' checked' : ''}> ${escapeHtml(name)} pickup at this stop</label>
<div class="svc-row">Freq ${freqButtons}</div>
<div class="svc-row" data-svc-anchor-row${needsAnchor(frequency) ? '' : ' hidden'}>Anchor <input type="date" data-svc-anchor value="${escapeHtml(anchor)}" title="Which week/month this cadence starts from"> <span class="muted" data-svc-hint>${hint}</span></div>
<div class="svc-row">Cans <input type="range" min="${CART_COUNT_MIN}" max="${CART_COUNT_MAX}" step="1" value="${count}" data-svc-count> <span data-svc-count-text>${count}</span></div>
<div class="svc-row">Size ${sizeButtons}</div>`;
}

const serviceName = (service) => String(service?.name ?? '').trim() || 'Service';

export function renderServiceAttrControls(service, wpId, scope, unsaved) {
  let entry = null;
  let on;
  if (wpId === 'new') {
    const has = unsaved !== undefined;
    entry = has ? unsaved : null;
    on = has ? unsaved !== null : isDefaultOnServiceName(service.name);
  } else {
    entry = getServiceEntryForWaypoint(wpId, service.id);
    on = Boolean(entry);
  }
  const frequency = entry?.frequency || DEFAULT_SERVICE_ATTRS.frequency;
  const count = Number(entry?.cart_count) || DEFAULT_SERVICE_ATTRS.cart_count;
  const stored = Number(entry?.gallons_per_cart);
  const gallons = isOwnSize(stored) ? stored : DEFAULT_SERVICE_ATTRS.gallons_per_cart;
  const anchor = entry?.cadence_anchor_date ? String(entry.cadence_anchor_date).slice(0, 10) : '';
  const color = safeServiceColor(service.color);
  const name = serviceName(service);
  const key = keyOf(scope, wpId, service.id);
  const open = state.serviceExpandedKeys.has(key) || (on && needsAnchor(frequency) && !anchor);
  const attrs = `data-svc-scope="${escapeHtml(scope)}" data-svc-wp="${escapeHtml(String(wpId))}" data-svc-id="${escapeHtml(String(service.id))}"`;
  const values = { on, frequency, count, gallons, anchor };
  return `<div class="svc-block${on ? ' is-on' : ''}" ${attrs} data-svc-values="${escapeHtml(JSON.stringify(values))}">
<button type="button" class="svc-chip" data-svc-chip><span class="svc-swatch" style="background:${escapeHtml(color)}"></span><span class="svc-chip-label">${escapeHtml(formatServiceChipLabel(name, entry, on))}</span> ▾</button>
<div class="svc-details"${open ? ' data-svc-drawn' : ' hidden'}>${open ? detailsHtml(name, values) : ''}</div></div>`;
}

export function renderAllServiceAttrControls(wpId, scope, unsavedByService) {
  if (state.services.length === 0) return '<p class="muted">No services in catalog yet.</p>';
  const unsaved = (id) => (unsavedByService && id in unsavedByService ? unsavedByService[id] : undefined);
  return `<div class="svc-stack">${state.services.map((s) => renderServiceAttrControls(s, wpId, scope, unsaved(s.id))).join('')}</div>`;
}

function blockOf(root, wpId, scope, serviceId) {
  return root?.querySelector(
    `.svc-block[data-svc-scope="${CSS.escape(scope)}"][data-svc-wp="${CSS.escape(String(wpId))}"][data-svc-id="${CSS.escape(String(serviceId))}"]`,
  );
}

// The details of a block, drawn from the values it carries when they are not yet.
function drawDetails(block, name) {
  const details = block.querySelector('.svc-details');
  if (!details.hasAttribute('data-svc-drawn')) {
    details.innerHTML = detailsHtml(name, valuesOf(block) ?? {});
    details.setAttribute('data-svc-drawn', '');
  }
  return details;
}

function readBlock(block) {
  if (!block.querySelector('.svc-details')?.hasAttribute('data-svc-drawn')) return readValues(valuesOf(block));
  if (!block.querySelector('[data-svc-on]')?.checked) return null;
  const frequency = block.querySelector('[data-svc-freq].is-active')?.dataset.svcFreq ?? 'weekly';
  const anchor = block.querySelector('[data-svc-anchor]')?.value.trim() ?? '';
  return {
    frequency,
    cart_count: Number(block.querySelector('[data-svc-count]')?.value) || 1,
    gallons_per_cart: Number(block.querySelector('[data-svc-gal].is-active')?.dataset.svcGal) || 30,
    cadence_anchor_date: needsAnchor(frequency) && anchor ? anchor : null,
  };
}

// Nothing when absent, null when switched off, else the attributes.
export function readServiceAttrControls(root, wpId, scope, serviceId) {
  const block = blockOf(root, wpId, scope, serviceId);
  return block ? readBlock(block) : undefined;
}

export function readAllServiceAttrControls(root, wpId, scope) {
  const out = {};
  let any = false;
  for (const service of state.services) {
    const value = readServiceAttrControls(root, wpId, scope, service.id);
    if (value === undefined) continue;
    out[service.id] = value;
    any = true;
  }
  return any ? out : undefined;
}

function refreshChip(block, name) {
  const attrs = readBlock(block);
  block.classList.toggle('is-on', attrs !== null);
  block.querySelector('.svc-chip-label').textContent = formatServiceChipLabel(name, attrs, attrs !== null);
  const frequency = block.querySelector('[data-svc-freq].is-active')?.dataset.svcFreq;
  block.querySelector('[data-svc-anchor-row]').hidden = !needsAnchor(frequency);
  block.querySelector('[data-svc-hint]').textContent = frequency === 'biweekly' ? 'On-week containing this date' : 'Which weekday-of-month';
}

// The block's listeners sit on the block itself, so that details drawn later are
// answered too.
export function wireServiceAttrControls(root, wpId, scope, service, onChange) {
  const block = blockOf(root, wpId, scope, service.id);
  if (!block || block.dataset.wired) return;
  block.dataset.wired = '1';
  const name = serviceName(service);
  const key = keyOf(scope, wpId, service.id);
  block.addEventListener('click', (event) => {
    event.stopPropagation();
    const target = event.target instanceof Element ? event.target : null;
    if (target?.closest('[data-svc-chip]')) {
      const details = drawDetails(block, name);
      details.hidden = !details.hidden;
      if (details.hidden) state.serviceExpandedKeys.delete(key);
      else state.serviceExpandedKeys.add(key);
      const on = block.querySelector('[data-svc-on]');
      if (!details.hidden && !on.checked) {
        on.checked = true;
        refreshChip(block, name);
        onChange?.();
      }
      return;
    }
    const option = target?.closest('[data-svc-freq], [data-svc-gal]');
    if (option) {
      const attr = option.dataset.svcFreq !== undefined ? '[data-svc-freq]' : '[data-svc-gal]';
      for (const b of block.querySelectorAll(attr)) b.classList.toggle('is-active', b === option);
      refreshChip(block, name);
      onChange?.();
    }
  });
  block.addEventListener('input', (event) => {
    const slider = event.target instanceof Element ? event.target.closest('[data-svc-count]') : null;
    if (!slider) return;
    block.querySelector('[data-svc-count-text]').textContent = slider.value;
    refreshChip(block, name);
  });
  block.addEventListener('change', (event) => {
    const target = event.target instanceof Element ? event.target : null;
    if (target?.matches('[data-svc-on]')) refreshChip(block, name);
    if (target?.matches('[data-svc-on], [data-svc-count], [data-svc-anchor]')) onChange?.();
  });
}

export function wireAllServiceAttrControls(root, wpId, scope, onChange) {
  for (const service of state.services) wireServiceAttrControls(root, wpId, scope, service, onChange);
}

// One write per (waypoint, service) pair: switched off deletes the pair, switched on
// upserts it, so no moment lies between an old entry and its replacement and the later
// of two overlapping saves wins. Throws the backend's error: a save that lost an entry
// must not report success.
export async function persistServiceEntryForWaypoint(waypointId, serviceId, attrs) {
  if (!serviceId) return;
  const entries = supabase.from(TABLES.waypointServices);
  if (!attrs) {
    const { error } = await entries.delete().eq('waypoint_id', waypointId).eq('service_id', serviceId);
    if (error) throw error;
    return;
  }
  const row = { waypoint_id: waypointId, service_id: serviceId, ...attrs };
  const upsert = (values) =>
    supabase.from(TABLES.waypointServices).upsert(values, { onConflict: 'waypoint_id,service_id' });
  let { error } = await upsert(row);
  if (error && isMissingColumnError(error, ['cadence_anchor_date', 'schema cache', 'column'])) {
    const { cadence_anchor_date: _dropped, ...rest } = row;
    ({ error } = await upsert(rest));
  }
  if (error) throw error;
}

// Whether what a waypoint's controls read (`attrsByService`, as from
// readAllServiceAttrControls) is what is stored for it, so that a save can tell that
// there is nothing to write.
export function serviceControlsMatchStored(waypointId, attrsByService) {
  if (!attrsByService) return true;
  return state.services.every((service) => {
    if (!(service.id in attrsByService)) return true;
    const attrs = attrsByService[service.id];
    const entry = getServiceEntryForWaypoint(waypointId, service.id);
    if (!attrs || !entry) return !attrs && !entry;
    const anchor = entry.cadence_anchor_date ? String(entry.cadence_anchor_date).slice(0, 10) : null;
    return (
      attrs.frequency === entry.frequency &&
      attrs.cart_count === Number(entry.cart_count) &&
      attrs.gallons_per_cart === Number(entry.gallons_per_cart) &&
      (attrs.cadence_anchor_date ?? null) === anchor
    );
  });
}

export async function persistAllServiceEntriesForWaypoint(waypointId, attrsByService) {
  if (!attrsByService) return;
  for (const service of state.services) {
    if (service.id in attrsByService) await persistServiceEntryForWaypoint(waypointId, service.id, attrsByService[service.id]);
  }
}

export function persistGarbageEntryForWaypoint(waypointId, attrs) {
  const id = getGarbageServiceId();
  return id ? persistServiceEntryForWaypoint(waypointId, id, attrs) : Promise.resolve();
}
