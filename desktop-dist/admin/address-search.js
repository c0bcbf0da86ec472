// Address tools of the console's forms: suggestions while typing, the geocoder bound to
// its settings, and the small picker map of an address editor.
import {
  NOMINATIM_REVERSE_URL,
  NOMINATIM_SEARCH_URL,
  PHOTON_URL,
  RASTER_TILE_URL_TEMPLATE,
} from '../shared/settings.js';
import { state } from './state.js';
import {
  SUGGEST_DELAY_MS,
  SUGGEST_MIN_CHARS,
  featurePoint,
  formatPhotonResult,
  geocodeAddress as geocodeWith,
  nextHighlight,
  photonDropdownLines,
  photonFeatures,
  photonRequestUrl,
  resolveAddressInput as resolveWith,
  reverseGeocode as reverseWith,
} from './geocoding.js';

const pageFetch = (...args) => globalThis.fetch(...args);

export function geocodeAddress(address, viewbox) {
  return geocodeWith(pageFetch, NOMINATIM_SEARCH_URL, address, viewbox);
}

export function reverseGeocode(lat, lon) {
  return reverseWith(pageFetch, NOMINATIM_REVERSE_URL, lat, lon);
}

export function resolveAddressInput(text, point) {
  return resolveWith(text, point, (typed) => geocodeAddress(typed));
}

// Tile layer options for a template with or without {s}.
export function rasterTileOptions(extra = {}) {
  return RASTER_TILE_URL_TEMPLATE.includes('{s}') ? { subdomains: 'abc', ...extra } : extra;
}

function drawList(list, features, active, choose) {
  list.replaceChildren();
  if (features.length === 0) {
    list.hidden = true;
    return;
  }
  features.forEach((feature, i) => {
    const item = document.createElement('div');
    item.className = `address-dropdown-item${i === active ? ' is-active' : ''}`;
    const { first, second } = photonDropdownLines(feature.properties ?? {});
    const line = document.createElement('div');
    line.className = 'address-dropdown-main';
    line.textContent = first;
    item.append(line);
    if (second) {
      const sub = document.createElement('div');
      sub.className = 'address-dropdown-sub';
      sub.textContent = second;
      item.append(sub);
    }
    item.addEventListener('mousedown', (event) => {
      event.preventDefault();
      choose(feature);
    });
    list.append(item);
  });
  list.hidden = false;
}

export function attachAddressAutocomplete(input, { onSelect, onChange } = {}) {
  if (!input || input.dataset.autocomplete) return;
  input.dataset.autocomplete = '1';
  const wrapper = document.createElement('div');
  wrapper.className = 'address-field-wrapper';
  input.replaceWith(wrapper);
  const list = document.createElement('div');
  list.className = 'address-dropdown';
  list.hidden = true;
  wrapper.append(input, list);
  let features = [];
  let active = -1;
  let timer = null;
  const hide = () => {
    list.hidden = true;
  };
  const choose = (feature) => {
    const address = formatPhotonResult(feature.properties ?? {});
    input.value = address;
    hide();
    const point = featurePoint(feature);
    onSelect?.({ address, lat: point?.lat ?? null, lon: point?.lon ?? null });
  };
  const redraw = () => drawList(list, features, active, choose);
  input.addEventListener('input', () => {
    onChange?.();
    clearTimeout(timer);
    const text = input.value.trim();
    if (text.length < SUGGEST_MIN_CHARS) return hide();
    timer = setTimeout(async () => {
      try {
        const response = await fetch(photonRequestUrl(PHOTON_URL, text));
        features = photonFeatures(await response.json());
        active = -1;
        redraw();
      } catch {
        hide();
      }
    }, SUGGEST_DELAY_MS);
  });
  input.addEventListener('keydown', (event) => {
    if (list.hidden || features.length === 0) return;
    const next = nextHighlight(event.key, active, features.length);
    if (next !== undefined) {
      event.preventDefault();
      active = next;
      redraw();
    } else if (event.key === 'Enter' && active >= 0) {
      event.preventDefault();
      choose(features[active]);
    } else if (event.key === 'Escape') {
      hide();
    }
  });
  input.addEventListener('blur', () => setTimeout(hide, 150));
}

function containerOf(containerOrId) {
  return typeof containerOrId === 'string' ? document.getElementById(containerOrId) : containerOrId;
}

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

export function ensurePickerMap(containerOrId, { onPick, lat, lon } = {}) {
  const L = globalThis.L;
  const el = containerOf(containerOrId);
  if (!L || !el) return;
  const given = finite(lat) && finite(lon);
  const home = state.home ?? {};
  const center = [
    finite(lat) ? lat : finite(home.lat) ? home.lat : 0,
    finite(lon) ? lon : finite(home.lon) ? home.lon : 0,
  ];
  const zoom = given ? 16 : finite(home.lat) ? 13 : 2;
  if (el._picker) {
    el._picker.map.setView(center, zoom);
    el._picker.marker.setLatLng(center);
    el._picker.onPick = onPick;
    setTimeout(() => el._picker?.map.invalidateSize(), 50);
    return;
  }
  const map = L.map(el).setView(center, zoom);
  L.tileLayer(RASTER_TILE_URL_TEMPLATE, rasterTileOptions({ maxZoom: 19, attribution: '&copy; OSM' })).addTo(map);
  const marker = L.marker(center, { draggable: true }).addTo(map);
  const picker = { map, marker, onPick };
  el._picker = picker;
  const pick = async (latlng) => {
    marker.setLatLng(latlng);
    map.setView(latlng, Math.max(map.getZoom(), 15));
    let address;
    try {
      address = await reverseGeocode(latlng.lat, latlng.lng);
    } catch (error) {
      console.warn('Reverse geocoding failed:', error);
      return;
    }
    picker.onPick?.({ lat: latlng.lat, lon: latlng.lng, address });
  };
  map.on('click', (event) => void pick(event.latlng));
  marker.on('dragend', () => void pick(marker.getLatLng()));
  setTimeout(() => map.invalidateSize(), 100);
}

export function updatePickerMapView(containerOrId, lat, lon) {
  const picker = containerOf(containerOrId)?._picker;
  if (!picker || !finite(lat) || !finite(lon)) return;
  picker.map.setView([lat, lon], 16);
  picker.marker.setLatLng([lat, lon]);
}
