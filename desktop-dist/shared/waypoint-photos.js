// Cached curb photos: the street-level image search, the copy kept in the public bucket
// and the office's own uploads. An object lives at WAYPOINT_ID.EXT, its extension and
// type taken from the image's first bytes, never from what a file or a server claims.
// The access token travels in the Authorization header only, so no address, log line
// or error text ever holds it.
import { MAPILLARY_BASE_URL, MAPILLARY_TOKEN } from './settings.js';

export const WAYPOINT_PHOTO_BUCKET = 'waypoint-photos';
export const MAPILLARY_TOKEN_STORAGE = 'quorvanel:mapillaryToken';
export const SEARCH_RADIUS_M = 50;
export const PHOTO_CACHE_SECONDS = '31536000';
const SEARCH_FIELDS = 'id,thumb_1024_url,captured_at,compass_angle,creator';
const PHOTO_EXTENSIONS = ['jpg', 'png', 'webp'];

export function getMapillaryToken() {
  let stored = '';
  try {
    stored = String(globalThis.localStorage?.getItem(MAPILLARY_TOKEN_STORAGE) ?? '').trim();
  } catch {
    stored = '';
  }
  return stored || String(MAPILLARY_TOKEN ?? '').trim();
}

export function setMapillaryToken(token) {
  globalThis.localStorage.setItem(MAPILLARY_TOKEN_STORAGE, String(token ?? '').trim());
}

export function emptyPhotoMeta(status = 'pending', now = new Date()) {
  return {
    photo_url: '',
    photo_provider: '',
    photo_ref: '',
    photo_attribution: '',
    photo_captured_at: null,
    photo_status: status || 'pending',
    photo_updated_at: now.toISOString(),
  };
}

// { type, ext } of a JPEG, PNG or WebP image by its first bytes, else null.
export function imageTypeOfBytes(bytes) {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes ?? []);
  const at = (offset, magic) => magic.every((v, i) => b[offset + i] === v);
  if (at(0, [0xff, 0xd8, 0xff])) return { type: 'image/jpeg', ext: 'jpg' };
  if (at(0, [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])) return { type: 'image/png', ext: 'png' };
  if (at(0, [0x52, 0x49, 0x46, 0x46]) && at(8, [0x57, 0x45, 0x42, 0x50])) return { type: 'image/webp', ext: 'webp' };
  return null;
}

async function imageTypeOfBlob(blob) {
  return imageTypeOfBytes(new Uint8Array(await blob.slice(0, 12).arrayBuffer()));
}

export const waypointPhotoPath = (waypointId, ext) => `${waypointId}.${ext}`;

export function mapillaryImageOfAnswer(body) {
  const entry = Array.isArray(body?.data) ? body.data[0] : null;
  if (!entry || !entry.thumb_1024_url) return null;
  const capturedMs = Number(entry.captured_at);
  const username = entry.creator?.username;
  return {
    ref: String(entry.id ?? ''),
    thumbUrl: String(entry.thumb_1024_url),
    capturedAt: entry.captured_at !== undefined && entry.captured_at !== null && Number.isFinite(capturedMs) ? new Date(capturedMs).toISOString() : null,
    attribution: `© ${username ? `@${username}` : 'Mapillary contributor'} via Mapillary (CC BY-SA)`,
  };
}

export function mapillarySearchUrl(lat, lon, radius = SEARCH_RADIUS_M, baseUrl = MAPILLARY_BASE_URL) {
  const query = new URLSearchParams({ fields: SEARCH_FIELDS, lat: String(lat), lng: String(lon), radius: String(radius), limit: '1' });
  return `${String(baseUrl).replace(/\/+$/, '')}/images?${query}`;
}

export async function findMapillaryImageNear(lat, lon, token, { radius = SEARCH_RADIUS_M, fetchImpl = globalThis.fetch, baseUrl } = {}) {
  if (!Number.isFinite(lat) || !Number.isFinite(lon)) return null;
  if (!token) throw new Error('Mapillary token missing');
  let response;
  try {
    response = await fetchImpl(mapillarySearchUrl(lat, lon, radius, baseUrl), { headers: { Authorization: `OAuth ${token}` } });
  } catch {
    throw new Error('Mapillary search failed (network error)');
  }
  if (!response.ok) throw new Error(`Mapillary search failed (HTTP ${response.status})`);
  return mapillaryImageOfAnswer(await response.json());
}

async function storeImage(client, waypointId, blob, kind, now) {
  const found = await imageTypeOfBlob(blob);
  if (!found) throw new Error(`${kind} is not a JPEG, PNG or WebP image`);
  const path = waypointPhotoPath(waypointId, found.ext);
  const bucket = client.storage.from(WAYPOINT_PHOTO_BUCKET);
  const body = blob.type === found.type ? blob : new Blob([blob], { type: found.type });
  const { error } = await bucket.upload(path, body, { upsert: true, contentType: found.type, cacheControl: PHOTO_CACHE_SECONDS });
  if (error) throw new Error(error.message || 'Storage upload failed');
  const { publicUrl } = bucket.getPublicUrl(path).data;
  return { path, url: `${publicUrl}?v=${now.getTime()}` };
}

// Answers the photo columns, with `storedPath` (not a column) naming the object written.
export async function fetchAndStoreWaypointPhoto(client, { waypointId, lat, lon, token, fetchImpl = globalThis.fetch, baseUrl, now = () => new Date() }) {
  const used = token || getMapillaryToken();
  if (!used) throw new Error('Mapillary token missing');
  const image = await findMapillaryImageNear(lat, lon, used, { fetchImpl, baseUrl });
  if (!image) return emptyPhotoMeta('none', now());
  let download;
  try {
    download = await fetchImpl(image.thumbUrl);
  } catch {
    throw new Error('Image download failed (network error)');
  }
  if (!download.ok) throw new Error(`Image download failed (HTTP ${download.status})`);
  const stamp = now();
  const stored = await storeImage(client, waypointId, await download.blob(), 'The downloaded image', stamp);
  return {
    photo_url: stored.url,
    photo_provider: 'mapillary',
    photo_ref: image.ref,
    photo_attribution: image.attribution,
    photo_captured_at: image.capturedAt,
    photo_status: 'found',
    photo_updated_at: stamp.toISOString(),
    storedPath: stored.path,
  };
}

export async function uploadManualWaypointPhoto(client, { waypointId, file, now = () => new Date() }) {
  if (!file) throw new Error('No file provided');
  const stamp = now();
  const stored = await storeImage(client, waypointId, file, 'The file', stamp);
  return {
    photo_url: stored.url,
    photo_provider: 'manual',
    photo_ref: '',
    photo_attribution: 'Uploaded photo',
    photo_captured_at: stamp.toISOString(),
    photo_status: 'manual',
    photo_updated_at: stamp.toISOString(),
    storedPath: stored.path,
  };
}

// Deletes the waypoint's objects (each extension), all but `keep`; raises on failure.
export async function removeWaypointPhotoObjects(client, waypointId, { keep = '' } = {}) {
  const paths = PHOTO_EXTENSIONS.map((ext) => waypointPhotoPath(waypointId, ext)).filter((p) => p !== keep);
  const { error } = await client.storage.from(WAYPOINT_PHOTO_BUCKET).remove(paths);
  if (error) throw new Error(error.message || 'Storage delete failed');
}
