// The driver map: creation on the vendor map library, the route and arrival layers, the
// position marker, the camera (follow view, first framing, bearing smoothing, AUTO and
// MANUAL) and the gestures.
import { VECTOR_TILE_BASE_URL, RELIEF_TILE_URL_TEMPLATE } from '../../../shared/settings.js';
import { state } from './state.js';
import { hooks } from './hooks.js';
import {
  AUTO_ZOOM_LEVEL,
  followPadding,
  smoothedBearing,
  labelAdjustments,
  darkOverrides,
  applyStyleChanges,
} from './map-rules.js';
import { ROUTE_COLOR } from './stop-records.js';
import { loadRouteOffline } from './offline-store.js';

export const STYLE_URL = 'vendor/map-style-bright.json';
export const ROUTE_LINE_WIDTH_DASHED = 6;
export const ROUTE_LINE_WIDTH_SOLID = 9;
export const ROUTE_LINE_DASH_PX = [3.75, 3.75];
const RESIZE_SETTLE_MS = 120;

const ROUTE_SOURCES = ['route-remainder', 'offline-remainder', 'route-current', 'offline-current'];
const GESTURES = ['dragPan', 'scrollZoom', 'doubleClickZoom', 'touchZoomRotate', 'keyboard', 'dragRotate', 'touchPitch'];
const MANUAL_GESTURES = ['dragPan', 'scrollZoom', 'doubleClickZoom', 'touchZoomRotate', 'keyboard'];

const emptyLine = () => ({
  type: 'Feature',
  properties: {},
  geometry: { type: 'LineString', coordinates: [] },
});
const emptyCollection = () => ({ type: 'FeatureCollection', features: [] });

// The style with the service addresses of this installation.
export function styleForSettings(style, settings = {}) {
  const base = String(settings.tileBase ?? VECTOR_TILE_BASE_URL).replace(/\/+$/, '');
  const relief = settings.reliefTemplate ?? RELIEF_TILE_URL_TEMPLATE;
  const out = { ...style, sources: { ...style.sources } };
  for (const [name, source] of Object.entries(out.sources)) {
    if (source.type === 'vector') out.sources[name] = { ...source, url: `${base}/planet` };
    if (source.type === 'raster') out.sources[name] = { ...source, tiles: [relief] };
  }
  out.sprite = `${base}/sprites/ofm_f384/ofm`;
  out.glyphs = `${base}/fonts/{fontstack}/{range}.pbf`;
  return out;
}

function adjustStyle(map) {
  const layers = map.getStyle()?.layers ?? [];
  const setters = {
    layout: (id, p, v) => map.setLayoutProperty(id, p, v),
    paint: (id, p, v) => map.setPaintProperty(id, p, v),
  };
  applyStyleChanges(labelAdjustments(layers), setters);
  if (document.documentElement.getAttribute('data-theme') === 'dark') {
    applyStyleChanges(darkOverrides(layers), setters);
  }
}

function addRouteLayers(map) {
  for (const id of ROUTE_SOURCES) map.addSource(id, { type: 'geojson', data: emptyLine() });
  map.addSource('arrival-radius', { type: 'geojson', data: emptyCollection() });
  const line = (id, width, opacity, dashed) => {
    const paint = { 'line-color': ROUTE_COLOR, 'line-width': width, 'line-opacity': opacity };
    if (dashed) paint['line-dasharray'] = ROUTE_LINE_DASH_PX;
    map.addLayer({ id, type: 'line', source: id, layout: { 'line-cap': 'round', 'line-join': 'round' }, paint });
  };
  line('route-remainder', ROUTE_LINE_WIDTH_DASHED, 0.28, true);
  line('offline-remainder', ROUTE_LINE_WIDTH_DASHED, 0.28, true);
  line('route-current', ROUTE_LINE_WIDTH_SOLID, 1, false);
  line('offline-current', ROUTE_LINE_WIDTH_SOLID, 1, false);
  map.addLayer({
    id: 'arrival-radius-fill',
    type: 'fill',
    source: 'arrival-radius',
    paint: { 'fill-color': '#00ff88', 'fill-opacity': 0.1 },
  });
  map.addLayer({
    id: 'arrival-radius-outline',
    type: 'line',
    source: 'arrival-radius',
    paint: { 'line-color': '#00ff88', 'line-width': 2, 'line-opacity': 0.6, 'line-dasharray': [2, 2] },
  });
}

// The lines last asked for, by source: a style that arrives after the route (or a
// style reload, which drops the sources) gets them from here, as the page drew them.
const wantedLines = new Map();

