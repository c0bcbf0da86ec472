
// The import review window: the stops of a workbook by state beside a map, where the
// operator approves, corrects, pins or skips each one before anything is written, and
// the commit. Sheet and geocoder texts are outside input: they enter markup (the list
// and the map's tooltips) only escaped.
import { DEFAULT_MAP_CENTER_LAT, DEFAULT_MAP_CENTER_LON, RASTER_TILE_ATTRIBUTION, RASTER_TILE_URL_TEMPLATE } from '../shared/settings.js';
import { state } from './state.js';
import { setStatus } from './status.js';
import { escapeHtml } from './markup.js';
import { loadAllData } from './data.js';
import { getHomeViewbox } from './geocoding.js';
import { rasterTileOptions } from './address-search.js';
import { importResolver } from './import-geocoder.js';
import { commitImportReview } from './import-commit.js';
import { removeLeafletMap } from './map-remove.js';
import { holdFocus } from '../shared/dialog-focus.js';
import {
  IMPORT_SECTIONS,
  IMPORT_STATE_COLORS,
  acceptAllFound,
  applyStopAction,
  commitButtonLabel,
  editorText,
  hasPosition,
  importSourceLabel,
  importStopState,
  manualCoordinatesAddress,
  placeManually,
  reviewCounts,
  reviewSections,
  stopActions,
  wroteAnything,
} from './import-review-rules.js';

const GEOCODE_NOTE = 'Unapproved stops import without coordinates and are flagged NEEDS GEOCODE (excluded from publishing until resolved).';
const PIN_HINT = 'Click the map to place the pin for the selected stop.';
const SELECTED_ZOOM = 15;

// The open window's page state; null fields while no review is open.
const view = {
  review: null,
  selectedId: null,
  pinPlacing: false,
  committing: false,
  searchingId: null,
  root: null,
  map: null,
  markers: new Map(),
  items: new Map(),
  sections: null,
  pin: null,
  fitted: false,
  releaseFocus: null,
};

const $ = (role) => view.root?.querySelector(`[data-import-role="${role}"]`);
const stopById = (id) => view.review?.stops.find((s) => s.id === id) ?? null;
const finite = (v) => typeof v === 'number' && Number.isFinite(v);

export function setUploadStatus(text, type) {
  setStatus(document.getElementById('uploadRouteStatus'), text, type);
}

function setWindowStatus(text, type) {
  setStatus($('status'), text, type);
}

function buildWindow(review) {
  const root = document.createElement('div');
  root.id = 'importReviewModal';
  root.className = 'route-modal-backdrop import-review-backdrop';
  root.innerHTML = `
    <div class="route-modal import-review" role="dialog" aria-modal="true" aria-labelledby="importReviewTitle">
      <div class="import-review-head">
        <h3 id="importReviewTitle" data-import-role="title" tabindex="-1"></h3>
        <button type="button" class="route-modal-close" data-import-close title="Close">×</button>
        <button type="button" data-import-close>Cancel</button>
      </div>
      <div class="import-review-summary" data-import-role="summary"></div>
      <div class="import-review-body">
        <div class="import-review-list" data-import-role="list"></div>
        <div class="import-review-side">
          <p class="import-review-hint" data-import-role="hint" hidden></p>
          <div class="import-review-map" data-import-role="map"></div>
        </div>
      </div>
      <div class="import-review-foot">
        <button type="button" data-import-close>Cancel</button>
        <button type="button" data-import-role="acceptAll">Accept all found</button>
        <p class="status-line" data-import-role="status"></p>
        <button type="button" class="primary-button" data-import-role="commit"></button>
      </div>
    </div>`;
  root.querySelector('[data-import-role="title"]').textContent = `Review import — ${review.fileName}`;
  root.querySelector('[data-import-role="hint"]').textContent = PIN_HINT;
  return root;
}

// --- map ---

function createMap() {
  const L = globalThis.L;
  const el = $('map');
  if (!L || !el) return;
  const home = state.home ?? {};
  const center = finite(home.lat) && finite(home.lon) ? [home.lat, home.lon] : [Number(DEFAULT_MAP_CENTER_LAT), Number(DEFAULT_MAP_CENTER_LON)];
  view.map = L.map(el, { maxZoom: 19, preferCanvas: true }).setView(center, 11);
  L.tileLayer(RASTER_TILE_URL_TEMPLATE, rasterTileOptions({ maxZoom: 19, attribution: RASTER_TILE_ATTRIBUTION })).addTo(view.map);
  view.map.on('click', (e) => onMapClick(e.latlng));
}

