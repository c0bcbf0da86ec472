// Numbered stop markers on the map, one per stop record, home first.
import { state } from './state.js';
import { HOME_COLOR } from './stop-records.js';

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

export function removeWaypointMarkers() {
  for (const marker of state.waypointMarkers) marker.remove();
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
    const marker = new maplibregl.Marker({ element: markerElement(record, colour, number), anchor: 'center' })
      .setLngLat([record.lon, record.lat])
      .addTo(state.map);
    state.waypointMarkers.push(marker);
    state.waypointMarkerMeta.push({ colour, number, id: record.id });
  });
}
