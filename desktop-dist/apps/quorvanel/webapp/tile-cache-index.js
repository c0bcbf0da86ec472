// The tile keys ("z/x/y") the tile cache holds, without listing the cache on every
// count: listing 8000 entries takes about half a second on a busy device, and the start
// gate counts often. Two entries of the tile cache itself carry the shortcut: a stamp
// that every writer (the service worker and the pages) replaces after it adds or deletes
// entries, and the list of keys as last read, tagged with the stamp it was read under.
// A list whose tag is the current stamp is current; anything else (a write since, the
// cache deleted and made again, no list yet) lists the cache and keeps the list for the
// next count. Both live in the tile cache so that deleting the cache takes them along.

// "z/x/y" of the vector tile a cached URL holds, or null for style, sprite, glyph and
// photo entries.
export function cachedTileKey(url) {
  const match = /\/(\d+)\/(\d+)\/(\d+)\.pbf/.exec(url);
  return match ? `${Number(match[1])}/${Number(match[2])}/${Number(match[3])}` : null;
}

const origin = () => globalThis.location?.origin ?? 'http://localhost';
const STAMP_PATH = '/__quorvanel/tile-cache-stamp';
const LIST_PATH = '/__quorvanel/tile-cache-keys';
const stampUrl = () => `${origin()}${STAMP_PATH}`;
const listUrl = () => `${origin()}${LIST_PATH}`;

const newStamp = () => `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;

// After a writer's puts or deletes, before it tells anyone about them.
export async function noteTileCacheChanged(cache) {
  await cache.put(stampUrl(), new Response(newStamp()));
}

async function currentStamp(cache) {
  const answer = await cache.match(stampUrl());
  if (answer) return answer.text();
  // No stamp (a new or recreated cache): one is laid first, so a write during the
  // listing below replaces it and the list is not taken as current.
  const stamp = newStamp();
  await cache.put(stampUrl(), new Response(stamp));
  return stamp;
}

// The set of tile keys `cache` holds.
export async function heldTileKeys(cache) {
  if (typeof cache.match !== 'function' || typeof cache.put !== 'function') return listKeys(cache);
  const stamp = await currentStamp(cache);
  const kept = await cache.match(listUrl());
  if (kept) {
    try {
      const list = await kept.json();
      if (list?.stamp === stamp && Array.isArray(list.keys)) return new Set(list.keys);
    } catch {
      // An unreadable list is listed again.
    }
  }
  const held = await listKeys(cache);
  await cache.put(listUrl(), new Response(JSON.stringify({ stamp, keys: [...held] }), { headers: { 'content-type': 'application/json' } }));
  return held;
}

async function listKeys(cache) {
  const held = new Set();
  for (const request of await cache.keys()) {
    const key = cachedTileKey(request.url);
    if (key) held.add(key);
  }
  return held;
}
