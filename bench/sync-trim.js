// The tile cache's trim and the offline status refresh over a full cache, in Chromium
// with the driver app's real service worker. Five routes are stored on the device, each
// with a tile box of about 3000 tiles; the cache holds 8100 entries: 1000 tiles of each
// stored route (cached first, so the oldest) and 3100 others. Prints, per run, the time
// of one trim (asked through an empty precache, which trims and reports back), the
// entries it removed, and the time of a sync status of a stored route: the first after the
// trim (which lists the cache) and the next (answered by the kept key list).
//
//   node bench/sync-trim.js [runs]
import { evaluateWithin, launchBrowser } from '../tests/e2e/browser/harness.js';
import { startPageServer } from '../tests/e2e/browser/page-server.js';

const RUNS = Number(process.argv[2] ?? 3);
const TILES = 'http://127.0.0.1:9/planet';

const browser = await launchBrowser();
const server = await startPageServer();
const results = [];
try {
  for (let run = 1; run <= RUNS; run += 1) {
    const { page, context } = await browser.newPage();
    // A page of the driver app's folder (the page server's 404 answer), so the worker's
    // scope covers it without the app's own start-up.
    await page.goto(`${server.url}/apps/quorvanel/webapp/bench-page`);
    const figures = await evaluateWithin(page, 300000, async (tiles) => {
      const store = await import('./offline-store.js');
      const sync = await import('../../../shared/sync.js');
      const boxes = Array.from({ length: 5 }, (_, i) => ({ west: 7 + i * 1.2, east: 8 + i * 1.2, south: 43, north: 43.72 }));
      for (const [i, box] of boxes.entries()) {
        await store.saveRouteOffline(100 + i, { waypoints: [{ lat: 43.1, lon: 7.1 }], meta: { name: `R${i}`, tile_bbox: box }, osrmResponse: { legs: [] } });
      }
      const routeTiles = boxes.map((box) => sync.buildTileUrlList(box, `${tiles}/{z}/{x}/{y}.pbf`, 'http://127.0.0.1:9').slice(0, -8));
      const cache = await caches.open('quorvanel-tiles-v3');
      const body = new Uint8Array(64);
      const urls = [...routeTiles.flatMap((list) => list.slice(-1000)), ...Array.from({ length: 3100 }, (_, i) => `${tiles}/14/${i}/1.pbf`)];
      for (let i = 0; i < urls.length; i += 200) {
        await Promise.all(urls.slice(i, i + 200).map((url) => cache.put(url, new Response(body))));
      }
      const registration = await navigator.serviceWorker.register('sw.js', { type: 'module' });
      await navigator.serviceWorker.ready;
      const worker = registration.active;
      const done = new Promise((resolve) =>
        navigator.serviceWorker.addEventListener('message', (event) => event.data?.type === 'PRECACHE_DONE' && resolve()),
      );
      if (!navigator.serviceWorker.controller) {
        await new Promise((resolve) => navigator.serviceWorker.addEventListener('controllerchange', resolve, { once: true }));
      }
      const before = (await cache.keys()).length;
      const t0 = performance.now();
      worker.postMessage({ type: 'PRECACHE_TILES', urls: [] });
      await done;
      const trimMs = performance.now() - t0;
      const after = (await cache.keys()).length;
      const t1 = performance.now();
      const status = await sync.getRouteSyncStatus({
        routeNumber: 100,
        deps: { getOfflineStatus: store.getOfflineStatus, getTileBboxFromOffline: async () => boxes[0] },
      });
      const statusMs = performance.now() - t1;
      // The next refresh, with no write since: the kept key list answers.
      const t2 = performance.now();
      const again = await sync.getRouteSyncStatus({
        routeNumber: 100,
        deps: { getOfflineStatus: store.getOfflineStatus, getTileBboxFromOffline: async () => boxes[0] },
      });
      const nextMs = performance.now() - t2;
      if (again.tileStatus.cached !== status.tileStatus.cached) throw new Error('the two refreshes disagree');
      const held = new Set((await cache.keys()).map((request) => request.url));
      const kept = routeTiles.every((list) => list.slice(-1000).every((url) => held.has(url)));
      return { before, after, trimMs, statusMs, nextMs, tiles: status.tileStatus, kept };
    }, TILES);
    results.push(figures);
    console.log(
      `run ${run}: trim ${figures.before} → ${figures.after} entries in ${figures.trimMs.toFixed(0)} ms; ` +
        `status refresh ${figures.statusMs.toFixed(0)} ms after the trim, ${figures.nextMs.toFixed(0)} ms the next time (route tiles ${figures.tiles.cached}/${figures.tiles.total}); ` +
        `stored routes' tiles all kept: ${figures.kept}`,
    );
    await context.close();
  }
  const median = (values) => values.sort((a, b) => a - b)[Math.floor(values.length / 2)];
  console.log(
    `median: trim ${median(results.map((r) => r.trimMs)).toFixed(0)} ms, status refresh after the trim ${median(results.map((r) => r.statusMs)).toFixed(0)} ms, ` +
      `the next ${median(results.map((r) => r.nextMs)).toFixed(0)} ms`,
  );
} finally {
  await browser.close();
  await server.stop?.();
}
