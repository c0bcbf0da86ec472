// Route sync for offline use: one sequence, run by the driver app and the admin console
// alike, that puts a route's precomputed road route, stops, map tiles, curb photos and
// (in the desktop shell) road graph on this device, and the readiness status built from
// what the device holds. The outside world comes in through `env` ({ fetch, caches,
// shell }), defaulting to the page's globals, so every rule runs in node as well.
import { OSRM_ROUTE_URL, VECTOR_TILE_BASE_URL } from './settings.js';
import { isTransportError } from './team-auth.js';
import { readAllPages } from './row-pages.js';
import { noteTileCacheChanged } from '../apps/quorvanel/webapp/tile-cache-index.js';
import {
  TILE_CACHE_NAME,
  TILE_SYNC_ZOOMS,
  boxTileRanges,
  getTileCacheStatus as countCachedTiles,
  tilesReady,
} from '../apps/quorvanel/webapp/offline-store.js';

export const POLYLINE_BBOX_BUFFER_DEG = 0.03;
export const ROUTING_GRAPH_BUFFER_DEG = 0.08;
export const OSRM_TIMEOUT_MS = 60000;
export const OSRM_RETRY_ATTEMPTS = 2;
export const TILE_FETCH_TIMEOUT_MS = 10000;
export const TILE_FETCH_BATCH = 6;
const FAILURE_LOG_CAP = 20;
const PARTIAL_SHARE = 0.1;

export const SYNC_CONSTANTS = Object.freeze({ TILE_SYNC_ZOOMS, TILE_CACHE_NAME, ROUTING_GRAPH_BUFFER_DEG });
export { TILE_CACHE_NAME, TILE_SYNC_ZOOMS };

const ROUTE_COLUMNS = ['name', 'notes', 'polyline_coords', 'tile_bbox', 'osrm_response', 'weekdays'];
const OPTIONAL_ROUTE_COLUMNS = ['notes', 'weekdays'];

function runtime(env = {}) {
  return {
    fetch: env.fetch ?? globalThis.fetch?.bind(globalThis),
    caches: 'caches' in env ? env.caches : globalThis.caches,
    shell: 'shell' in env ? env.shell : (globalThis.__QV_SHELL__ ?? null),
    osrmBase: env.osrmBase ?? OSRM_ROUTE_URL,
    tileBase: env.tileBase ?? VECTOR_TILE_BASE_URL,
    osrmTimeoutMs: env.osrmTimeoutMs ?? OSRM_TIMEOUT_MS,
    tileTimeoutMs: env.tileTimeoutMs ?? TILE_FETCH_TIMEOUT_MS,
  };
}

const trimBase = (base) => String(base).replace(/\/+$/, '');

// --- Rules -----------------------------------------------------------------------

// A coordinate as the routing server's path takes it: plain decimal, never an exponent,
// never NaN or Infinity.
export function formatCoordinate(value) {
  const n = Number(value);
  if (!Number.isFinite(n)) return null;
  return n.toFixed(7).replace(/\.?0+$/, '') || '0';
}

// The points of the loop through the published stops: every row in order, then home
// (the first row marked home, else the first row) again. Rows without a usable position
// are left out.
export function precomputePoints(rows) {
  const usable = (rows ?? []).filter((row) => formatCoordinate(row?.lat) !== null && formatCoordinate(row?.lon) !== null);
  if (usable.length === 0) return [];
  const home = usable.find((row) => row.is_home) ?? usable[0];
  return [...usable, home].map((row) => [formatCoordinate(row.lon), formatCoordinate(row.lat)]);
}

export function osrmRoutePath(points) {
  return `/route/v1/driving/${points.map(([lon, lat]) => `${lon},${lat}`).join(';')}`;
}

const OSRM_QUERY = 'overview=full&geometries=geojson&steps=true&continue_straight=true';

// Whether a failed precompute attempt is worth a second one: a time-out or abort, a
// status error, or any transport failure (each engine words a dropped connection its own
// way). A reply that is not JSON is final.
export function shouldRetryPrecompute(error) {
  if (!error) return false;
  if (error.name === 'TimeoutError' || error.name === 'AbortError') return true;
  if (error.isStatusError) return true;
  if (error instanceof SyntaxError) return false;
  return isTransportError(error);
}

