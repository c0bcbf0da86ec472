import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  buildTileUrlList,
  buildSyncStatusItems,
  cacheTiles,
  formatCoordinate,
  getRouteSyncStatus,
  isPartialTileResult,
  precomputePoints,
  precomputeRoutePolyline,
  syncRouteOffline,
  buildReroutingGraphInShell,
} from '../../desktop-dist/shared/sync.js';
import { boxTileRanges, getTileCacheStatus } from '../../desktop-dist/apps/quorvanel/webapp/offline-store.js';
import { noteTileCacheChanged } from '../../desktop-dist/apps/quorvanel/webapp/tile-cache-index.js';

const limit = { timeout: 30000 };
const TILE_BASE = 'http://127.0.0.1:9/tiles';
const TEMPLATE = 'http://127.0.0.1:9/tiles/planet/{z}/{x}/{y}.pbf';
// A box around Monaco, small enough for a short list.
const BOX = { west: 7.40, south: 43.72, east: 7.44, north: 43.75 };

// A Cache API over a Map, enough for the sync and the count.
function memoryCaches() {
  const stores = new Map();
  const open = async (name) => {
    if (!stores.has(name)) stores.set(name, new Map());
    const entries = stores.get(name);
    return {
      // A fresh reply each time, as the Cache API answers.
      match: async (url) => entries.get(String(url))?.clone(),
      put: async (url, response) => void entries.set(String(url), response),
      keys: async () => [...entries.keys()].map((url) => ({ url })),
    };
  };
  return { open, stores };
}

const reply = (status, body = 'x', headers = {}) => new Response(status === 204 ? null : body, { status, headers });

// A backend client over two tables, recording the route row's updates.
function fakeBackend({ rows, route, waypointError = null }) {
  const updates = [];
  const client = {
    updates,
    from(table) {
      const q = {
        select: () => q,
        eq: () => q,
        limit: () => q,
        order: () => q,
        range: () => q,
        update: (columns) => {
          updates.push(columns);
          Object.assign(route, columns);
          return q;
        },
        then: (resolve, reject) =>
          Promise.resolve(
            table === 'map_routes'
              ? { data: [route], error: null }
              : { data: waypointError ? null : rows, error: waypointError },
          ).then(resolve, reject),
      };
      return q;
    },
  };
  return client;
}

const STOPS = [
  { id: 'h', sort_order: 0, lat: 43.73, lon: 7.42, is_home: true },
  { id: 'a', sort_order: 1, lat: 43.74, lon: 7.43 },
  { id: 'b', sort_order: 2, lat: 43.735, lon: 7.415, photo_status: 'found', photo_url: 'http://127.0.0.1:9/p/1.jpg' },
];
const OSRM_OK = {
  code: 'Ok',
  routes: [{ distance: 1, duration: 1, legs: [], geometry: { type: 'LineString', coordinates: [[7.42, 43.73], [7.43, 43.74]] } }],
};

