// Live street imagery: the device's key over the deployment's, the image address of a
// stop and the coverage check that tells the driver app whether to ask for one at all.
// Addresses built here carry the key in their query, so they are handed to an image
// element and to nothing else: never logged, stored, cached or put in an error text.
import { GOOGLE_MAPS_KEY_DEFAULT, STREET_VIEW_BASE_URL } from './settings.js';

export const GOOGLE_MAPS_KEY_STORAGE = 'quorvanel:googleMapsKey';
export const STREET_VIEW_SIZE = '640x400';
export const STREET_VIEW_FOV = 80;
export const STREET_VIEW_PITCH = 0;

const IMAGE_PATH = '/maps/api/streetview';
const METADATA_PATH = '/maps/api/streetview/metadata';

function storedKey() {
  try {
    return String(globalThis.localStorage?.getItem(GOOGLE_MAPS_KEY_STORAGE) ?? '').trim();
  } catch {
    return '';
  }
}

export function getGoogleMapsKey() {
  return storedKey() || String(GOOGLE_MAPS_KEY_DEFAULT ?? '').trim();
}

export function setGoogleMapsKey(key) {
  const text = String(key ?? '').trim();
  if (text) globalThis.localStorage.setItem(GOOGLE_MAPS_KEY_STORAGE, text);
  else globalThis.localStorage.removeItem(GOOGLE_MAPS_KEY_STORAGE);
}

export const hasGoogleMapsKey = () => getGoogleMapsKey() !== '';

const base = (path, baseUrl = STREET_VIEW_BASE_URL) => `${String(baseUrl).replace(/\/+$/, '')}${path}`;

// `key` and `baseUrl` default to the effective key and the configured service.
export function buildStreetViewUrl(lat, lon, options = {}) {
  const {
    panoId = '',
    size = STREET_VIEW_SIZE,
    fov = STREET_VIEW_FOV,
    pitch = STREET_VIEW_PITCH,
    heading = null,
    aimAtLocation = false,
    key = getGoogleMapsKey(),
    baseUrl,
  } = options;
  if (!key) return '';
  const query = new URLSearchParams();
  query.set('size', size);
  if (panoId && !aimAtLocation) {
    query.set('pano', panoId);
  } else {
    if (!Number.isFinite(lat) || !Number.isFinite(lon)) return '';
    query.set('location', `${lat},${lon}`);
    query.set('source', 'outdoor');
  }
  query.set('fov', String(fov));
  query.set('pitch', String(pitch));
  if (heading !== null && heading !== '' && Number.isFinite(Number(heading))) query.set('heading', String(Number(heading)));
  // A missing panorama answers 404 instead of a grey placeholder, so the image's
  // failure handler can fall back to the cached photo.
  query.set('return_error_code', 'true');
  query.set('key', key);
  return `${base(IMAGE_PATH, baseUrl)}?${query}`;
}

// The coverage at a point: { status: 'available'|'none', panoId, date }, or null when
// it could not be decided (no key, quota, denial, network), so that a stop is never
// marked without coverage on a passing failure. Never throws; failures are logged by
// status only, since the request's address holds the key.
export async function checkStreetViewCoverage(lat, lon, { key, fetchImpl = globalThis.fetch, baseUrl, log = console } = {}) {
  const effective = key || getGoogleMapsKey();
  if (!effective || !Number.isFinite(lat) || !Number.isFinite(lon)) return null;
  const query = new URLSearchParams({ location: `${lat},${lon}`, source: 'outdoor', key: effective });
  let body;
  try {
    const response = await fetchImpl(`${base(METADATA_PATH, baseUrl)}?${query}`);
    if (!response.ok) {
      log.warn?.(`Street View coverage check failed: HTTP ${response.status}`);
      return null;
    }
    body = await response.json();
  } catch (error) {
    log.warn?.(`Street View coverage check failed: ${error?.name === 'SyntaxError' ? 'unreadable reply' : 'network error'}`);
    return null;
  }
  return coverageOfAnswer(body, log);
}

export function coverageOfAnswer(body, log = console) {
  const status = typeof body?.status === 'string' ? body.status : '';
  if (status === 'OK') return { status: 'available', panoId: String(body.pano_id ?? ''), date: String(body.date ?? '') };
  if (status === 'ZERO_RESULTS' || status === 'NOT_FOUND') return { status: 'none', panoId: '', date: '' };
  log.warn?.(`Street View coverage check undecided: ${status || 'no status'}`);
  return null;
}
