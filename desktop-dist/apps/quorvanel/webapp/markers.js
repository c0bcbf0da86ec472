// Numbered stop markers on the map, one per stop record, home first. Every record has
// its DOM marker, but only the markers on or near the canvas are attached to the map:
// the map places each attached marker on every camera change, and a long route at street
// zoom would otherwise spend most of each frame moving markers nobody can see.
import { state } from './state.js';
import { HOME_COLOR } from './stop-records.js';
import { mercatorXY, viewQuadTest } from './map-rules.js';

// Markers this far outside the canvas (pixels) stay attached, so a marker never pops in
// at the very edge while the camera turns.
const EDGE_MARGIN_PX = 80;

let attached = new Set();
// Each marker's place in the map's flat world, parallel to `state.waypointMarkers`.
let flatPlaces = [];
let cullingWired = false;
// The canvas size in CSS pixels, read again only when the map reports a resize: reading
// it from the page on every camera move would lay the whole page out each time.
let canvasSize = null;

function markerElement(record, colour, number) {
  const element = document.createElement('div');
  element.className = record.alert ? 'waypoint-marker has-alert' : 'waypoint-marker';
  const dot = document.createElement('div');
  dot.className = 'waypoint-marker-dot';
  dot.style.background = colour;
  dot.textContent = number;
  element.appendChild(dot);
  return element;
}

// The ground under the canvas and its margin as a quadrilateral of the flat world, or
// null when part of that rectangle shows no ground (the sky of a steep tilt), where only
// projecting each marker says where it lands.
function groundUnderView(map, width, height) {
  const m = EDGE_MARGIN_PX;
  const corners = [
    [-m, -m],
    [width + m, -m],
    [width + m, height + m],
    [-m, height + m],
  ];
  const quad = [];
  for (const [x, y] of corners) {
    const lngLat = map.unproject([x, y]);
    const back = map.project(lngLat);
    if (!(Math.abs(back.x - x) < 1 && Math.abs(back.y - y) < 1)) return null;
    quad.push(mercatorXY(lngLat.lng, lngLat.lat));
  }
  return quad;
}

// Attaches the markers on or near the canvas and detaches the others. The camera moves
// on every frame of a drive, so the test is a point in the ground's quadrilateral, not a
// projection of every stop.
export function syncMarkersToView() {
  const map = state.map;
  const markers = state.waypointMarkers;
  if (!map || markers.length === 0) return;
  if (!canvasSize) canvasSize = { width: map.getCanvas().clientWidth, height: map.getCanvas().clientHeight };
  const { width, height } = canvasSize;
  const quad = groundUnderView(map, width, height);
  const inQuad = quad ? viewQuadTest(quad) : null;
  const next = new Set();
  for (let i = 0; i < markers.length; i++) {
    let inView;
    if (inQuad) {
      inView = inQuad(flatPlaces[i][0], flatPlaces[i][1]);
    } else {
      const { x, y } = map.project(markers[i].getLngLat());
      inView = x >= -EDGE_MARGIN_PX && x <= width + EDGE_MARGIN_PX && y >= -EDGE_MARGIN_PX && y <= height + EDGE_MARGIN_PX;
    }
    if (inView) next.add(i);
  }
  for (const i of attached) if (!next.has(i)) markers[i].remove();
  for (const i of next) if (!attached.has(i)) markers[i].addTo(map);
  attached = next;
}

function wireCulling() {
  if (cullingWired || !state.map) return;
  cullingWired = true;
  state.map.on('move', syncMarkersToView);
  state.map.on('resize', () => {
    canvasSize = null;
    syncMarkersToView();
  });
}

export function removeWaypointMarkers() {
  for (const marker of state.waypointMarkers) marker.remove();
  attached = new Set();
  flatPlaces = [];
  state.waypointMarkers = [];
  state.waypointMarkerMeta = [];
}

export function _rebuildWaypointMarkers() {
  removeWaypointMarkers();
  const maplibregl = globalThis.maplibregl;
  if (!state.map || !maplibregl) return;
  state.waypoints.forEach((record, index) => {
    if (!Number.isFinite(record.lat) || !Number.isFinite(record.lon)) return;
    const colour = record.isHome ? HOME_COLOR : record.markerBackground;
    const number = record.isHome ? 'H' : String(index);
    const marker = new maplibregl.Marker({ element: markerElement(record, colour, number), anchor: 'center' }).setLngLat([
      record.lon,
      record.lat,
    ]);
    state.waypointMarkers.push(marker);
    flatPlaces.push(mercatorXY(record.lon, record.lat));
    state.waypointMarkerMeta.push({ colour, number, id: record.id });
  });
  wireCulling();
  syncMarkersToView();
}
