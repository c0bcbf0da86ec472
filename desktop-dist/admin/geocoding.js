// Geocoding rules: the requests to the address search (Photon) and the geocoder
// (Nominatim search and reverse), how their answers become addresses and points, the
// search box around the home and the distance the import uses. The network comes in
// as a `fetch` function, so every rule runs in node as well.

export const NOMINATIM_USER_AGENT = 'RidUzoza/2.27';
export const SUGGEST_MIN_CHARS = 3;
export const SUGGEST_LIMIT = 5;
export const SUGGEST_DELAY_MS = 250;
const EARTH_RADIUS_MILES = 3958.8;

const fixed5 = (n) => Number(n).toFixed(5);
const isFiniteNumber = (v) => typeof v === 'number' && Number.isFinite(v);

function withQuery(base, params) {
  const url = new URL(base);
  for (const [key, value] of params) url.searchParams.set(key, value);
  return url.toString();
}

export function photonRequestUrl(base, text) {
  return withQuery(base, [['q', String(text).trim()], ['limit', String(SUGGEST_LIMIT)]]);
}

export function nominatimSearchUrl(base, address, viewbox) {
  const params = [['format', 'json'], ['q', address], ['limit', '1']];
  if (viewbox) params.push(['viewbox', viewbox], ['bounded', '0']);
  return withQuery(base, params);
}

export function nominatimReverseUrl(base, lat, lon) {
  return withQuery(base, [['format', 'json'], ['lat', String(lat)], ['lon', String(lon)]]);
}

// A search answer (already read as JSON) → resolved location or null. Anything but a
// list with a first element, an error object included, is no result.
export function parseSearchAnswer(answer) {
  const first = Array.isArray(answer) ? answer[0] : null;
  if (!first || typeof first !== 'object') return null;
  return { address: String(first.display_name ?? ''), lat: parseFloat(first.lat), lon: parseFloat(first.lon) };
}

export function reverseAnswerText(answer, lat, lon) {
  const name = answer && typeof answer === 'object' ? answer.display_name : null;
  return name ? String(name) : `${fixed5(lat)}, ${fixed5(lon)}`;
}

async function getJson(fetchFn, url, headers) {
  const response = await fetchFn(url, { headers });
  return response.json();
}

// Throws when the request cannot be made or its answer is not JSON.
export async function geocodeAddress(fetchFn, base, address, viewbox) {
  const answer = await getJson(fetchFn, nominatimSearchUrl(base, address, viewbox), { 'User-Agent': NOMINATIM_USER_AGENT });
  return parseSearchAnswer(answer);
}

export async function reverseGeocode(fetchFn, base, lat, lon) {
  const answer = await getJson(fetchFn, nominatimReverseUrl(base, lat, lon), { 'User-Agent': NOMINATIM_USER_AGENT });
  return reverseAnswerText(answer, lat, lon);
}

// The typed text and an optional picked point → resolved location or null. A point is
// taken as it is; otherwise `geocode(text)` answers.
export async function resolveAddressInput(text, point, geocode) {
  const typed = String(text ?? '').trim();
  if (point && isFiniteNumber(point.lat) && isFiniteNumber(point.lon)) {
    return { address: typed || `${fixed5(point.lat)}, ${fixed5(point.lon)}`, lat: point.lat, lon: point.lon };
  }
  if (!typed) return null;
  return geocode(typed);
}

export function getHomeViewbox(home) {
  const lat = home?.lat;
  const lon = home?.lon;
  if (!isFiniteNumber(lat) || !isFiniteNumber(lon)) return undefined;
  return [lon - 0.5, lat + 0.5, lon + 0.5, lat - 0.5].map((n) => String(n)).join(',');
}

export function haversineDistance(lat1, lon1, lat2, lon2) {
  const rad = (d) => (d * Math.PI) / 180;
  const dLat = rad(lat2 - lat1);
  const dLon = rad(lon2 - lon1);
  const a = Math.sin(dLat / 2) ** 2 + Math.cos(rad(lat1)) * Math.cos(rad(lat2)) * Math.sin(dLon / 2) ** 2;
  return 2 * EARTH_RADIUS_MILES * Math.asin(Math.min(1, Math.sqrt(a)));
}

// The address text of a suggestion's properties.
export function formatPhotonResult(p = {}) {
  const parts = [];
  if (p.housenumber && p.street) parts.push(`${p.housenumber} ${p.street}`);
  else if (p.street) parts.push(p.street);
  else if (p.name) parts.push(p.name);
  for (const key of ['city', 'state', 'postcode', 'country']) if (p[key]) parts.push(String(p[key]));
  return parts.length ? parts.join(', ') : String(p.name ?? '');
}

// The two lines of a suggestion in the dropdown; the first prefers the name to the
// street, unlike the chosen text.
export function photonDropdownLines(p = {}) {
  const first = p.housenumber && p.street ? `${p.housenumber} ${p.street}` : String(p.name || p.street || '');
  const rest = ['city', 'state', 'country'].map((k) => p[k]).filter(Boolean);
  return { first, second: rest.length ? rest.join(', ') : null };
}

export function photonFeatures(answer) {
  return Array.isArray(answer?.features) ? answer.features : [];
}

// The point of a suggestion, or null when it has none.
export function featurePoint(feature) {
  const [lon, lat] = feature?.geometry?.coordinates ?? [];
  return isFiniteNumber(lat) && isFiniteNumber(lon) ? { lat, lon } : null;
}

// Keyboard rule of the suggestion list: the next highlight for a key, or undefined when
// the key is not the list's.
export function nextHighlight(key, current, count) {
  if (count === 0) return undefined;
  if (key === 'ArrowDown') return current < 0 ? 0 : Math.min(count - 1, current + 1);
  if (key === 'ArrowUp') return current < 0 ? 0 : Math.max(0, current - 1);
  return undefined;
}
