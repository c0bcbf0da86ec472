// Curb photos in the console: a stop's thumbnail and photo block in the route editor
// and the customer view, their buttons (fetch, upload, remove), the route's bulk fetch
// and the saves that copy the photo columns onto the published rows. A Street View
// address holds the key, so it goes into an image's address and nowhere else: logs
// and status lines name the service and the status only.
import { supabase } from '../shared/supabase.js';
import { buildStreetViewUrl, checkStreetViewCoverage, getGoogleMapsKey } from '../shared/google-streetview.js';
import {
  emptyPhotoMeta,
  fetchAndStoreWaypointPhoto,
  getMapillaryToken,
  removeWaypointPhotoObjects,
  setMapillaryToken,
  uploadManualWaypointPhoto,
} from '../shared/waypoint-photos.js';
import { TABLES, state } from './state.js';
import { hooks, registerHooks } from './hooks.js';
import { registerRouteHooks } from './route-hooks.js';
import { loadAllData } from './data.js';
import { escapeHtml } from './markup.js';
import { setStatus } from './status.js';
import { openPhotoLightbox } from './photo-lightbox.js';
import {
  PUBLISHED_PHOTO_COLUMNS,
  bulkFetchStops,
  bulkFetchSummary,
  hasCachedPhoto,
  hasPosition,
  photoSourceLine,
  pickColumns,
} from './curb-photo-rules.js';

const BULK_PAUSE_MS = 150;
const TOKEN_PROMPT =
  'Paste a free Mapillary access token (it starts with "MLY|"). Get one at mapillary.com/developers. It is saved on this device only.';

const byId = (id) => state.waypoints.find((w) => String(w.id) === String(id)) ?? null;

function liveAddress(wp) {
  if (wp?.street_view_status !== 'available' || !hasPosition(wp)) return '';
  return buildStreetViewUrl(Number(wp.lat), Number(wp.lon), { aimAtLocation: true });
}

function placeholder(text) {
  return `<span class="wp-photo-placeholder">${escapeHtml(text)}</span>`;
}

export function renderWaypointPhotoThumbHtml(wp, { compact = false, addrToggle = '', lightbox = false } = {}) {
  const live = liveAddress(wp);
  const cached = hasCachedPhoto(wp) ? String(wp.photo_url) : '';
  const full = !compact && lightbox;
  const label = String(wp.label ?? '').trim() || String(wp.address ?? '').trim() || 'Waypoint photo';
  const common = `data-wp-photo loading="lazy"${compact ? ' data-compact' : ''}${full ? ` data-lightbox data-label="${escapeHtml(label)}" title="Click to enlarge"` : ''}`;
  let inner;
  if (live) {
    inner = `<img src="${escapeHtml(live)}" alt="Street View" referrerpolicy="strict-origin-when-cross-origin"${cached ? ` data-fallback="${escapeHtml(cached)}"` : ''} ${common}>`;
  } else if (cached) {
    inner = `<img src="${escapeHtml(cached)}" alt="Waypoint photo" ${common}>`;
  } else {
    inner = placeholder(compact ? '—' : wp.photo_status === 'none' ? 'No street imagery found' : 'No photo yet');
  }
  const cls = compact ? 'wp-photo-thumb is-compact' : 'wp-photo-thumb';
  if (!compact) return `<div class="${cls}">${inner}</div>`;
  const view = addrToggle === 'route' ? 'route' : 'client';
  return `<span class="wp-photo-preview ${cls}" data-wp-photo-edit="${escapeHtml(wp.id)}" data-view="${view}" title="Click to edit address &amp; curb photo">${inner}</span>`;
}

