// The driver app's service worker: map tiles, the map's style files and curb photos come
// from the network first and from the tile cache when the network fails; on request it
// fills the cache with a route's whole tile list. Every other request (the backend's
// REST answers above all) passes untouched and is never stored.
import { VECTOR_TILE_BASE_URL, RELIEF_TILE_URL_TEMPLATE, STREET_VIEW_BASE_URL } from '../../../shared/settings.js';
import { OFFLINE_DB_NAME, TILE_CACHE_NAME } from './offline-store.js';
import { isStorableReply } from '../../../shared/sync.js';
import { MAX_TILE_CACHE_ITEMS, protectedEntries, selectTrimVictims } from './tile-cache-rules.js';
import { noteTileCacheChanged } from './tile-cache-index.js';

const TILE_CACHE = TILE_CACHE_NAME;
const ASSET_CACHE = 'quorvanel-assets-v1';
const PRECACHE_BATCH = 6;
const TRIM_CHANCE = 0.01;

const hostOf = (address) => {
  try {
    return new URL(address.replace(/\{[a-z]\}/g, '0')).host;
  } catch {
    return null;
  }
};
// Whole hosts with their ports: on loopback every server shares one name.
const TILE_HOSTS = [VECTOR_TILE_BASE_URL, RELIEF_TILE_URL_TEMPLATE].map(hostOf).filter(Boolean);
const PHOTO_PATH = '/storage/v1/object/public/waypoint-photos/';
const NO_CACHE_HOSTS = [STREET_VIEW_BASE_URL].map(hostOf).filter(Boolean);

function isTileRequest(url) {
  if (NO_CACHE_HOSTS.includes(url.host)) return false;
  return TILE_HOSTS.includes(url.host) || url.pathname.startsWith(PHOTO_PATH);
}

self.addEventListener('install', () => self.skipWaiting());

self.addEventListener('activate', (event) => {
  event.waitUntil(
    (async () => {
      const names = await caches.keys();
      await Promise.all(names.filter((n) => n !== TILE_CACHE && n !== ASSET_CACHE).map((n) => caches.delete(n)));
      await self.clients.claim();
    })(),
  );
});

self.addEventListener('fetch', (event) => {
  const { request } = event;
  if (request.method !== 'GET') return;
  const url = new URL(request.url);
  if (!isTileRequest(url)) return;
  event.respondWith(networkFirst(event));
});

async function networkFirst(event) {
  const { request } = event;
  let response;
  try {
    response = await fetch(request);
  } catch {
    const cached = await caches.match(request);
    return cached ?? new Response(null, { status: 504, statusText: 'Offline, no cached tile' });
  }
  if (isStorableReply(response)) {
    const copy = response.clone();
    event.waitUntil(
      (async () => {
        const cache = await caches.open(TILE_CACHE);
        await cache.put(request, copy);
        await noteTileCacheChanged(cache);
        if (Math.random() < TRIM_CHANCE) await trimTileCache();
      })().catch((error) => console.warn('Tile cache write failed:', error)),
    );
  }
  return response;
}

// The route records of the device store, read without ever creating or upgrading the
// database: the pages own its shape.
async function storedRouteRecords() {
  if (typeof indexedDB === 'undefined') return [];
  if (typeof indexedDB.databases === 'function') {
    const list = await indexedDB.databases();
    if (!list.some((db) => db.name === OFFLINE_DB_NAME)) return [];
  }
  const db = await new Promise((resolve) => {
    const request = indexedDB.open(OFFLINE_DB_NAME);
    request.onupgradeneeded = () => request.transaction.abort();
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => resolve(null);
    request.onblocked = () => resolve(null);
  });
  if (!db) return [];
  try {
    if (!db.objectStoreNames.contains('routes')) return [];
    return await new Promise((resolve, reject) => {
      const request = db.transaction('routes', 'readonly').objectStore('routes').getAll();
      request.onsuccess = () => resolve(request.result ?? []);
      request.onerror = () => reject(request.error);
    });
  } finally {
    db.close();
  }
}

async function trimTileCache() {
  const cache = await caches.open(TILE_CACHE);
  const keys = await cache.keys();
  if (keys.length <= MAX_TILE_CACHE_ITEMS) return 0;
  let records = [];
  try {
    records = await storedRouteRecords();
  } catch (error) {
    // Without the records nothing can be told apart: keep everything rather than a map.
    console.warn('Tile trim skipped, route records unreadable:', error);
    return 0;
  }
  const victims = selectTrimVictims(
    keys.map((request) => request.url),
    protectedEntries(records, VECTOR_TILE_BASE_URL),
  );
  for (const url of victims) await cache.delete(url);
  if (victims.length > 0) await noteTileCacheChanged(cache);
  return victims.length;
}

async function broadcast(message) {
  for (const client of await self.clients.matchAll({ type: 'window' })) client.postMessage(message);
}

async function precache(urls) {
  const cache = await caches.open(TILE_CACHE);
  const total = urls.length;
  let done = 0;
  for (let i = 0; i < total; i += PRECACHE_BATCH) {
    await Promise.all(
      urls.slice(i, i + PRECACHE_BATCH).map(async (url) => {
        try {
          if (!(await cache.match(url))) {
            const response = await fetch(url);
            if (isStorableReply(response)) await cache.put(url, response);
          }
        } catch {
          // a miss shows in the count at the end
        }
        done += 1;
      }),
    );
    await noteTileCacheChanged(cache);
    await broadcast({ type: 'PRECACHE_PROGRESS', done, total });
  }
  await trimTileCache().catch((error) => console.warn('Tile trim failed:', error));
  const held = new Set((await cache.keys()).map((request) => request.url));
  const cached = urls.filter((url) => held.has(new Request(url).url)).length;
  await broadcast({ type: 'PRECACHE_DONE', total, cached });
}

self.addEventListener('message', (event) => {
  const data = event.data;
  if (data?.type !== 'PRECACHE_TILES' || !Array.isArray(data.urls)) return;
  event.waitUntil(precache(data.urls.map(String)));
});