// The tile box of a route line: its extent widened on every side, or null without
// coordinates.
export function routeTileBox(coordinates, buffer = POLYLINE_BBOX_BUFFER_DEG) {
  const points = (coordinates ?? []).filter((p) => Array.isArray(p) && Number.isFinite(p[0]) && Number.isFinite(p[1]));
  if (points.length === 0) return null;
  const lons = points.map((p) => p[0]);
  const lats = points.map((p) => p[1]);
  return {
    west: Math.min(...lons) - buffer,
    south: Math.min(...lats) - buffer,
    east: Math.max(...lons) + buffer,
    north: Math.max(...lats) + buffer,
  };
}

// The seven files besides the tiles that the map needs: style, TileJSON, sprites, glyphs.
export function mapSupportUrls(tileBase = VECTOR_TILE_BASE_URL) {
  const base = trimBase(tileBase);
  const fonts = `${base}/fonts/${encodeURIComponent('Noto Sans Regular')}`;
  return [
    `${base}/styles/bright`,
    `${base}/planet`,
    `${base}/sprites/ofm_f384/ofm.json`,
    `${base}/sprites/ofm_f384/ofm.png`,
    `${base}/sprites/ofm_f384/ofm@2x.json`,
    `${base}/sprites/ofm_f384/ofm@2x.png`,
    `${fonts}/0-255.pbf`,
    `${fonts}/256-511.pbf`,
  ];
}

export function buildTileUrlList(bbox, tileUrlTemplate, tileBase = VECTOR_TILE_BASE_URL) {
  const urls = [];
  for (const { z, x0, x1, y0, y1 } of boxTileRanges(bbox, TILE_SYNC_ZOOMS)) {
    for (let x = x0; x <= x1; x += 1) {
      for (let y = y0; y <= y1; y += 1) {
        urls.push(tileUrlTemplate.replace('{z}', z).replace('{x}', x).replace('{y}', y));
      }
    }
  }
  return urls.concat(mapSupportUrls(tileBase));
}

// A reply worth keeping: a success status other than 204 with a body that is not
// declared empty.
export function isStorableReply(response) {
  return Boolean(response?.ok) && response.status !== 204 && response.headers?.get?.('content-length') !== '0';
}

// More than a tenth of the list failed: the sync asks for another run.
export function isPartialTileResult(result) {
  return result?.total > 0 && result.failed / result.total > PARTIAL_SHARE;
}

// The readiness items of a route from what the device holds.
export function buildSyncStatusItems({ offline, tileStatus, inShell, hasGraph }) {
  const { cached, total } = tileStatus;
  const items = [
    { key: 'waypoints', label: 'Waypoints', ok: Boolean(offline?.hasWaypoints) },
    { key: 'directions', label: 'Directions', ok: Boolean(offline?.hasOsrm) },
    { key: 'meta', label: 'Route meta', ok: Boolean(offline?.hasMeta) },
    { key: 'tiles', label: 'Map tiles', ok: tilesReady(cached, total), detail: total > 0 ? `${cached}/${total}` : '—' },
    inShell
      ? { key: 'reroute', label: 'Reroute directions', ok: Boolean(hasGraph), optional: true, ...(hasGraph ? {} : { detail: 'Optional — online fallback' }) }
      : { key: 'reroute', label: 'Reroute directions', ok: true, detail: 'Desktop only' },
  ];
  const missing = items.filter((item) => !item.optional && !item.ok).map((item) => item.label);
  return { items, allReady: missing.length === 0, missing };
}

// --- Requests --------------------------------------------------------------------

function timeoutError(message) {
  const error = new Error(message);
  error.name = 'TimeoutError';
  return error;
}

// fetch with its own time-out; the time-out aborts the request.
async function fetchWithin(fetchFn, url, ms, message) {
  const controller = new AbortController();
  let timer;
  const expiry = new Promise((_, reject) => {
    timer = setTimeout(() => {
      controller.abort();
      reject(timeoutError(message ?? `Timed out after ${ms} ms`));
    }, ms);
  });
  try {
    return await Promise.race([fetchFn(url, { signal: controller.signal }), expiry]);
  } finally {
    clearTimeout(timer);
  }
}