function markerLook(stop) {
  const selected = stop.id === view.selectedId;
  const color = IMPORT_STATE_COLORS[importStopState(stop)];
  return { radius: selected ? 9 : 6, weight: selected ? 3 : 1, color, fillColor: color, fillOpacity: 0.75 };
}

// Markers are kept per stop and only restyled or moved when their stop changed, so a
// redraw after one action costs little even with hundreds of stops.
function drawMarkers() {
  const L = globalThis.L;
  if (!view.map || !L) return;
  const seen = new Set();
  for (const stop of view.review.stops) {
    if (!hasPosition(stop)) continue;
    seen.add(stop.id);
    const look = markerLook(stop);
    const key = `${stop.resolution.lat},${stop.resolution.lon},${look.color},${look.radius}`;
    let entry = view.markers.get(stop.id);
    if (!entry) {
      const marker = L.circleMarker([stop.resolution.lat, stop.resolution.lon], look)
        .bindTooltip(escapeHtml(`${stop.clientName} — ${stop.address}`))
        .on('click', (e) => {
          L.DomEvent.stopPropagation(e);
          selectImportStop(stop.id);
        })
        .addTo(view.map);
      entry = { marker, key };
      view.markers.set(stop.id, entry);
    } else if (entry.key !== key) {
      entry.marker.setLatLng([stop.resolution.lat, stop.resolution.lon]);
      entry.marker.setStyle(look);
      entry.marker.setRadius(look.radius);
      entry.key = key;
    }
  }
  for (const [id, entry] of view.markers) {
    if (!seen.has(id)) {
      entry.marker.remove();
      view.markers.delete(id);
    }
  }
  drawPin(L);
  if (!view.fitted) {
    view.fitted = true;
    const points = view.review.stops.filter(hasPosition).map((s) => [s.resolution.lat, s.resolution.lon]);
    if (points.length) view.map.fitBounds(L.latLngBounds(points).pad(0.1));
    setTimeout(() => view.map?.invalidateSize(), 80);
  }
}

function drawPin(L) {
  const stop = stopById(view.selectedId);
  if (!stop || !hasPosition(stop)) {
    view.pin?.remove();
    view.pin = null;
    return;
  }
  const at = [stop.resolution.lat, stop.resolution.lon];
  if (view.pin && view.pin.options.stopId === stop.id) {
    view.pin.setLatLng(at);
    return;
  }
  view.pin?.remove();
  view.pin = L.marker(at, { draggable: true, stopId: stop.id, title: stop.clientName }).addTo(view.map);
  view.pin.on('dragend', () => {
    const { lat, lng } = view.pin.getLatLng();
    placeManually(stop, lat, lng, stop.resolution?.address ?? stop.address);
    renderImportReview();
  });
}

export function panImportMapTo(stop) {
  if (!view.map || !stop || !hasPosition(stop)) return;
  // Without the zoom animation: the operator's next click or drag lands where the map shows.
  view.map.setView([stop.resolution.lat, stop.resolution.lon], Math.max(view.map.getZoom(), SELECTED_ZOOM), { animate: false });
}

function onMapClick(latlng) {
  const stop = stopById(view.selectedId);
  if (!view.pinPlacing || !stop) return;
  const typed = stop.editedAddress?.trim();
  placeManually(stop, latlng.lat, latlng.lng, typed || stop.resolution?.address || stop.address);
  view.pinPlacing = false;
  renderImportReview();
}

// --- list ---

function chip(text, kind) {
  return `<span class="import-chip${kind ? ` is-${kind}` : ''}">${escapeHtml(text)}</span>`;
}

function stopEditor(stop) {
  const searching = view.searchingId === stop.id;
  const coords = hasPosition(stop)
    ? `<span class="import-coords">${stop.resolution.lat.toFixed(5)}, ${stop.resolution.lon.toFixed(5)}</span>`
    : '';
  return `<div class="import-editor" data-import-editor>
    <input type="text" data-import-edit value="${escapeHtml(editorText(stop))}" placeholder="Corrected address or lat, lon...">
    <button type="button" data-import-search${searching ? ' disabled' : ''}>${searching ? 'Searching...' : 'Search'}</button>
    <button type="button" data-import-pin>${view.pinPlacing ? 'Click map...' : 'Place pin on map'}</button>
    ${coords}
  </div>`;
}