function writeSource(sourceId, coordinates) {
  const source = state.map.getSource(sourceId);
  if (!source) return;
  const line = emptyLine();
  line.geometry.coordinates = coordinates;
  source.setData(line);
}

// Writes one route source's line, or keeps it for the map's load.
export function setRouteSourceCoords(sourceId, coordinates) {
  const coords = Array.isArray(coordinates) ? coordinates : [];
  wantedLines.set(sourceId, coords);
  if (state.mapLoaded) writeSource(sourceId, coords);
}

// Adds the route and arrival layers when the style has none (its first load, or a new
// style that replaced them) and draws what the page holds into them.
function restoreRouteLayers(map) {
  if (map.getSource(ROUTE_SOURCES[0])) return;
  addRouteLayers(map);
  for (const [sourceId, coords] of wantedLines) writeSource(sourceId, coords);
  hooks.drawArrivalCircle();
}

export function clearRouteSource(sourceId) {
  setRouteSourceCoords(sourceId, []);
}

export function setArrivalRadiusData(collection) {
  if (!state.mapLoaded) return;
  state.map.getSource('arrival-radius')?.setData(collection ?? emptyCollection());
}

function buildPositionMarker() {
  const element = document.createElement('div');
  element.className = 'nav-arrow-container';
  element.innerHTML =
    '<div class="nav-arrow-pulse"></div>' +
    '<svg class="nav-arrow" viewBox="0 0 40 48" width="40" height="48" aria-hidden="true">' +
    '<polygon points="20,2 36,44 20,34 4,44" fill="#3b82f6" stroke="#ffffff" stroke-width="2.5" stroke-linejoin="round"/>' +
    '</svg>';
  return new globalThis.maplibregl.Marker({
    element,
    anchor: 'center',
    rotationAlignment: 'map',
    pitchAlignment: 'viewport',
  });
}

// Puts the position marker on the map (at the first position) and moves it.
// A simulated frame places it twice (the turn, then the published position): each set
// moves the marker's element, so an unchanged place or rotation is not set again.
export function placePositionMarker(lat, lon, rotation) {
  const marker = state.positionMarker;
  if (!state.map || !marker) return;
  const at = state.positionMarkerShown ? marker.getLngLat() : null;
  if (!at || at.lng !== lon || at.lat !== lat) marker.setLngLat([lon, lat]);
  if (typeof rotation === 'number' && Number.isFinite(rotation) && marker.getRotation() !== rotation) marker.setRotation(rotation);
  if (!state.positionMarkerShown) {
    marker.addTo(state.map);
    state.positionMarkerShown = true;
  }
}

export function enableManualMapControls() {
  for (const name of MANUAL_GESTURES) state.map?.[name]?.enable();
}

export function disableManualMapControls() {
  for (const name of GESTURES) state.map?.[name]?.disable();
}

export function setDrivePerspective(enabled) {
  state.drivePerspective = Boolean(enabled);
  state.map?.setPitch(enabled ? 45 : 0);
}

// Frames the camera on a position in AUTO mode: zoom 17, the position low in the view.
export function setFollowView(lat, lon) {
  const map = state.map;
  if (!map || state.mapViewMode !== 'auto') return;
  const center = [lon, lat];
  try {
    map.jumpTo({ center, zoom: AUTO_ZOOM_LEVEL, padding: followPadding(globalThis.innerHeight) });
  } catch {
    map.jumpTo({ center, zoom: AUTO_ZOOM_LEVEL });
  }
}

function finite(...values) {
  return values.every((v) => typeof v === 'number' && Number.isFinite(v));
}

function homeOf(rows) {
  if (!Array.isArray(rows) || rows.length === 0) return null;
  return rows.find((row) => row?.is_home || row?.isHome) ?? rows[0];
}

// The one-shot first framing: the truck when known, else home; `force` repeats it.
export function centerOnHomeOrGps({ force = false } = {}) {
  const map = state.map;
  if (!map || (state.initialFramingDone && !force)) return;
  const zero = { top: 0, bottom: 0, left: 0, right: 0 };
  if (state.userLatLng) {
    const [lat, lon] = state.userLatLng;
    map.jumpTo({ center: [lon, lat], zoom: AUTO_ZOOM_LEVEL, padding: zero });
  } else {
    const home = homeOf(state.waypoints);
    if (home && finite(home.lat, home.lon)) {
      map.jumpTo({ center: [home.lon, home.lat], zoom: AUTO_ZOOM_LEVEL, padding: zero });
    }
  }
  state.initialFramingDone = true;
}