describe('tile list', limit, () => {
  test('zooms ascending, columns west to east, rows north to south, then the seven map files', () => {
    const urls = buildTileUrlList(BOX, TEMPLATE, TILE_BASE);
    const ranges = boxTileRanges(BOX);
    const tiles = ranges.reduce((n, r) => n + (r.x1 - r.x0 + 1) * (r.y1 - r.y0 + 1), 0);
    assert.equal(urls.length, tiles + 8);
    const z14 = ranges.at(-1);
    // The box's edges are both included: the first and the last tile of zoom 14.
    const firstZ14 = urls.findIndex((u) => u.includes('/14/'));
    assert.equal(urls[firstZ14], `http://127.0.0.1:9/tiles/planet/14/${z14.x0}/${z14.y0}.pbf`);
    assert.equal(urls[firstZ14 + 1], `http://127.0.0.1:9/tiles/planet/14/${z14.x0}/${z14.y0 + 1}.pbf`);
    assert.equal(urls[tiles - 1], `http://127.0.0.1:9/tiles/planet/14/${z14.x1}/${z14.y1}.pbf`);
    assert.equal(urls[0], `http://127.0.0.1:9/tiles/planet/8/${ranges[0].x0}/${ranges[0].y0}.pbf`);
    assert.deepEqual(urls.slice(tiles), [
      `${TILE_BASE}/styles/bright`,
      `${TILE_BASE}/planet`,
      `${TILE_BASE}/sprites/ofm_f384/ofm.json`,
      `${TILE_BASE}/sprites/ofm_f384/ofm.png`,
      `${TILE_BASE}/sprites/ofm_f384/ofm@2x.json`,
      `${TILE_BASE}/sprites/ofm_f384/ofm@2x.png`,
      `${TILE_BASE}/fonts/Noto%20Sans%20Regular/0-255.pbf`,
      `${TILE_BASE}/fonts/Noto%20Sans%20Regular/256-511.pbf`,
    ]);
  });

  test('the count finds only vector tiles of the box; 80 % of them make the map present', async () => {
    const caches = memoryCaches();
    const urls = buildTileUrlList(BOX, TEMPLATE, TILE_BASE);
    const cache = await caches.open('quorvanel-tiles-v3');
    const tiles = urls.filter((u) => u.endsWith('.pbf') && !u.includes('/fonts/'));
    const keep = Math.ceil(tiles.length * 0.8);
    for (const url of [...tiles.slice(0, keep - 1), ...urls.slice(tiles.length)]) await cache.put(url, reply(200));
    let status = await getTileCacheStatus(BOX, undefined, caches);
    assert.deepEqual(status, { cached: keep - 1, total: tiles.length });
    assert.equal(buildSyncStatusItems({ offline: {}, tileStatus: status }).items[3].ok, false);
    // Every writer of the cache notes its change; the count after it sees the new tile.
    await cache.put(tiles[keep - 1], reply(200));
    await noteTileCacheChanged(cache);
    status = await getTileCacheStatus(BOX, undefined, caches);
    assert.equal(buildSyncStatusItems({ offline: {}, tileStatus: status }).items[3].ok, true);
    // The cache deleted and made again (site data cleared) is counted afresh.
    caches.stores.delete('quorvanel-tiles-v3');
    const again = await caches.open('quorvanel-tiles-v3');
    await again.put(tiles[0], reply(200));
    assert.deepEqual(await getTileCacheStatus(BOX, undefined, caches), { cached: 1, total: tiles.length });
  });

  test('path numbers are plain finite decimals; unusable rows are left out; home closes the loop', () => {
    assert.equal(formatCoordinate(1e-7), '0.0000001');
    assert.equal(formatCoordinate(7.42), '7.42');
    assert.equal(formatCoordinate('NaN'), null);
    assert.equal(formatCoordinate(Infinity), null);
    const points = precomputePoints([{ lat: 1, lon: 2 }, { lat: 3, lon: 4, is_home: true }, { lat: 'x', lon: 5 }]);
    assert.deepEqual(points, [['2', '1'], ['4', '3'], ['4', '3']]);
  });
});