// Every published row of the route, past the server's row cap: a long route's line and
// offline copy must hold all of its stops.
export async function fetchPublishedWaypoints(supabase, routeNumber) {
  const { data, error } = await readAllPages(supabase, 'map_published_waypoints',
    (q) => q.order('sort_order', { ascending: true }).order('id', { ascending: true }), '*',
    { filter: (q) => q.eq('route_number', routeNumber) });
  if (error) throw error instanceof Error ? error : Object.assign(new Error(error.message ?? String(error)), error);
  return data ?? [];
}

// The one write of a precomputed route to its row, through the page's team-scoped client.
export async function writePrecomputedRoute(supabase, routeNumber, columns) {
  const { error } = await supabase.from('map_routes').update(columns).eq('route_number', routeNumber);
  return error ? { ok: false, reason: `DB write failed: ${error.message ?? error}` } : { ok: true };
}

async function requestOsrm(url, onProgress, rt) {
  let lastError = null;
  for (let attempt = 1; attempt <= OSRM_RETRY_ATTEMPTS; attempt += 1) {
    if (attempt > 1) onProgress?.(`OSRM slow, retrying (attempt ${attempt})…`);
    try {
      const response = await fetchWithin(rt.fetch, url, rt.osrmTimeoutMs, 'OSRM timed out after 60s');
      if (!response.ok) {
        const error = new Error(`HTTP ${response.status}`);
        error.isStatusError = true;
        throw error;
      }
      return { json: await response.json() };
    } catch (error) {
      lastError = error;
      if (!shouldRetryPrecompute(error)) break;
    }
  }
  return { error: lastError };
}

export async function precomputeRoutePolyline(supabase, routeNumber, { onProgress, env } = {}) {
  const rt = runtime(env);
  const rows = await fetchPublishedWaypoints(supabase, routeNumber);
  const points = precomputePoints(rows);
  if (rows.length < 2 || points.length < 3) return { ok: false, reason: 'No waypoints published' };
  const url = `${trimBase(rt.osrmBase)}${osrmRoutePath(points)}?${OSRM_QUERY}`;
  const { json, error } = await requestOsrm(url, onProgress, rt);
  if (error) {
    if (error.name === 'TimeoutError' || error.name === 'AbortError') {
      let host = rt.osrmBase;
      try {
        host = new URL(rt.osrmBase).hostname;
      } catch {
        // an unreadable setting is named as it stands
      }
      return { ok: false, reason: `OSRM timed out after 60s (${host} is overloaded; try again in a moment)` };
    }
    return { ok: false, reason: `OSRM unreachable: ${error.message ?? error}` };
  }
  const route = json?.code === 'Ok' ? json.routes?.[0] : null;
  if (!route) return { ok: false, reason: 'OSRM returned no route' };
  const box = routeTileBox(route.geometry?.coordinates);
  if (!box) return { ok: false, reason: 'Empty route geometry' };
  return writePrecomputedRoute(supabase, routeNumber, {
    polyline_coords: route.geometry,
    tile_bbox: box,
    osrm_response: route,
  });
}

// The route's row, with the newer optional columns left out when the database lacks them;
// null when it cannot be read.
async function readRouteRow(supabase, routeNumber) {
  let columns = ROUTE_COLUMNS;
  for (;;) {
    try {
      const { data, error } = await supabase.from('map_routes').select(columns.join(',')).eq('route_number', routeNumber).limit(1);
      if (!error) return (Array.isArray(data) ? data[0] : data) ?? null;
      const message = String(error.message ?? '').toLowerCase();
      const missing = OPTIONAL_ROUTE_COLUMNS.find((c) => columns.includes(c) && message.includes(c));
      if (!missing) return null;
      columns = columns.filter((c) => c !== missing);
    } catch {
      return null;
    }
  }
}

async function tileTemplate(rt) {
  const response = await fetchWithin(rt.fetch, `${trimBase(rt.tileBase)}/planet`, rt.tileTimeoutMs);
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
  const doc = await response.json();
  const template = Array.isArray(doc?.tiles) ? doc.tiles[0] : null;
  if (typeof template !== 'string' || template === '') throw new Error('TileJSON without tiles');
  return template;
}

// The tile URL template of the vector tile service, or null when it cannot be read.
export async function resolveTileTemplate(env) {
  try {
    return await tileTemplate(runtime(env));
  } catch {
    return null;
  }
}