function stopItem(stop) {
  const selected = stop.id === view.selectedId;
  const res = stop.resolution;
  const chips = [
    res ? chip(importSourceLabel(res.source), 'source') : '',
    res?.confidence === 'low' ? chip('uncertain', 'warn') : '',
    res ? '' : chip('no match', 'bad'),
  ].join('');
  const actions = stopActions(stop)
    .map(([action, label]) => `<button type="button" data-import-action="${action}">${label}</button>`)
    .join('');
  return `<div class="import-stop${selected ? ' is-selected' : ''}" data-import-stop="${escapeHtml(stop.id)}" style="border-left-color:${IMPORT_STATE_COLORS[importStopState(stop)]}">
    <div class="import-stop-name"><strong>${escapeHtml(stop.clientName)}</strong> <span class="muted">${escapeHtml(stop.routeName)}</span></div>
    <div class="import-stop-address">${escapeHtml(stop.address)}</div>
    ${res ? `<div class="import-stop-resolved">→ ${escapeHtml(res.address)}</div>` : ''}
    <div class="import-stop-chips">${chips}</div>
    <div class="import-stop-actions">${actions}</div>
    ${selected ? stopEditor(stop) : ''}
  </div>`;
}

// Each stop keeps its element between redraws: only the stops whose look changed are
// rebuilt and only the ones that changed section are moved, so one action on a review of
// hundreds of stops costs a few elements, not the whole list.
function itemSignature(stop) {
  const r = stop.resolution;
  const selected = stop.id === view.selectedId;
  return [
    importStopState(stop),
    stop.accepted,
    selected,
    selected && view.pinPlacing,
    selected && view.searchingId === stop.id,
    r?.address,
    r?.lat,
    r?.lon,
    r?.source,
    r?.confidence,
  ].join('\u0001');
}

function parseItems(stops) {
  const template = document.createElement('template');
  template.innerHTML = stops.map(stopItem).join('');
  return [...template.content.children];
}

function itemElement(stop) {
  const sig = itemSignature(stop);
  const entry = view.items.get(stop.id);
  if (entry && entry.sig === sig) return entry.el;
  const [el] = parseItems([stop]);
  entry?.el.replaceWith(el);
  view.items.set(stop.id, { el, sig });
  return el;
}

function ensureSections() {
  if (view.sections) return view.sections;
  view.sections = {};
  for (const [key, title] of IMPORT_SECTIONS) {
    const section = document.createElement('section');
    section.className = 'import-section';
    section.dataset.importSection = key;
    const head = document.createElement('h4');
    const body = document.createElement('div');
    section.append(head, body);
    $('list').append(section);
    view.sections[key] = { section, head, body, title };
  }
  // The first drawing parses every stop in one go.
  parseItems(view.review.stops).forEach((el, i) => {
    const stop = view.review.stops[i];
    view.items.set(stop.id, { el, sig: itemSignature(stop) });
  });
  return view.sections;
}

function drawList() {
  const sections = ensureSections();
  const shown = new Map(reviewSections(view.review.stops).map((s) => [s.key, s.stops]));
  for (const [key] of IMPORT_SECTIONS) {
    const { section, head, body, title } = sections[key];
    const stops = shown.get(key) ?? [];
    section.hidden = stops.length === 0;
    head.textContent = `${title} (${stops.length})`;
    let cursor = body.firstChild;
    for (const stop of stops) {
      const old = view.items.get(stop.id)?.el;
      const el = itemElement(stop);
      // A rebuilt element takes its old one's place, the cursor's included.
      if (old === cursor && old !== el) cursor = el;
      if (el === cursor) cursor = cursor.nextSibling;
      else body.insertBefore(el, cursor);
    }
    while (cursor) {
      const next = cursor.nextSibling;
      cursor.remove();
      cursor = next;
    }
  }
}

function drawSummary(counts) {
  $('summary').innerHTML = `${chip(`${counts.accepted} approved`, 'accepted')}${chip(`${counts.review} need review`, 'review')}${chip(
    `${counts.skipped} skipped`,
    'skipped',
  )}<span class="muted">${escapeHtml(GEOCODE_NOTE)}</span>`;
}

export function renderImportReview() {
  if (!view.review || !view.root) return;
  performance.mark('importReview-start');
  const counts = reviewCounts(view.review.stops);
  drawSummary(counts);
  drawList();
  const commit = $('commit');
  commit.textContent = commitButtonLabel(counts);
  commit.disabled = view.committing || counts.importable === 0;
  $('acceptAll').disabled = view.committing;
  $('hint').hidden = !view.pinPlacing;
  drawMarkers();
  performance.measure('importReview', 'importReview-start');
}

export function scrollImportStopIntoView(id) {
  const el = $('list')?.querySelector(`[data-import-stop="${CSS.escape(id)}"]`);
  el?.scrollIntoView({ block: 'center' });
}

export function selectImportStop(id) {
  view.selectedId = view.selectedId === id ? null : id;
  view.pinPlacing = false;
  renderImportReview();
  const stop = stopById(view.selectedId);
  if (!stop) return;
  requestAnimationFrame(() => scrollImportStopIntoView(stop.id));
  panImportMapTo(stop);
}

