// Route sync in the real desktop window (WebKitGTK under Xvfb, through WebKitWebDriver):
// a published Monaco route is synced at the start gate against the real local backend,
// the fake tile and routing services and a loopback Overpass stand-in serving the Monaco
// extract, so the shell builds the route's graph into its own data folder. Then the
// outside world goes (the fakes and the backend stopped) and the reloaded page runs from
// the device: the route from the offline store, the synced tiles from the service
// worker's cache (a module worker importing the shared settings), 504 for the rest.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, ARTIFACTS_DIR } from './browser/harness.js';
import { startOutsideServices, mountMapServices, mountOsrmStandIn } from '../../tools/outside-services/outside-services.js';
import { MONACO_EXTRACT, readExtract, startOverpassStandIn } from '../../tools/outside-services/routing-service.js';
import { startBackend } from '../backend/harness.js';
import { closeWindow, openWindow, signedInTeam, startShell, waitFor, windowSkip } from './shell/app-env.js';
import { fileLimit, hookLimit } from '../support/limits.js';

fileLimit(import.meta);

const skip = windowSkip({
  backend: true,
  also: [[!existsSync(MONACO_EXTRACT), `the Monaco extract is not at ${MONACO_EXTRACT} (QV_OSM_DIR names its folder)`]],
});

const ROUTE = 41;
// The depot first, then three stops, all inside the extract.
const STOPS = [
  [43.7384, 7.4246],
  [43.7311, 7.4197],
  [43.7402, 7.4270],
  [43.7452, 7.4290],
];

let browser;
let services;
let overpass;
let backend;
let shell;
let session;
let home;
let origin;

async function must(promise, what) {
  const { data, error } = await promise;
  if (error) throw new Error(`${what}: ${error.message}`);
  return data;
}

// The z/x/y of the tile holding a point.
function tileOf(z, lat, lon) {
  const n = 2 ** z;
  const rad = (lat * Math.PI) / 180;
  return [z, Math.floor(((lon + 180) / 360) * n), Math.floor(((1 - Math.asinh(Math.tan(rad)) / Math.PI) / 2) * n)];
}

before(async () => {
  if (skip) return;
  // The glyph ranges are drawn once in Chromium; the shell only fetches them.
  browser = await launchBrowser();
  services = await startOutsideServices();
  const map = await mountMapServices(services, { newPage: browser.newPage });
  mountOsrmStandIn(services);
  await browser.close();
  browser = null;
  overpass = await startOverpassStandIn(await readExtract());

  backend = await startBackend();
  const signed = await signedInTeam(backend, 'harbour', 'sync pass 2', 'Harbour depot');
  const { client } = signed;
  await must(client.from('map_routes').insert({ route_number: ROUTE, name: 'Harbour 41', notes: 'Gate code 4410', is_active: true }), 'route');
  await must(
    client.from('map_published_waypoints').insert(
      STOPS.map(([lat, lon], i) => ({
        route_number: ROUTE,
        sort_order: i,
        is_home: i === 0,
        address: i === 0 ? 'Depot, Quai Antoine' : `${i} Rue Grimaldi`,
        lat,
        lon,
      })),
    ),
    'published stops',
  );

  shell = await startShell({
    name: 'sync-shell',
    backend,
    env: { ...map.settings, QUORVANEL_OVERPASS_ENDPOINTS: overpass.url, QUORVANEL_SETTING_OSRM_ROUTE_URL: services.url },
  });
  ({ home, origin } = shell);
  session = await openWindow(shell, { timeouts: { script: 30000, pageLoad: 30000 }, team: signed });
}, hookLimit);

after(async () => {
  // A content process that ended mid-test is named in the window's log.
  for (const line of shell?.driver?.output().split('\n').filter((l) => l.includes('content process')) ?? []) console.error(line);
  await closeWindow({ session, ...shell });
  await browser?.close();
  await services?.stop();
  await overpass?.stop();
  await backend?.stop();
}, hookLimit);

const goText = () => session.execute(`return document.getElementById('route-go-btn')?.textContent ?? null;`);
const gateSeen = () => session.execute(`return [document.getElementById('route-go-btn')?.textContent ?? 'no gate',
  document.querySelector('.gate-not-synced')?.textContent ?? '',
  [...document.querySelectorAll('.offline-warning')].map((t) => t.textContent).join(' / ')];`);
async function waitGo(text, ms) {
  await waitFor(async () => (await goText()) === text, `the gate to show ${text}`, ms).catch(async (error) => {
    throw new Error(`${error.message}: the gate shows ${JSON.stringify(await gateSeen())}`);
  });
}
// A press of a page's button, made from a task of the page's own once the script has
// answered. Run inside the script, the button's handler (the sync, the run start, the
// CONFIG sheet with its camera probe) works within the driver's command, and an answer
// lost there fails the command though the page goes on.
async function press(id) {
  // Looked up again in the task: the page may have drawn the button anew meanwhile.
  const found = await session.execute(`const id = arguments[0];
    setTimeout(() => document.getElementById(id)?.click());
    return Boolean(document.getElementById(id));`, [id]);
  assert.equal(found, true, `the button #${id}`);
}
const openDriverApp = () => session.navigate(`${origin}/apps/quorvanel/webapp/index.html?route=${ROUTE}`);

