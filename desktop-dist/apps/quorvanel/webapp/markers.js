// Numbered stop markers on the map, one per stop record, home first. Every record has
// its DOM marker, but only the markers near the view are attached to the map: the map
// places each attached marker on every camera change, and a long route at street zoom
// would otherwise spend most of each frame moving markers nobody can see.
import { state } from './state.js';
import { HOME_COLOR } from './stop-records.js';

// Markers within this multiple of the view's reach (centre to its farthest corner) stay
// attached, so turning or nudging the camera never shows an empty edge.
const REACH_FACTOR = 1.1;
const DEG = Math.PI / 180;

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

// Squared flat distance in metres: enough to sort markers in or out of a circle.
function nearSquared(lat0, lon0, lat, lon) {
  const y = (lat - lat0) * 111320;
  const x = (lon - lon0) * 111320 * Math.cos(lat0 * DEG);
  return x * x + y * y;
}

// The view's reach in metres: centre to the farthest canvas corner on the ground.
function viewReach(map) {
  const canvas = map.getCanvas();
  const w = canvas.clientWidth;
  const h = canvas.clientHeight;
  const centre = map.getCenter();
  let reach = 0;
  for (const [x, y] of [[0, 0], [w, 0], [0, h], [w, h]]) {
    const corner = map.unproject([x, y]);
    reach = Math.max(reach, Math.sqrt(nearSquared(centre.lat, centre.lng, corner.lat, corner.lng)));
  }
  return { centre, reach };
}

// Attaches the markers near the view and detaches the others.
export function syncMarkersToView() {
  const map = state.map;
  if (!map || state.waypointMarkers.length === 0) return;
  const { centre, reach } = viewReach(map);
  const limit = (reach * REACH_FACTOR) ** 2;
  const next = new Set();
  state.waypointMarkers.forEach((marker, i) => {
    const { lng, lat } = marker.getLngLat();
    if (nearSquared(centre.lat, centre.lng, lat, lng) <= limit) next.add(i);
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
