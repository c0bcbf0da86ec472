// The small map that shows where a stop would go: its neighbours on the route, the
// direct leg it would replace (dashed) and the two legs through it, all straight lines
// like the miles in the text beside it. Used by the route editor's placement proposal
// and by the Customers tab's route suggestion.
import { RASTER_TILE_ATTRIBUTION, RASTER_TILE_URL_TEMPLATE } from '../shared/settings.js';
import { HOME_COLOR, ROUTE_COLOR, state } from './state.js';
import { escapeHtml } from './markup.js';
import { rasterTileOptions } from './address-search.js';
import { placementPreviewPlan } from './optimise-rules.js';
import { removeLeafletMap } from './map-remove.js';

const REPLACED_LEG = { color: '#9ca3af', weight: 3, dashArray: '6 6', opacity: 0.7 };
const NEW_LEG = { color: ROUTE_COLOR, weight: 4, opacity: 0.9 };
const maps = new Map(); // container → Leaflet map

function pin(L, { lat, lon, label, name }, { size, className, zIndexOffset = 0, style = '' }) {
  const icon = L.divIcon({
    className: `placement-pin ${className}`,
    html: `<span${style ? ` style="${style}"` : ''}>${escapeHtml(label)}</span>`,
    iconSize: [size, size],
    iconAnchor: [size / 2, size / 2],
  });
  // Tooltip text is markup to Leaflet: names are escaped.
  return L.marker([lat, lon], { icon, zIndexOffset, keyboard: false }).bindTooltip(escapeHtml(name), { direction: 'top' });
}

function dropDetachedMaps() {
  for (const [container, map] of maps) {
    if (container.isConnected) continue;
    removeLeafletMap(map);
    maps.delete(container);
  }
}

// Draws the preview of `waypoint` going before `beforeId` (or at the end) among
// `orderedIds` (the route's stops without it), numbered `stopNumber` (null: "?").
export function renderPlacementPreviewMap(container, waypoint, orderedIds, beforeId, stopNumber) {
  const L = globalThis.L;
  if (!L || !container) return;
  dropDetachedMaps();
  const plan = placementPreviewPlan({
    waypoint,
    orderedIds,
    beforeId,
    stopNumber,
    waypointsById: new Map(state.waypoints.map((wp) => [wp.id, wp])),
    home: state.home,
  });
  if (!plan) {
    container.hidden = true;
    return;
  }
  container.hidden = false;
  removeLeafletMap(maps.get(container));
  const map = L.map(container, { zoomControl: true, preferCanvas: true, attributionControl: true });
  maps.set(container, map);
  L.tileLayer(RASTER_TILE_URL_TEMPLATE, rasterTileOptions({ maxZoom: 20, attribution: RASTER_TILE_ATTRIBUTION })).addTo(map);
  if (plan.replaced) L.polyline(plan.replaced, { ...REPLACED_LEG, className: 'placement-replaced-leg' }).addTo(map);
  for (const leg of plan.legs) L.polyline(leg, { ...NEW_LEG, className: 'placement-new-leg' }).addTo(map);
  for (const p of plan.pins) pin(L, p, { size: 22, className: 'is-context' }).addTo(map);
  if (plan.home) pin(L, plan.home, { size: 22, className: 'is-home', style: `background:${HOME_COLOR};color:#fff` }).addTo(map);
  pin(L, plan.ghost, { size: 26, className: 'is-ghost', zIndexOffset: 1000 }).addTo(map);
  const fit = () => map.fitBounds(L.latLngBounds(plan.fit).pad(0.35), { maxZoom: 17 });
  fit();
  setTimeout(() => {
    if (maps.get(container) !== map) return;
    map.invalidateSize();
    fit();
  }, 100);
}

export function removePlacementPreviewMap(container) {
  removeLeafletMap(maps.get(container));
  maps.delete(container);
}