// Set once the device copy's home has framed the camera: that view stands, as a position
// or a route response would.
let framedFromCopy = false;

// Frames every stop (home included), for a route that nothing else has framed yet (no
// position, no route response, no device copy's home): the default view would leave
// every stop off screen.
export function frameStops(records, padding = 50) {
  const map = state.map;
  const points = (records ?? []).filter((r) => finite(r?.lat, r?.lon));
  if (!map || points.length === 0) return;
  if (state.userLatLng || state.initialFramingDone || framedFromCopy) return;
  const lats = points.map((p) => p.lat);
  const lons = points.map((p) => p.lon);
  const bounds = [
    [Math.min(...lons), Math.min(...lats)],
    [Math.max(...lons), Math.max(...lats)],
  ];
  try {
    map.fitBounds(bounds, { padding, maxZoom: AUTO_ZOOM_LEVEL, animate: false });
  } catch {
    // a window too small for the padding: the camera stays
  }
}

// Before the route loads: frame on the home of the device's copy, unless a position or
// a real framing came first. Does not count as the first framing.
export async function frameFromDeviceCopy(routeNumber) {
  let record;
  try {
    record = await loadRouteOffline(routeNumber);
  } catch {
    return;
  }
  const home = homeOf(record?.waypoints);
  if (!home || !finite(home.lat, home.lon)) return;
  if (state.userLatLng || state.initialFramingDone || !state.map) return;
  state.map.jumpTo({ center: [home.lon, home.lat], zoom: AUTO_ZOOM_LEVEL });
  framedFromCopy = true;
}

export function setMapViewMode(mode) {
  const map = state.map;
  state.mapViewMode = mode === 'manual' ? 'manual' : 'auto';
  const button = document.getElementById('map-view-toggle');
  if (button) {
    button.textContent = state.mapViewMode === 'manual' ? 'MANUAL' : 'AUTO';
    button.classList.toggle('manual-active', state.mapViewMode === 'manual');
  }
  if (!map) return;
  if (state.mapViewMode === 'manual') {
    state.targetBearing = 0;
    map.setBearing(0);
    map.setPadding({ top: 0, bottom: 0, left: 0, right: 0 });
    setDrivePerspective(false);
    disableManualMapControls();
    enableManualMapControls();
  } else {
    disableManualMapControls();
    setDrivePerspective(!hooks.isSimulatedDrivingManual());
    if (state.userLatLng) setFollowView(state.userLatLng[0], state.userLatLng[1]);
  }
}

// Turns the camera toward `targetBearing` a little every frame, outside MANUAL mode.
export function startRotationLoop(requestFrame = globalThis.requestAnimationFrame) {
  const step = () => {
    const map = state.map;
    if (map && state.mapViewMode !== 'manual') {
      const current = map.getBearing();
      const next = smoothedBearing(current, state.targetBearing);
      if (Math.abs(next - current) > 1e-3) map.setBearing(next);
    }
    requestFrame(step);
  };
  requestFrame(step);
}

async function fetchStyle() {
  const response = await fetch(STYLE_URL);
  if (!response.ok) throw new Error(`map style: HTTP ${response.status}`);
  return styleForSettings(await response.json());
}

export function createMap(container) {
  const maplibregl = globalThis.maplibregl;
  const map = new maplibregl.Map({
    container,
    center: [-95, 39],
    zoom: 3,
    bearing: 0,
    pitch: 0,
    attributionControl: false,
    dragPan: false,
    scrollZoom: false,
    doubleClickZoom: false,
    touchZoomRotate: false,
    keyboard: false,
    dragRotate: false,
    touchPitch: false,
  });
  state.map = map;
  map.on('style.load', () => {
    if (state.mapLoaded) restoreRouteLayers(map);
    if (state.styleAdjusted) return;
    state.styleAdjusted = true;
    adjustStyle(map);
  });
  map.on('load', () => {
    state.mapLoaded = true;
    restoreRouteLayers(map);
  });
  map.on('click', () => {
    try {
      if (!state.routeStarted && state.waypoints.length > 0) hooks.presentRouteStartPrompt();
    } catch {
      // The prompt is optional here.
    }
  });
  let resizeTimer = null;
  globalThis.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => {
      if (state.mapViewMode === 'auto' && state.userLatLng) setFollowView(state.userLatLng[0], state.userLatLng[1]);
    }, RESIZE_SETTLE_MS);
  });
  state.positionMarker = buildPositionMarker();
  fetchStyle().then(
    (style) => map.setStyle(style),
    (error) => console.error('Map style failed to load:', error),
  );
  return map;
}
