// The open route's map: home and stop markers on their service colours, fitted with a
// margin, and the driving line through them from the routing server (straight dashed
// lines when it cannot be reached).
import {
  DEFAULT_MAP_CENTER_LAT,
  DEFAULT_MAP_CENTER_LON,
  OSRM_ROUTE_URL,
  RASTER_TILE_ATTRIBUTION,
  RASTER_TILE_URL_TEMPLATE,
} from '../shared/settings.js';
import { HOME_COLOR, ROUTE_COLOR, state } from './state.js';
import { buildMarkerBackground, escapeHtml } from './markup.js';
import { getWaypointDisplayName, hasUsableWaypointCoords } from './route-rules.js';
import { computeActiveStopNumbers } from './publish-rules.js';
import { rasterTileOptions } from './address-search.js';
import { entriesOfWaypoint } from './service-controls.js';
import { scrollRouteWaypointIntoView } from './route-open.js';
import { removeLeafletMap } from './map-remove.js';
import { waypointsById } from './state-index.js';

let map = null;
let layer = null;
let drawSeq = 0;

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

function removeMap() {
  removeLeafletMap(map);
  map = null;
  layer = null;
}

// A closed route's map goes hidden with the editor; its teardown (every layer's
// listeners taken off) waits until the frame showing the route cards is painted. A
// route opened again before then keeps the map.
function removeMapAfterFrame() {
  const held = map;
  if (!held) return;
  requestAnimationFrame(() =>
    setTimeout(() => {
      if (map === held && state.selectedRouteNumber === null) removeMap();
    }),
  );
}

function ensureMap(el, L) {
  if (map && map.getContainer() === el) return false;
  removeMap();
  const home = state.home ?? {};
  const center = finite(home.lat) && finite(home.lon) ? [home.lat, home.lon] : [Number(DEFAULT_MAP_CENTER_LAT), Number(DEFAULT_MAP_CENTER_LON)];
  map = L.map(el, { preferCanvas: true, zoomControl: true }).setView(center, 13);
  L.tileLayer(RASTER_TILE_URL_TEMPLATE, rasterTileOptions({ maxZoom: 20, attribution: RASTER_TILE_ATTRIBUTION })).addTo(map);
  layer = L.layerGroup().addTo(map);
  setTimeout(() => map?.invalidateSize(), 100);
  return true;
}

function markerIcon(L, text, background) {
  return L.divIcon({
    className: 'route-marker',
    html: `<span style="background:${escapeHtml(background)}">${escapeHtml(text)}</span>`,
    iconSize: [22, 22],
    iconAnchor: [11, 11],
  });
}

// The driving route through `points` ([lat, lon]) in order, or null; throws when the
// service cannot be reached.
export async function fetchRouteLine(points, fetchFn = globalThis.fetch) {
  const path = points.map(([lat, lon]) => `${lon},${lat}`).join(';');
  const url = `${OSRM_ROUTE_URL.replace(/\/+$/, '')}/route/v1/driving/${path}?overview=full&geometries=geojson&continue_straight=true`;
  const response = await fetchFn(url);
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
  const json = await response.json();
  return json?.routes?.[0] ?? null;
}

export function renderRouteMap() {
  const el = document.getElementById('routeMap');
  const L = globalThis.L;
  const n = state.selectedRouteNumber;
  const home = state.home ?? {};
  const hasHome = Boolean(String(home.address ?? '').trim()) && finite(home.lat) && finite(home.lon);
  const byId = waypointsById(state.waypoints);
  const numbers = computeActiveStopNumbers(state.routeDraftWaypointIds, byId);
  const listed = state.routeDraftWaypointIds
    .map((id) => byId.get(id))
    .filter((wp) => wp && (!state.hideInactive || numbers.has(wp.id)));
  if (n === null) return removeMapAfterFrame();
  if (!el || !L || (!hasHome && listed.length === 0)) return removeMap();
  if (!ensureMap(el, L)) setTimeout(() => map?.invalidateSize(), 50);
  layer.clearLayers();
  const points = [];
  if (hasHome) {
    points.push([home.lat, home.lon]);
    L.marker([home.lat, home.lon], { icon: markerIcon(L, 'H', HOME_COLOR) })
      .bindTooltip(escapeHtml(String(home.name ?? '').trim() || 'Home'))
      .addTo(layer);
  }
  const colorsOf = (id) => {
    const entries = entriesOfWaypoint(id);
    return state.services.filter((s) => entries.has(s.id)).map((s) => s.color);
  };
  for (const wp of listed) {
    if (!hasUsableWaypointCoords(wp)) continue;
    points.push([wp.lat, wp.lon]);
    L.marker([wp.lat, wp.lon], { icon: markerIcon(L, numbers.has(wp.id) ? String(numbers.get(wp.id)) : '–', buildMarkerBackground(colorsOf(wp.id))) })
      .bindTooltip(escapeHtml(getWaypointDisplayName(wp)), { direction: 'top' })
      .on('click', () => scrollRouteWaypointIntoView(wp.id))
      .addTo(layer);
  }
  if (points.length) {
    const bounds = L.latLngBounds(points);
    map.fitBounds(bounds.pad(0.15));
  }
  const line = hasHome && points.length > 1 ? [...points, points[0]] : points;
  if (line.length < 2) return;
  const seq = ++drawSeq;
  fetchRouteLine(line)
    .then((route) => {
      if (seq !== drawSeq || state.selectedRouteNumber !== n || !layer) return;
      const coords = route?.geometry?.coordinates;
      if (!coords?.length) return;
      L.polyline(coords.map(([lon, lat]) => [lat, lon]), { color: ROUTE_COLOR, weight: 5, opacity: 0.85, lineCap: 'round', lineJoin: 'round', className: 'route-line' }).addTo(layer);
    })
    .catch(() => {
      if (seq !== drawSeq || state.selectedRouteNumber !== n || !layer) return;
      L.polyline(line, { color: ROUTE_COLOR, weight: 4, opacity: 0.5, dashArray: '8 8', className: 'route-line-fallback' }).addTo(layer);
    });
}