describe('precompute retries', limit, () => {
  const env = (fetch) => ({ fetch, osrmBase: 'http://127.0.0.1:9/osrm', osrmTimeoutMs: 50 });
  const never = () => new Promise(() => {});
  const cases = [
    ['time-out twice', [never, never], /^OSRM timed out after 60s \(127\.0\.0\.1 is overloaded/, 2],
    ['503 then Ok', [() => reply(503), () => reply(200, JSON.stringify(OSRM_OK))], null, 2],
    ['Chromium\'s dropped connection', [() => Promise.reject(new TypeError('Failed to fetch')), () => reply(200, JSON.stringify(OSRM_OK))], null, 2],
    ['WebKit\'s dropped connection', [() => Promise.reject(new TypeError('Load failed')), () => reply(200, JSON.stringify(OSRM_OK))], null, 2],
    ['a reply that is not JSON', [() => reply(200, '<html>'), () => reply(200, JSON.stringify(OSRM_OK))], /^OSRM unreachable: /, 1],
    ['two status errors', [() => reply(502), () => reply(503)], /^OSRM unreachable: HTTP 503$/, 2],
  ];
  for (const [name, answers, reason, calls] of cases) {
    test(name, async () => {
      const seen = [];
      const labels = [];
      const backend = fakeBackend({ rows: STOPS, route: {} });
      const result = await precomputeRoutePolyline(backend, 5, {
        onProgress: (l) => labels.push(l),
        env: env((url) => answers[seen.push(url) - 1]()),
      });
      assert.equal(seen.length, calls);
      if (reason) {
        assert.equal(result.ok, false);
        assert.match(result.reason, reason);
        assert.equal(backend.updates.length, 0);
      } else {
        assert.deepEqual(result, { ok: true });
        assert.ok(Math.abs(backend.updates[0].tile_bbox.west - 7.39) < 1e-9);
      }
      assert.deepEqual(labels, calls === 2 ? ['OSRM slow, retrying (attempt 2)…'] : []);
      assert.match(seen[0], /\/route\/v1\/driving\/7\.42,43\.73;7\.43,43\.74;7\.415,43\.735;7\.42,43\.73\?overview=full&geometries=geojson&steps=true&continue_straight=true$/);
    });
  }
});

describe('the sequence', limit, () => {
  // A tile server over `tileAnswer(url, index)`; the OSRM answer is fixed.
  function world({ tileAnswer = () => reply(200), tileJson = () => reply(200, JSON.stringify({ tiles: [TEMPLATE] })), shell = null } = {}) {
    const fetched = [];
    let n = 0;
    const fetch = async (url) => {
      fetched.push(url);
      if (url.includes('/route/v1/')) return reply(200, JSON.stringify(OSRM_OK));
      if (url.endsWith('/tiles/planet')) return tileJson();
      return tileAnswer(url, n++);
    };
    return { fetched, env: { fetch, caches: memoryCaches(), shell, tileBase: TILE_BASE, osrmBase: 'http://127.0.0.1:9/osrm' } };
  }
  const saved = () => {
    const records = [];
    return { records, saveRouteOffline: async (n, record) => void records.push(record) };
  };

  test('a first sync precomputes, stores the fuller record and every tile; a second downloads nothing', async () => {
    const w = world();
    const backend = fakeBackend({ rows: STOPS, route: { name: 'North', notes: 'Gate 4', weekdays: [1, 3] } });
    const deps = { ...saved(), loadRouteOffline: async () => ({ meta: { driverName: 'Ann', truckName: 'T1' } }) };
    const labels = [];
    const first = await syncRouteOffline({ routeNumber: 5, supabase: backend, deps, onProgress: (l) => labels.push(l), env: w.env });
    assert.equal(first.ok, true);
    assert.equal(first.tileResult.done, first.tileResult.total);
    assert.deepEqual(
      Object.fromEntries(['name', 'notes', 'weekdays', 'driverName', 'truckName'].map((k) => [k, deps.records[0].meta[k]])),
      { name: 'North', notes: 'Gate 4', weekdays: [1, 3], driverName: 'Ann', truckName: 'T1' },
    );
    assert.deepEqual(labels.slice(0, 4), ['Computing route…', 'Fetching waypoints…', 'Saving to device…', 'Resolving tile server…']);
    assert.ok(labels.includes('Caching photos 1/1'));
    assert.equal(labels.at(-1), 'Synced');
    const before = w.fetched.length;
    const second = await syncRouteOffline({ routeNumber: 5, supabase: backend, deps, env: w.env });
    assert.equal(second.ok, true);
    // Only the TileJSON: no routing request, no tile, no photo.
    assert.deepEqual(w.fetched.slice(before), [`${TILE_BASE}/planet`]);
  });

  test('a tile server that cannot be read fails the sync, yet photos and the graph step run', async () => {
    const calls = [];
    const shell = { core: { call: async (name, args) => void calls.push([name, args]) } };
    const w = world({ tileJson: () => Promise.reject(new TypeError('Failed to fetch')), shell });
    const backend = fakeBackend({ rows: STOPS, route: {} });
    const result = await syncRouteOffline({ routeNumber: 5, supabase: backend, deps: saved(), env: w.env });
    assert.equal(result.ok, false);
    assert.equal(result.reason, 'Tile server unreachable');
    assert.equal(result.tileResult.total, 0);
    assert.ok(w.fetched.includes('http://127.0.0.1:9/p/1.jpg'));
    assert.equal(calls[0][0], 'build_routing_graph');
    const box = backend.updates[0].tile_bbox;
    assert.ok(Math.abs(calls[0][1].south - (box.south - 0.08)) < 1e-9 && Math.abs(calls[0][1].east - (box.east + 0.08)) < 1e-9);
  });

  test('a sync without the Cache API fails with its reason', async () => {
    const w = world();
    w.env.caches = null;
    const result = await syncRouteOffline({ routeNumber: 5, supabase: fakeBackend({ rows: STOPS, route: {} }), deps: saved(), env: w.env });
    assert.deepEqual([result.ok, result.reason], [false, 'Cache API unavailable']);
  });

  test('refused replies are failures and never stored: 204, empty, error status, thrown', async () => {
    const answers = [() => reply(204), () => reply(200, '', { 'content-length': '0' }), () => reply(500), () => Promise.reject(new TypeError('Load failed'))];
    const w = world({ tileAnswer: (url, i) => (i < 4 ? answers[i]() : reply(200)) });
    const result = await cacheTiles(BOX, { env: w.env });
    assert.equal(result.failed, 4);
    assert.equal(result.done, result.total - 4);
    assert.deepEqual(result.failures.map((f) => f.status ?? f.message), [204, 200, 500, 'Load failed']);
    assert.equal(result.failures[1].contentLength, '0');
    const held = [...w.env.caches.stores.get('quorvanel-tiles-v3').keys()].filter((url) => !url.includes('/__quorvanel/'));
    assert.equal(held.length, result.total - 4);
  });

  test('partial at more than a tenth of the list', () => {
    assert.equal(isPartialTileResult({ total: 100, failed: 10 }), false);
    assert.equal(isPartialTileResult({ total: 100, failed: 11 }), true);
    assert.equal(isPartialTileResult({ total: 0, failed: 0 }), false);
  });

  test('a graph build refused by the shell keeps its reason; a text rejection is used as it stands', async () => {
    const shell = { core: { call: async () => Promise.reject('No drivable roads') } };
    assert.deepEqual(await buildReroutingGraphInShell(5, BOX, { shell }), { ok: false, reason: 'Reroute graph build failed: No drivable roads' });
    assert.equal((await buildReroutingGraphInShell(5, BOX, { shell: null })).ok, true);
    assert.deepEqual(await buildReroutingGraphInShell(5, null, { shell }), { ok: false, reason: 'No bbox' });
  });

  test('one published stop: nothing is written', async () => {
    const backend = fakeBackend({ rows: STOPS.slice(0, 1), route: {} });
    const deps = saved();
    const result = await syncRouteOffline({ routeNumber: 5, supabase: backend, deps, env: world().env });
    assert.deepEqual(result, { ok: false, reason: 'No waypoints published' });
    assert.equal(deps.records.length, 0);
  });
});

describe('status items', limit, () => {
  const all = { hasWaypoints: true, hasOsrm: true, hasMeta: true, syncedAt: 7 };
  test('outside the shell the graph is "Desktop only"; inside, a missing graph is optional', async () => {
    const caches = memoryCaches();
    const deps = { getOfflineStatus: async () => all, getTileBboxFromOffline: async () => null };
    const outside = await getRouteSyncStatus({ routeNumber: 5, deps, env: { caches, shell: null } });
    assert.deepEqual(outside.items.at(-1), { key: 'reroute', label: 'Reroute directions', ok: true, detail: 'Desktop only' });
    assert.deepEqual(outside.missing, ['Map tiles']);
    assert.equal(outside.items[3].detail, '—');

    const items = buildSyncStatusItems({ offline: all, tileStatus: { cached: 4, total: 4 }, inShell: true, hasGraph: false });
    assert.equal(items.allReady, true);
    assert.deepEqual(items.items.at(-1), { key: 'reroute', label: 'Reroute directions', ok: false, optional: true, detail: 'Optional — online fallback' });
    const shell = { core: { call: async (name) => (name === 'has_routing_graph' ? Promise.reject(new Error('x')) : null) } };
    const inside = await getRouteSyncStatus({ routeNumber: 5, deps, env: { caches, shell } });
    assert.equal(inside.items.at(-1).ok, false);
  });
  test('three of four tiles are not enough', () => {
    const { items, missing, allReady } = buildSyncStatusItems({ offline: all, tileStatus: { cached: 3, total: 4 } });
    assert.deepEqual([items[3].ok, items[3].detail, missing, allReady], [false, '3/4', ['Map tiles'], false]);
  });
  test('the status needs the offline store', async () => {
    await assert.rejects(getRouteSyncStatus({ routeNumber: 1 }), /deps.getOfflineStatus required/);
    await assert.rejects(syncRouteOffline({ routeNumber: 1 }), /deps.saveRouteOffline is required/);
  });
});

describe('progress texts', limit, () => {
  test('the sync button\'s fill follows the label', async () => {
    const { syncLabelPercent } = await import('../../desktop-dist/apps/quorvanel/webapp/offline-status-rules.js');
    const cases = [
      ['Computing route…', 8],
      ['Caching tiles 120/480', 25],
      ['Caching tiles 120 / 0', 0],
      ['Synced', 100],
      ['Synced (partial)', 100],
      ['Saving to device…', 25],
      ['Resolving tile server…', 8],
      ['OSRM slow, retrying (attempt 2)…', 0],
      ['Caching photos 3/2', 100],
    ];
    for (const [label, percent] of cases) assert.equal(syncLabelPercent(label), percent, label);
  });
  test('the console bar takes a trailing count as its fraction', async () => {
    const { labelFraction, barProgress } = await import('../../desktop-dist/admin/route-sync.js');
    assert.deepEqual(labelFraction('Caching tiles 30/120'), { done: 30, total: 120, label: 'Caching tiles' });
    assert.deepEqual(labelFraction('Computing route…'), { done: 0, total: 1, label: 'Computing route…' });
    assert.deepEqual(barProgress(30, 120, 'Caching tiles'), { width: '25%', text: '25% · Caching tiles', done: false });
    assert.deepEqual(barProgress(0, 1, 'Computing route…'), { width: '0%', text: 'Computing route…', done: false });
    assert.deepEqual(barProgress(5, 5, 'Synced ✓'), { width: '100%', text: '100% · Synced ✓', done: true });
  });
});

describe('trim', limit, () => {
  test('the oldest entries go, but never what a stored route needs', async () => {
    const { protectedEntries, selectTrimVictims } = await import('../../desktop-dist/apps/quorvanel/webapp/tile-cache-rules.js');
    const records = [
      { meta: { tile_bbox: BOX }, waypoints: [{ photo_status: 'manual', photo_url: 'http://127.0.0.1:9/p/kept.jpg' }] },
      { meta: null, waypoints: null },
    ];
    const keep = protectedEntries(records, TILE_BASE);
    const routeUrls = buildTileUrlList(BOX, TEMPLATE, TILE_BASE);
    // The stored route's entries were cached first, so they are the oldest.
    const others = Array.from({ length: 30 }, (_, i) => `http://127.0.0.1:9/tiles/planet/14/${i}/1.pbf`);
    const keys = [...routeUrls, 'http://127.0.0.1:9/p/kept.jpg', ...others];
    const cap = keys.length - 10;
    assert.deepEqual(selectTrimVictims(keys, keep, cap), others.slice(0, 10));
    // Past the cap the protected entries stay anyway.
    assert.deepEqual(selectTrimVictims(keys, keep, 5), others);
    assert.deepEqual(selectTrimVictims(keys, keep, keys.length), []);
    // Without stored routes the oldest go first.
    assert.deepEqual(selectTrimVictims(keys, protectedEntries([], TILE_BASE), keys.length - 2), keys.slice(0, 2));
  });
});