export function renderWaypointPhotoBlock(wp) {
  const id = escapeHtml(wp.id);
  const live = liveAddress(wp);
  const cached = hasCachedPhoto(wp);
  const source = photoSourceLine(wp, { live: Boolean(live), hasKey: Boolean(getGoogleMapsKey()) });
  return `<div class="wp-photo-block" data-wp-photo-block="${id}">
${renderWaypointPhotoThumbHtml(wp, { lightbox: true })}
<div class="wp-photo-actions"><button type="button" data-wp-photo-action="fetch">${live || cached ? 'Refresh' : 'Fetch curb photo'}</button><button type="button" data-wp-photo-action="upload">Upload</button>${
    cached ? '<button type="button" data-wp-photo-action="remove">Remove</button>' : ''
  }<input type="file" accept="image/jpeg,image/png,image/webp" hidden data-wp-photo-file></div>
<p class="wp-photo-source muted">${escapeHtml(source)}</p>
<p class="status-line" data-wp-photo-status="${id}"></p></div>`;
}

export function setPhotoStatusMsg(waypointId, text, type) {
  setStatus(document.querySelector(`[data-wp-photo-status="${CSS.escape(String(waypointId))}"]`), text, type);
}

// Columns onto the stop's row and its published copies, without a reload.
async function writePhotoColumns(waypointId, meta) {
  const { error } = await supabase.from(TABLES.waypoints).update(meta).eq('id', waypointId);
  if (error) throw new Error(error.message || 'waypoint update failed');
  const published = pickColumns(meta, PUBLISHED_PHOTO_COLUMNS);
  if (!Object.keys(published).length) return;
  // No new publish: the route line and tile box stay valid, pictures do not route.
  const copy = await supabase.from(TABLES.publishedWaypoints).update(published).eq('waypoint_id', waypointId);
  if (copy.error) throw new Error(copy.error.message || 'published stop update failed');
}

export async function saveWaypointPhotoMeta(waypointId, meta) {
  await writePhotoColumns(waypointId, meta);
  await loadAllData();
}

// Once the new columns are saved, the objects they no longer name are deleted, so a
// picture the office replaced is not left public at its old address.
async function dropOlderObjects(waypointId, keep) {
  try {
    await removeWaypointPhotoObjects(supabase, waypointId, { keep });
  } catch (error) {
    console.warn(`Older curb photo not removed: ${error.message}`);
  }
}

function splitStored(meta) {
  const { storedPath = '', ...columns } = meta;
  return { columns, storedPath };
}

function redraw() {
  if (state.activeTab === 'clients') hooks.renderClientList();
  else hooks.renderRouteEditor();
}

// The key and token in effect, asking for a token when neither is set.
function imageryCredentials() {
  const key = getGoogleMapsKey();
  let token = getMapillaryToken();
  if (!key && !token) {
    const typed = prompt(TOKEN_PROMPT, '');
    if (typed && typed.trim()) {
      setMapillaryToken(typed);
      token = getMapillaryToken();
    }
  }
  return { key, token };
}

// Coverage and a Mapillary photo for one stop. Answers { columns, storedPath,
// streetView, mapillary, failure }; a coverage failure leaves its columns out.
async function fetchImagery(wp, { key, token }) {
  const lat = Number(wp.lat);
  const lon = Number(wp.lon);
  const out = { columns: {}, storedPath: '', streetView: false, mapillary: false, failure: null };
  if (key) {
    const coverage = await checkStreetViewCoverage(lat, lon, { key });
    if (coverage) {
      Object.assign(out.columns, {
        street_view_status: coverage.status,
        street_view_pano_id: coverage.panoId || '',
        street_view_checked_at: new Date().toISOString(),
      });
      out.streetView = coverage.status === 'available';
    }
  }
  if (token) {
    try {
      const { columns, storedPath } = splitStored(await fetchAndStoreWaypointPhoto(supabase, { waypointId: wp.id, lat, lon, token }));
      out.mapillary = columns.photo_status === 'found';
      // A search that finds nothing says nothing about the picture the stop already
      // has (the office's own upload, or an earlier find): it stays, and its object too.
      if (out.mapillary || !hasCachedPhoto(wp)) {
        Object.assign(out.columns, columns);
        out.storedPath = storedPath;
      }
    } catch (error) {
      console.warn(`Mapillary fetch failed: ${error.message}`);
      out.failure = error;
    }
  }
  return out;
}