// Downloads the URLs missing from `cache`, `TILE_FETCH_BATCH` at a time; `record` gets
// each failure. Answers { done, failed }.
async function fillCache(cache, urls, rt, { onBatch, record }) {
  let done = 0;
  let failed = 0;
  let stored = false;
  for (let i = 0; i < urls.length; i += TILE_FETCH_BATCH) {
    await Promise.all(
      urls.slice(i, i + TILE_FETCH_BATCH).map(async (url) => {
        try {
          if (await cache.match(url)) {
            done += 1;
            return;
          }
          const response = await fetchWithin(rt.fetch, url, rt.tileTimeoutMs);
          if (isStorableReply(response)) {
            await cache.put(url, response);
            stored = true;
            done += 1;
          } else {
            failed += 1;
            record?.({ url, status: response.status, contentLength: response.headers?.get?.('content-length') ?? null });
          }
        } catch (error) {
          failed += 1;
          record?.({ url, error: error?.name ?? 'Error', message: String(error?.message ?? error) });
        }
      }),
    );
    if (stored) await noteTileCacheChanged(cache);
    stored = false;
    onBatch?.(done, failed);
  }
  return { done, failed };
}

export async function cacheTiles(bbox, { onProgress, env } = {}) {
  const rt = runtime(env);
  if (!rt.caches) return { done: 0, failed: 0, total: 0, failures: [], ok: false, reason: 'Cache API unavailable' };
  let template;
  try {
    template = await tileTemplate(rt);
  } catch {
    return { done: 0, failed: 0, total: 0, failures: [], ok: false, reason: 'Tile server unreachable' };
  }
  const urls = buildTileUrlList(bbox, template, rt.tileBase);
  const cache = await rt.caches.open(TILE_CACHE_NAME);
  const failures = [];
  const { done, failed } = await fillCache(cache, urls, rt, {
    onBatch: (d, f) => onProgress?.(d + f, urls.length, `Caching tiles ${d + f}/${urls.length}`),
    record: (failure) => failures.length < FAILURE_LOG_CAP && failures.push(failure),
  });
  return { done, failed, total: urls.length, failures, ok: true };
}

export function waypointPhotoUrls(waypoints) {
  const urls = (waypoints ?? [])
    .filter((w) => (w?.photo_status === 'found' || w?.photo_status === 'manual') && w.photo_url)
    .map((w) => w.photo_url);
  return [...new Set(urls)];
}

export async function cacheWaypointPhotos(waypoints, { onProgress, env } = {}) {
  const rt = runtime(env);
  if (!rt.caches || !Array.isArray(waypoints)) return { done: 0, total: 0 };
  const urls = waypointPhotoUrls(waypoints);
  if (urls.length === 0) return { done: 0, total: 0 };
  const cache = await rt.caches.open(TILE_CACHE_NAME);
  const { done } = await fillCache(cache, urls, rt, {
    onBatch: (d) => onProgress?.(d, urls.length, `Caching photos ${d}/${urls.length}`),
  });
  return { done, total: urls.length };
}

export function getTileCacheStatus(bbox, zoomLevels = TILE_SYNC_ZOOMS, env) {
  return countCachedTiles(bbox, zoomLevels, runtime(env).caches ?? undefined);
}

export function graphBox(bbox, buffer = ROUTING_GRAPH_BUFFER_DEG) {
  return {
    south: Number(bbox.south) - buffer,
    west: Number(bbox.west) - buffer,
    north: Number(bbox.north) + buffer,
    east: Number(bbox.east) + buffer,
  };
}

export async function buildReroutingGraphInShell(routeNumber, bbox, env) {
  const { shell } = runtime(env);
  if (!shell) return { ok: true, reason: 'Skipped outside the desktop shell' };
  if (!bbox) return { ok: false, reason: 'No bbox' };
  try {
    await shell.core.call('build_routing_graph', { routeNumber, ...graphBox(bbox) });
    return { ok: true };
  } catch (error) {
    const text = typeof error === 'string' ? error : (error?.message ?? String(error));
    return { ok: false, reason: `Reroute graph build failed: ${text}` };
  }
}

