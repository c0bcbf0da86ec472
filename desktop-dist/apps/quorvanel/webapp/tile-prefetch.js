// The background prefetch of the route's map through the service worker, and its bar.
// The bar says "Offline ready" only when the tiles the device now holds meet the start
// gate's rule; a fill that fell short ends with its count instead.
import { state } from './state.js';
import { hooks } from './hooks.js';
import { getTileCacheStatus, tilesReady } from './offline-store.js';
import { buildTileUrlList, resolveTileTemplate } from '../../../shared/sync.js';
import { PREFETCH_MAX_URLS, prefetchBox, prefetchPercent } from './offline-status-rules.js';

const BAR_LINGER_MS = 2500;
let prefetchedBox = null;

function bar() {
  let element = document.getElementById('prefetch-bar');
  if (!element) {
    element = document.createElement('div');
    element.id = 'prefetch-bar';
    const fill = document.createElement('div');
    fill.className = 'prefetch-fill';
    const label = document.createElement('div');
    label.className = 'prefetch-label';
    element.append(fill, label);
    document.body.append(element);
  }
  return element;
}

function showProgress(done, total) {
  const element = bar();
  const percent = prefetchPercent(done, total);
  element.querySelector('.prefetch-fill').style.width = `${percent}%`;
  element.querySelector('.prefetch-label').textContent = `Caching tiles… ${percent}%`;
}

function finish(text, tone) {
  const element = bar();
  element.querySelector('.prefetch-fill').style.width = '100%';
  element.querySelector('.prefetch-label').textContent = text;
  element.classList.add(tone);
  setTimeout(() => element.remove(), BAR_LINGER_MS);
}

export async function prefetchRouteTiles(waypoints = state.waypoints) {
  const worker = navigator.serviceWorker?.controller;
  if (state.tilePrefetchDone || !worker) return;
  const box = prefetchBox(state.loadedTileBbox, waypoints);
  if (!box) return;
  const template = await resolveTileTemplate();
  if (!template) return;
  const urls = buildTileUrlList(box, template);
  if (urls.length > PREFETCH_MAX_URLS) {
    console.log(`Tile prefetch: ${urls.length} tiles exceeds cap, skipping`);
    return;
  }
  showProgress(0, urls.length);
  prefetchedBox = box;
  worker.postMessage({ type: 'PRECACHE_TILES', urls });
  state.tilePrefetchDone = true;
}

async function onWorkerMessage(event) {
  const data = event.data ?? {};
  if (data.type === 'PRECACHE_PROGRESS') {
    showProgress(data.done, data.total);
  } else if (data.type === 'PRECACHE_DONE') {
    console.log(`Tile prefetch done: ${data.cached}/${data.total} cached`);
    const { cached, total } = await getTileCacheStatus(prefetchedBox ?? state.loadedTileBbox);
    if (tilesReady(cached, total)) finish('Offline ready', 'done');
    else finish(`Cached ${cached}/${total} tiles`, 'error');
    void hooks.refreshSyncStatus();
  }
}

export function setupTilePrefetchMessages() {
  navigator.serviceWorker?.addEventListener('message', (event) => void onWorkerMessage(event));
}

hooks.prefetchTilesForStops = () => void prefetchRouteTiles();
hooks.setupTilePrefetchMessages = setupTilePrefetchMessages;