export async function handleFetchWaypointPhoto(waypointId) {
  const wp = byId(waypointId);
  if (!wp || !hasPosition(wp)) return setPhotoStatusMsg(waypointId, 'Set an address/location first.', 'error');
  const credentials = imageryCredentials();
  if (!credentials.key && !credentials.token) return setPhotoStatusMsg(waypointId, 'Add a Mapillary token or Google key first.', 'error');
  setPhotoStatusMsg(waypointId, 'Fetching…');
  const found = await fetchImagery(wp, credentials);
  if (found.failure && !credentials.key) return setPhotoStatusMsg(waypointId, `Fetch failed: ${found.failure.message}`, 'error');
  if (!Object.keys(found.columns).length) return setPhotoStatusMsg(waypointId, 'Nothing fetched.', 'error');
  try {
    await saveWaypointPhotoMeta(waypointId, found.columns);
  } catch (error) {
    redraw();
    return setPhotoStatusMsg(waypointId, `Save failed: ${error.message}`, 'error');
  }
  if ('photo_url' in found.columns) await dropOlderObjects(waypointId, found.storedPath);
  redraw();
  const parts = [found.streetView && 'Street View available (live)', found.mapillary && 'Mapillary cached (offline)'].filter(Boolean);
  if (parts.length) setPhotoStatusMsg(waypointId, parts.join(' · '), 'success');
  else setPhotoStatusMsg(waypointId, 'No imagery found here — try Upload instead.', 'error');
}

export async function handleUploadWaypointPhoto(waypointId, file) {
  setPhotoStatusMsg(waypointId, 'Uploading…');
  try {
    const { columns, storedPath } = splitStored(await uploadManualWaypointPhoto(supabase, { waypointId, file }));
    await saveWaypointPhotoMeta(waypointId, columns);
    await dropOlderObjects(waypointId, storedPath);
  } catch (error) {
    redraw();
    return setPhotoStatusMsg(waypointId, `Upload failed: ${error.message}`, 'error');
  }
  redraw();
  setPhotoStatusMsg(waypointId, 'Photo uploaded.', 'success');
}

// The objects go first: should that fail, the columns still name a picture that is
// still there, and the office can try again.
export async function handleRemoveWaypointPhoto(waypointId) {
  setPhotoStatusMsg(waypointId, 'Removing…');
  try {
    await removeWaypointPhotoObjects(supabase, waypointId);
    await saveWaypointPhotoMeta(waypointId, emptyPhotoMeta('pending'));
  } catch (error) {
    redraw();
    return setPhotoStatusMsg(waypointId, `Remove failed: ${error.message}`, 'error');
  }
  redraw();
  setPhotoStatusMsg(waypointId, 'Photo removed.', 'success');
}

function bulkStatus(text) {
  const line = document.getElementById('fetchRoutePhotosStatus');
  if (line) line.textContent = text;
}

function bulkButton() {
  return document.querySelector('#routeCurbPhotoActions [data-curb="fetch"]');
}

let bulkRunning = false;

export async function fetchPhotosForCurrentRoute() {
  if (bulkRunning || state.selectedRouteNumber === null || state.selectedRouteNumber === undefined) return;
  const credentials = imageryCredentials();
  if (!credentials.key && !credentials.token) return bulkStatus('Add a Mapillary token or Google key first.');
  const stops = bulkFetchStops(state.routeDraftWaypointIds, state.waypoints);
  if (!stops.length) return bulkStatus('All stops already have imagery.');
  bulkRunning = true;
  const button = bulkButton();
  if (button) button.disabled = true;
  const counts = { streetView: 0, mapillary: 0, without: 0 };
  try {
    for (const [i, wp] of stops.entries()) {
      bulkStatus(`Fetching ${i + 1}/${stops.length}…`);
      // A stop with a cached photo only lacks its coverage: its picture (perhaps the
      // office's own upload) is not replaced by a search.
      const found = await fetchImagery(wp, hasCachedPhoto(wp) ? { key: credentials.key, token: '' } : credentials);
      if (found.streetView) counts.streetView += 1;
      if (found.mapillary) counts.mapillary += 1;
      if (!found.streetView && !found.mapillary) counts.without += 1;
      if (Object.keys(found.columns).length) {
        try {
          await writePhotoColumns(wp.id, found.columns);
          if ('photo_url' in found.columns) await dropOlderObjects(wp.id, found.storedPath);
        } catch (error) {
          console.warn(`Curb photo save failed for a stop: ${error.message}`);
        }
      }
      await new Promise((resolve) => setTimeout(resolve, BULK_PAUSE_MS));
    }
    await loadAllData().catch((error) => console.warn(`Reload failed: ${error.message}`));
    redraw();
    bulkStatus(bulkFetchSummary(counts));
  } finally {
    bulkRunning = false;
    const again = bulkButton();
    if (again) again.disabled = false;
  }
}

