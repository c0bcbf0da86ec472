// Numbered stop markers on the map, one per stop record, home first. Every record has
// its DOM marker, but only the markers on or near the canvas are attached to the map:
// the map places each attached marker on every camera change, and a long route at street
// zoom would otherwise spend most of each frame moving markers nobody can see.
import { state } from './state.js';
import { HOME_COLOR } from './stop-records.js';

// Markers this far outside the canvas (pixels) stay attached, so a marker never pops in
// at the very edge while the camera turns.
const EDGE_MARGIN_PX = 80;

let attached = new Set();
let cullingWired = false;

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

// Attaches the markers on or near the canvas and detaches the others. Projecting every
// stop is cheap next to the style work of one attached marker per frame.
export function syncMarkersToView() {
  const map = state.map;
  if (!map || state.waypointMarkers.length === 0) return;
  const canvas = map.getCanvas();
  const right = canvas.clientWidth + EDGE_MARGIN_PX;
  const bottom = canvas.clientHeight + EDGE_MARGIN_PX;
  const next = new Set();
  state.waypointMarkers.forEach((marker, i) => {
    const { x, y } = map.project(marker.getLngLat());
    if (x >= -EDGE_MARGIN_PX && x <= right && y >= -EDGE_MARGIN_PX && y <= bottom) next.add(i);
  });
  for (const i of attached) if (!next.has(i)) state.waypointMarkers[i].remove();
  for (const i of next) if (!attached.has(i)) state.waypointMarkers[i].addTo(map);
  attached = next;
}

function wireCulling() {
  if (cullingWired || !state.map) return;
  cullingWired = true;
  state.map.on('move', syncMarkersToView);
  state.map.on('resize', syncMarkersToView);
}

export function removeWaypointMarkers() {
  for (const marker of state.waypointMarkers) marker.remove();
  attached = new Set();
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
    state.waypointMarkerMeta.push({ colour, number, id: record.id });
  });
  wireCulling();
  syncMarkersToView();
}