// The record the device keeps of a route; the driver app's own route load writes the same
// shape, so a sync from either page leaves the stop days, notes and names in place.
function routeMeta(row, previous) {
  return {
    name: row.name ?? null,
    notes: typeof row.notes === 'string' ? row.notes : (previous?.notes ?? ''),
    polyline_coords: row.polyline_coords ?? null,
    tile_bbox: row.tile_bbox ?? null,
    weekdays: Array.isArray(row.weekdays) ? row.weekdays : (previous?.weekdays ?? []),
    driverName: previous?.driverName ?? '',
    truckName: previous?.truckName ?? '',
  };
}

const hasPrecompute = (row) => Boolean(row?.osrm_response && row?.polyline_coords && row?.tile_bbox);

export async function syncRouteOffline({ routeNumber, supabase, deps = {}, onProgress, env } = {}) {
  if (typeof deps.saveRouteOffline !== 'function') throw new Error('syncRouteOffline: deps.saveRouteOffline is required');
  const rt = runtime(env);
  const progress = (label) => onProgress?.(label);

  progress('Computing route…');
  let row = await readRouteRow(supabase, routeNumber);
  if (!hasPrecompute(row)) {
    const pre = await precomputeRoutePolyline(supabase, routeNumber, { onProgress: progress, env });
    if (!pre.ok) return { ok: false, reason: pre.reason };
    if (deps.refreshRouteMeta) await deps.refreshRouteMeta();
    row = await readRouteRow(supabase, routeNumber);
    if (!row?.osrm_response || !row?.tile_bbox) return { ok: false, reason: 'Route data still missing after precompute' };
  }

  progress('Fetching waypoints…');
  let waypoints;
  try {
    waypoints = await fetchPublishedWaypoints(supabase, routeNumber);
  } catch (error) {
    return { ok: false, reason: `Waypoint fetch failed: ${error?.message ?? error}` };
  }

  progress('Saving to device…');
  try {
    const previous = deps.loadRouteOffline ? (await deps.loadRouteOffline(routeNumber).catch(() => null))?.meta : null;
    await deps.saveRouteOffline(routeNumber, { waypoints, meta: routeMeta(row, previous), osrmResponse: row.osrm_response });
  } catch (error) {
    return { ok: false, reason: `IndexedDB save failed: ${error?.message ?? error}` };
  }

  progress('Resolving tile server…');
  const tileResult = await cacheTiles(row.tile_bbox, { onProgress: (n, total, label) => progress(label), env });
  try {
    await cacheWaypointPhotos(waypoints, { onProgress: (n, total, label) => progress(label), env });
  } catch {
    // curb photos are a convenience; the route drives without them
  }

  let rerouteResult;
  if (rt.shell) {
    progress('Building reroute directions…');
    rerouteResult = await buildReroutingGraphInShell(routeNumber, row.tile_bbox, env);
  }

  // A tile step that could not start leaves the device without a map: that is a failure,
  // not "Synced", whatever the later steps did.
  if (!tileResult.ok) {
    progress('Sync failed');
    return { ok: false, reason: tileResult.reason, tileResult, rerouteResult };
  }
  if (isPartialTileResult(tileResult)) {
    progress('Synced (partial)');
    const { done, total, failed } = tileResult;
    return {
      ok: false,
      partial: true,
      tileResult,
      rerouteResult,
      reason: `Only cached ${done}/${total} tiles (${failed} failed). Connection unstable; tap Sync now again to top up.`,
    };
  }
  progress('Synced');
  return { ok: true, tileResult, rerouteResult };
}

export async function getRouteSyncStatus({ routeNumber, deps = {}, env } = {}) {
  if (typeof deps.getOfflineStatus !== 'function') throw new Error('getRouteSyncStatus: deps.getOfflineStatus required');
  const rt = runtime(env);
  const offline = await deps.getOfflineStatus(routeNumber);
  const bbox = deps.getTileBboxFromOffline ? await deps.getTileBboxFromOffline(routeNumber) : null;
  const tileStatus = bbox ? await getTileCacheStatus(bbox, TILE_SYNC_ZOOMS, env) : { cached: 0, total: 0 };
  let hasGraph = false;
  if (rt.shell) {
    try {
      hasGraph = Boolean(await rt.shell.core.call('has_routing_graph', { routeNumber }));
    } catch {
      hasGraph = false;
    }
  }
  const built = buildSyncStatusItems({ offline, tileStatus, inShell: Boolean(rt.shell), hasGraph });
  return { ...built, syncedAt: offline?.syncedAt ?? null, tileStatus };
}
