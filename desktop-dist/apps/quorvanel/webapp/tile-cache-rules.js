// What the tile cache must keep for the routes stored on this device, and which entries a
// trim may take. A route that passed the start gate keeps its map on the road however
// many other routes are synced after it: the cap applies to everything else.
import { TILE_SYNC_ZOOMS, boxTileRanges, cachedTileKey } from './offline-store.js';
import { mapSupportUrls, waypointPhotoUrls } from '../../../shared/sync.js';

export const MAX_TILE_CACHE_ITEMS = 8000;

const normalise = (url) => {
  try {
    return new URL(url).href;
  } catch {
    return String(url);
  }
};

// { tiles: Set of "z/x/y", urls: Set of whole URLs } that the stored route records need.
export function protectedEntries(records, tileBase) {
  const tiles = new Set();
  const urls = new Set();
  for (const record of records ?? []) {
    const box = record?.meta?.tile_bbox;
    if (box && ['west', 'south', 'east', 'north'].every((k) => Number.isFinite(Number(box[k])))) {
      const numeric = { west: Number(box.west), south: Number(box.south), east: Number(box.east), north: Number(box.north) };
      for (const { z, x0, x1, y0, y1 } of boxTileRanges(numeric, TILE_SYNC_ZOOMS)) {
        for (let x = x0; x <= x1; x += 1) for (let y = y0; y <= y1; y += 1) tiles.add(`${z}/${x}/${y}`);
      }
    }
    for (const url of waypointPhotoUrls(record?.waypoints)) urls.add(normalise(url));
  }
  if (tiles.size > 0) for (const url of mapSupportUrls(tileBase)) urls.add(normalise(url));
  return { tiles, urls };
}

// The cache keys (oldest first) a trim deletes: the oldest unprotected ones, until the
// cache is down to `cap` or nothing unprotected is left.
export function selectTrimVictims(keyUrls, keep, cap = MAX_TILE_CACHE_ITEMS) {
  let excess = keyUrls.length - cap;
  if (excess <= 0) return [];
  const victims = [];
  for (const url of keyUrls) {
    if (excess <= 0) break;
    const tile = cachedTileKey(url);
    if ((tile && keep.tiles.has(tile)) || keep.urls.has(url)) continue;
    victims.push(url);
    excess -= 1;
  }
  return victims;
}
