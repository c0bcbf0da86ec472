// The drawn route: the solid line of the leg being driven and the dashed rest of the
// loop, the stop markers' emphasis, the leg progress, the route summary line and the
// session cache of the last response.
import { state } from './state.js';
import { hooks } from './hooks.js';
import { setRouteSourceCoords, clearRouteSource } from './map-view.js';
import {
  buildRouteSegments,
  createLegTracker,
  currentLegIndexForRoute,
  expectedFullLegCount,
  resetLegProgress,
  targetMarkerIndex,
} from './route-geometry.js';
import { buildDisplayList } from './stop-records.js';
import { cacheEnvelope, hasLegs, readCacheEnvelope, routeSummary } from './route-rules.js';

export const CACHED_ROUTE_KEY = 'quorvanel_cached_route';
const DASHED_OPACITY = 0.28;
const FAINT_MARKER_OPACITY = '0.3';

if (!state.legTracker) state.legTracker = createLegTracker();

export function displayList() {
  return buildDisplayList(state.waypoints);
}

// The display list's length for the records it was counted from: the leg index is
// asked for several times in every simulated frame, and records are replaced, never
// edited in place.
let countedFor = { records: null, length: 0, count: 0 };

export function _expectedFullLegCount() {
  const records = state.waypoints;
  if (countedFor.records !== records || countedFor.length !== records?.length) {
    countedFor = { records, length: records?.length, count: displayList().length };
  }
  return expectedFullLegCount(countedFor.count);
}

export function _currentLegIndexForRoute(route = state.routeData) {
  return currentLegIndexForRoute(route, {
    fullLegCount: _expectedFullLegCount(),
    routeStarted: state.routeStarted,
    cursor: state.currentStopIndex,
  });
}

export function _resetLegProgress() {
  resetLegProgress(state.legTracker);
}

// The remainder is the same array while the leg and the response stay (the geometry
// caches it), so it is written to the map only when it changes.
let writtenRemainder = null;

function writeLine(sourceId, latLon) {
  if (!Array.isArray(latLon) || latLon.length < 2) {
    clearRouteSource(sourceId);
    return;
  }
  const coords = new Array(latLon.length);
  for (let i = 0; i < latLon.length; i++) coords[i] = [latLon[i][1], latLon[i][0]];
  setRouteSourceCoords(sourceId, coords);
}

export function drawLine(sourceId, latLon) {
  if (sourceId === 'route-remainder') writtenRemainder = null;
  writeLine(sourceId, latLon);
}

export function clearRouteSegmentLayers() {
  writtenRemainder = null;
  clearRouteSource('route-current');
  clearRouteSource('route-remainder');
}

export function clearOfflineFallback() {
  clearRouteSource('offline-current');
  clearRouteSource('offline-remainder');
}

function setDashedOpacity() {
  const map = state.map;
  if (!state.mapLoaded || !map) return;
  for (const id of ['route-remainder', 'offline-remainder']) {
    try {
      map.setPaintProperty(id, 'line-opacity', DASHED_OPACITY);
    } catch {
      // the layer is not there yet
    }
  }
}

// A line already in the map's [lon, lat] order (shared with the geometry's caches,
// which the map only reads).
function writeLonLatLine(sourceId, lonLat) {
  if (!Array.isArray(lonLat) || lonLat.length < 2) clearRouteSource(sourceId);
  else setRouteSourceCoords(sourceId, lonLat);
}

export function updateRouteSegments() {
  const route = state.routeData;
  if (!hasLegs(route)) return;
  const drawn = buildRouteSegments(route, {
    legIndex: _currentLegIndexForRoute(route),
    routeStarted: state.routeStarted,
    position: state.userLatLng,
    cursor: state.currentStopIndex,
    tracker: state.legTracker,
    autoDrive: Boolean(hooks.isAutoDriveRunning()),
    lonLat: true,
  });
  writeLonLatLine('route-current', drawn.current);
  if (drawn.remainder !== writtenRemainder || !state.mapLoaded) {
    writeLonLatLine('route-remainder', drawn.remainder);
    writtenRemainder = state.mapLoaded ? drawn.remainder : null;
  }
  setDashedOpacity();
  updateMarkerOpacity();
}

// The markers and target the dots were last styled for: a redraw runs on every simulated
// frame, and restyling a thousand dots each time would cost more than the rest of it.
let styledFor = { markers: null, count: 0, targetId: undefined };

export function updateMarkerOpacity() {
  const markers = state.waypointMarkers;
  if (!state.waypoints.length || !markers?.length) return;
  const target = targetMarkerIndex(state.waypoints.length, state.currentStopIndex);
  // Markers are made only for records with coordinates: match them by record id.
  const targetId = state.waypoints[target]?.id;
  if (styledFor.markers === markers && styledFor.count === markers.length && styledFor.targetId === targetId) return;
  styledFor = { markers, count: markers.length, targetId };
  markers.forEach((marker, i) => {
    const dot = marker.getElement?.()?.querySelector('.waypoint-marker-dot');
    if (!dot) return;
    const id = state.waypointMarkerMeta?.[i]?.id;
    dot.style.opacity = id === targetId ? '1' : FAINT_MARKER_OPACITY;
  });
}

export function showRouteSummary(kind, values) {
  const info = document.getElementById('route-info');
  if (!info) return;
  const { text, hasRoute } = routeSummary(kind, values);
  info.textContent = text;
  info.classList.toggle('has-route', hasRoute);
}

// Writes the session cache for the page's route; null removes it. A value too big for
// the quota is left out.
export function cacheRouteData(route) {
  try {
    if (!route) sessionStorage.removeItem(CACHED_ROUTE_KEY);
    else sessionStorage.setItem(CACHED_ROUTE_KEY, cacheEnvelope(state.routeNumber, route));
  } catch {
    // quota exceeded or storage unavailable: the cache is only a fallback
  }
  try {
    hooks.recomputeArrivalContexts();
    hooks.drawArrivalCircle();
  } catch {
    // the arrival circle is refreshed again with the next position
  }
}

export function getCachedRouteData() {
  try {
    return readCacheEnvelope(sessionStorage.getItem(CACHED_ROUTE_KEY), state.routeNumber);
  } catch {
    return null;
  }
}

hooks.drawRouteSegments = updateRouteSegments;
hooks.updateMarkerOpacity = updateMarkerOpacity;
hooks.cacheRouteResponse = cacheRouteData;
hooks.resetLegProgress = _resetLegProgress;