async function searchStop(stop) {
  if (view.searchingId) return;
  const text = String($('list').querySelector('[data-import-edit]')?.value ?? '').trim();
  if (!text) return;
  stop.editedAddress = text;
  const point = importResolver.parseImportLatLon(text);
  if (point) {
    placeManually(stop, point.lat, point.lon, manualCoordinatesAddress(point.lat, point.lon));
    renderImportReview();
    panImportMapTo(stop);
    return;
  }
  view.searchingId = stop.id;
  renderImportReview();
  try {
    const { resolution } = await importResolver.resolveImportAddress(text, getHomeViewbox(state.home));
    if (resolution) {
      stop.resolution = { ...resolution };
      stop.accepted = resolution.confidence === 'high';
    } else {
      setWindowStatus(`No match found for "${text}".`, 'error');
    }
  } finally {
    view.searchingId = null;
  }
  if (view.review?.stops.includes(stop)) {
    renderImportReview();
    if (stop.resolution) panImportMapTo(stop);
  }
}

function onListClick(event) {
  const target = event.target;
  const item = target.closest('[data-import-stop]');
  const stop = item ? stopById(item.dataset.importStop) : null;
  if (!stop) return;
  const action = target.closest('[data-import-action]');
  if (action) {
    if (applyStopAction(stop, action.dataset.importAction)) renderImportReview();
    return;
  }
  if (target.closest('[data-import-search]')) return void searchStop(stop);
  if (target.closest('[data-import-pin]')) {
    view.pinPlacing = !view.pinPlacing;
    return renderImportReview();
  }
  if (target.closest('[data-import-editor]')) return;
  selectImportStop(stop.id);
}

function wireWindow() {
  const list = $('list');
  list.addEventListener('click', onListClick);
  list.addEventListener('input', (event) => {
    const field = event.target.closest('[data-import-edit]');
    const stop = stopById(view.selectedId);
    if (field && stop) stop.editedAddress = field.value;
  });
  list.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || !event.target.closest('[data-import-edit]')) return;
    const stop = stopById(view.selectedId);
    if (stop) void searchStop(stop);
  });
  for (const button of view.root.querySelectorAll('[data-import-close]')) button.addEventListener('click', cancelReview);
  $('acceptAll').addEventListener('click', () => {
    if (view.committing) return;
    acceptAllFound(view.review.stops);
    renderImportReview();
  });
  $('commit').addEventListener('click', () => void runCommit());
}

// Cancel, the close mark and Escape: nothing more is written.
function cancelReview() {
  if (view.committing) return;
  const wrote = wroteAnything(view.review?.written);
  closeImportReviewModal();
  setUploadStatus(
    wrote ? 'Import closed — what the earlier attempt wrote stays; nothing more was written.' : 'Import cancelled — nothing was written.',
  );
}

async function runCommit() {
  const review = view.review;
  if (!review || view.committing) return;
  view.committing = true;
  renderImportReview();
  const report = (text, type) => {
    if (view.review === review) setWindowStatus(text, type);
    setUploadStatus(text, type);
  };
  let result;
  try {
    result = await commitImportReview(review, report);
  } catch (error) {
    result = { ok: false, text: `Import failed: ${error?.message ?? String(error)}`, type: 'error' };
  }
  view.committing = false;
  if (view.review === review && !result.ok) renderImportReview();
  report(result.text, result.type);
  try {
    await loadAllData();
  } catch (error) {
    console.warn('Reload after the import failed:', error);
  }
  if (view.review === review && result.ok) closeImportReviewModal();
}

export function closeImportReviewModal() {
  removeLeafletMap(view.map);
  view.root?.remove();
  view.releaseFocus?.();
  Object.assign(view, { review: null, selectedId: null, pinPlacing: false, committing: false, searchingId: null, root: null, map: null, pin: null, fitted: false, sections: null, releaseFocus: null });
  view.markers = new Map();
  view.items = new Map();
}

export function openImportReviewModal(review) {
  closeImportReviewModal();
  view.review = review;
  view.root = buildWindow(review);
  document.body.append(view.root);
  wireWindow();
  createMap();
  renderImportReview();
  // The window is modal: the focus goes to its title, Tab stays inside, Escape cancels,
  // and the focus goes back to the upload (which the reading took it from).
  view.releaseFocus = holdFocus(view.root.querySelector('.import-review'), {
    first: '#importReviewTitle',
    trap: true,
    onEscape: cancelReview,
    returnTo: document.getElementById('uploadRouteFile'),
  });
}