test('synced at the gate in the window, then run from the device with the world gone', { skip, timeout: 240000 } /* a graph build and two page loads in one window */, async () => {
  await openDriverApp();
  await waitFor(async () => (await session.execute(`return Boolean(navigator.serviceWorker?.controller);`)), 'the service worker to take the page')
    .catch(async (error) => {
      // Registering again names the reason the page's own registration failed.
      const why = await session.run(`try { await navigator.serviceWorker.register('sw.js', { type: 'module' }); return 'registered now'; }
        catch (x) { const r = await fetch('sw.js'); return \`\${x}; sw.js answered \${r.status} \${r.headers.get('content-type')}\`; }`);
      throw new Error(`${error.message}: ${JSON.stringify(why)}`);
    });
  await waitGo('SYNC');
  await press('route-go-btn');
  // The gate may offer GO once the tiles are in, while the graph (optional) is still
  // being built from the whole extract: the sync's own end is waited for.
  const result = await waitFor(() => session.execute(`return window._syncDebug?.attempts?.at(-1)?.result ?? null;`), 'the sync to end', 120000);
  assert.deepEqual([result.ok, result.rerouteResult], [true, { ok: true }], JSON.stringify(result));
  await waitGo('GO →');

  // Before a run the directions bar (and its CONFIG button) is hidden: press it anyway.
  await press('nav-config-toggle');
  const reroute = await waitFor(
    () => session.execute(`return document.querySelector('#offline-footer .offline-item[data-key="reroute"]')?.textContent ?? null;`),
    'the CONFIG sheet',
  );
  assert.match(reroute, /^✓Reroute directions/, `the sync answered ${JSON.stringify(result)}`);
  assert.equal(await session.execute(`return document.querySelector('#offline-footer .config-title').textContent;`), '● CONFIG READY');
  const data = join(home, 'data');
  const files = existsSync(data) ? readdirSync(data, { recursive: true }) : [];
  const graphFile = files.find((f) => f.endsWith(`routing-graphs/${ROUTE}.bin`));
  assert.ok(graphFile, `the graph file under the data folder, which holds ${JSON.stringify(files)}`);
  assert.ok(statSync(join(data, graphFile)).size > 0);

  await press('route-go-btn');
  await waitFor(async () => (await session.execute(`return window.__quorvanelRouteActive === true;`)), 'the run to start');

  const [z, x, y] = tileOf(14, STOPS[0][0], STOPS[0][1]);
  const synced = `${services.url}/planet/${z}/${x}/${y}.pbf`;
  const unsynced = `${services.url}/planet/14/100/100.pbf`;
  const cached = await session.run(`return Boolean(await caches.match(a[0]));`, [synced]);
  assert.deepEqual(cached, { value: true });

  // The outside world goes.
  await services.stop();
  services = null;
  await overpass.stop();
  overpass = null;
  await backend.stop();
  backend = null;

  await openDriverApp();
  await waitFor(
    async () => (await session.execute(`return document.querySelectorAll('#waypoint-list .waypoint-item').length;`)) === STOPS.length,
    'the stop list from the device',
  );
  assert.match(await session.execute(`return document.getElementById('driver-truck-info').textContent;`), /OFFLINE/);
  await waitFor(async () => (await session.execute(`return Boolean(navigator.serviceWorker?.controller);`)), 'the service worker on the reloaded page');
  const offline = await session.run(`const hit = await fetch(a[0]);
    const miss = await fetch(a[1]);
    return { hit: [hit.status, (await hit.arrayBuffer()).byteLength > 0], miss: [miss.status, miss.statusText] };`, [synced, unsynced]);
  assert.deepEqual(offline, { value: { hit: [200, true], miss: [504, 'Offline, no cached tile'] } });

  const drawn = await session.run(`
    const { state } = await import('/apps/quorvanel/webapp/state.js');
    for (let i = 0; i < 300 && !state.mapLoaded; i += 1) await new Promise((r) => setTimeout(r, 100));
    if (!state.mapLoaded) return { loaded: false };
    await new Promise((resolve) => { state.map.once('idle', resolve); state.map.triggerRepaint(); });
    return { loaded: true, streets: state.map.queryRenderedFeatures({ layers: ['highway-minor', 'highway-primary', 'highway-secondary-tertiary'] }).length };`);
  assert.equal(drawn.value?.loaded, true, JSON.stringify(drawn));
  assert.ok(drawn.value.streets > 0, `cached streets drawn: ${JSON.stringify(drawn.value)}`);
  mkdirSync(ARTIFACTS_DIR, { recursive: true });
  writeFileSync(join(ARTIFACTS_DIR, 'driver-sync-shell.png'), Buffer.from(await session.screenshot(), 'base64'));
});