function onPhotoError(event) {
  const img = event.target;
  if (!(img instanceof HTMLImageElement) || !img.hasAttribute('data-wp-photo')) return;
  const fallback = img.dataset.fallback;
  if (fallback) {
    delete img.dataset.fallback;
    img.alt = 'Waypoint photo';
    img.src = fallback;
    return;
  }
  img.insertAdjacentHTML('afterend', placeholder(img.hasAttribute('data-compact') ? '—' : 'Street View unavailable'));
  img.remove();
}

function onPhotoClick(event) {
  const target = event.target instanceof Element ? event.target : null;
  if (!target) return;
  const block = target.closest('[data-wp-photo-block]');
  const action = target.closest('[data-wp-photo-action]')?.dataset.wpPhotoAction;
  if (block && action) {
    event.stopPropagation();
    const id = block.dataset.wpPhotoBlock;
    if (action === 'fetch') void handleFetchWaypointPhoto(id);
    else if (action === 'remove') void handleRemoveWaypointPhoto(id);
    else if (action === 'upload') block.querySelector('[data-wp-photo-file]')?.click();
    return;
  }
  const zoomable = target.closest('img[data-wp-photo][data-lightbox]');
  if (zoomable) {
    event.stopPropagation();
    return openPhotoLightbox(zoomable.currentSrc || zoomable.src, zoomable.dataset.label);
  }
  const edit = target.closest('[data-wp-photo-edit]');
  if (edit) {
    event.stopPropagation();
    const id = edit.dataset.wpPhotoEdit;
    if (edit.dataset.view === 'route') {
      const wp = byId(id);
      if (!wp) return;
      state.routeAddrEditorOpenWpId = state.routeAddrEditorOpenWpId === wp.id ? null : wp.id;
      hooks.renderRouteEditor();
    } else {
      state.clientAddrEditorOpenWpId = String(state.clientAddrEditorOpenWpId) === String(id) ? null : id;
      hooks.renderClientList();
    }
  }
}

function onFileChange(event) {
  const input = event.target;
  if (!(input instanceof HTMLInputElement) || !input.matches('[data-wp-photo-file]')) return;
  const block = input.closest('[data-wp-photo-block]');
  const file = input.files?.[0];
  if (block && file) void handleUploadWaypointPhoto(block.dataset.wpPhotoBlock, file);
  input.value = '';
}

// Listens in the capture phase: the stop editors stop their clicks from bubbling out,
// and an image's failure does not bubble at all. Installing twice is harmless.
export function attachWaypointPhotoHandlers(container = document) {
  if (container.__qvWaypointPhotoHandlers) return;
  container.__qvWaypointPhotoHandlers = true;
  container.addEventListener('error', onPhotoError, true);
  container.addEventListener('click', onPhotoClick, true);
  container.addEventListener('change', onFileChange, true);
}

export { openPhotoLightbox };

attachWaypointPhotoHandlers(document);

registerRouteHooks({
  fetchCurbPhotos: () => void fetchPhotosForCurrentRoute(),
  curbPhotoThumbHtml: (wp) => renderWaypointPhotoThumbHtml(wp, { compact: true, addrToggle: 'route' }),
  curbPhotoBlockHtml: (wp) => renderWaypointPhotoBlock(wp),
});
registerHooks({
  clientCurbPhotoThumbHtml: (wp) => renderWaypointPhotoThumbHtml(wp, { compact: true, addrToggle: 'client' }),
  clientCurbPhotoBlockHtml: (wp) => renderWaypointPhotoBlock(wp),
});
