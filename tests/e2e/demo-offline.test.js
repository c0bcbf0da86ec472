// make run's offline demo in Chromium: the demo's own outside services
// (tools/outside-services/demo.mjs) and a local backend with the demo team. The printed
// PIN leads through the launcher to the demo route; the driver app's line comes from
// the local route service, its map style, tiles and glyphs from the local map services,
// and no request leaves loopback.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, test } from 'node:test';

import { HOOK_MS, WAIT_MS, fileLimit, hookLimit, testLimit, within } from '../support/limits.js';
import { REPO_ROOT, launchBrowser } from './browser/harness.js';
import { DRIVER_APP, readState, signedIn, skipReason, storedSession, vendorFromCheckout, waitFor } from './driver/support.js';

const skip = skipReason({ built: true, routing: true, page: DRIVER_APP });
// The services' start (two graph builds and the glyphs) and one long test.
fileLimit(import.meta, 12 * 60 * 1000);
const BUILD = process.env.QV_BUILD_DIR ?? path.join(REPO_ROOT, 'build');
const DEPOT = { lat: 43.7384, lon: 7.4246 };
// The route service runs our engine once per leg, each run a process of its own that
// loads the graph: on a busy machine the six legs of the loop take far longer than one
// page wait; the whole test, through the launcher to the drawn map, likewise.
const ROUTE_WAIT_MS = 4 * WAIT_MS;

let services, servicesUrl, dataHome, backend, browser, demo;

// Starts demo.mjs and answers its settings once it says it is ready.
async function startDemoServices() {
  dataHome = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-demo-data-'));
  services = spawn(process.execPath, [path.join(REPO_ROOT, 'tools/outside-services/demo.mjs'), BUILD], {
    env: { ...process.env, QV_SERVICES_PORT: '0', XDG_DATA_HOME: dataHome },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const settings = {};
  const lines = readline.createInterface({ input: services.stdout });
  const ready = (async () => {
    for await (const line of lines) {
      const setting = /^(QUORVANEL_[A-Z_]+)=(.*)$/.exec(line);
      if (setting) settings[setting[1]] = setting[2];
      const done = /^outside services ready at (\S+)$/.exec(line);
      if (done) return done[1];
    }
    throw new Error('the demo services ended before they were ready');
  })();
  servicesUrl = await within(ready, 'the demo services to be ready', HOOK_MS - 60_000);
  return settings;
}

before(async () => {
  if (skip) return;
  const settings = await startDemoServices();
  // qv-backend serves the pages' settings from its environment.
  Object.assign(process.env, settings);
  const { startBackend, signIn } = await import('../backend/harness.js');
  backend = await startBackend({ demo: true });
  demo = { ...(await signIn(backend, 'demo', backend.secrets.DEMO_PASSWORD)), pin: backend.secrets.DEMO_PIN };
  browser = await launchBrowser({ args: ['--enable-unsafe-swiftshader'] });
}, hookLimit);

after(async () => {
  await browser?.close();
  await backend?.stop();
  if (services && services.exitCode === null) {
    const ended = new Promise((resolve) => services.once('exit', resolve));
    services.kill('SIGTERM');
    await within(ended, 'the demo services to end', WAIT_MS);
  }
  if (dataHome) fs.rmSync(dataHome, { recursive: true, force: true });
}, hookLimit);

test('the demo driver signs in with the printed PIN and the route, line and map come from loopback', { timeout: 3 * testLimit.timeout, skip }, async () => {
  const { page, context, pageErrors } = await browser.newPage({
    geolocation: { latitude: DEPOT.lat, longitude: DEPOT.lon, accuracy: 5 },
  });
  const requests = [];
  const answered = [];
  context.on('request', (request) => requests.push(request.url()));
  context.on('response', (response) => answered.push({ url: response.url(), status: response.status() }));
  await signedIn(context, storedSession(demo.team), demo.token);
  await vendorFromCheckout(context);

  await page.goto(`${backend.url}/index.html`);
  await page.getByRole('button', { name: 'Select Demo Driver' }).click({ timeout: WAIT_MS });
  await page.keyboard.type(demo.pin);
  await page.getByText('Truck 1').click({ timeout: WAIT_MS });
  await page.getByText('Harbour loop').click({ timeout: WAIT_MS });
  await page.waitForURL((url) => url.pathname === '/apps/quorvanel/webapp/', { timeout: WAIT_MS });

  const pageState = (fn, what, ms = WAIT_MS) => waitFor(() => readState(page, fn), `page state: ${what}`, ms);
  await pageState((s) => s.waypoints.length === 6, 'the six published rows');
  await pageState((s) => (s.routeData?.geometry?.coordinates?.length ?? 0) > 20, 'the loop from the route service', ROUTE_WAIT_MS);
  await pageState((s) => s.map?.loaded() && s.map.isStyleLoaded(), 'the map and its style', ROUTE_WAIT_MS);
  const loop = await readState(page, (s) => ({ legs: s.routeData.legs.length, distance: s.routeData.distance }));
  assert.equal(loop.legs, 6, 'depot, five stops and back');
  assert.ok(loop.distance > 5000 && loop.distance < 30000, `a loop over Monaco's streets: ${loop.distance} m`);

  const served = (pattern) => answered.filter((a) => a.url.startsWith(servicesUrl) && pattern.test(new URL(a.url).pathname));
  const routeReplies = served(/^\/route\/v1\/driving\//);
  assert.ok(routeReplies.length > 0 && routeReplies.every((a) => a.status === 200), 'the line came from the local route service');
  const tileJson = served(/^\/planet$/);
  assert.ok(tileJson.length > 0 && tileJson.every((a) => a.status === 200), 'the TileJSON');
  const tiles = served(/^\/planet\/\d+\/\d+\/\d+\.pbf$/);
  assert.ok(tiles.length > 0 && tiles.every((a) => a.status === 200), 'the vector tiles');
  assert.ok(served(/^\/fonts\//).some((a) => a.status === 200), 'the glyphs');
  assert.ok(served(/^\/sprites\//).some((a) => a.status === 200), 'the sprite');

  const outside = requests.filter((url) => {
    const { protocol, hostname } = new URL(url);
    return !['data:', 'blob:'].includes(protocol) && !['127.0.0.1', 'localhost', '[::1]'].includes(hostname);
  });
  assert.deepEqual(outside, [], 'every request stays on loopback');
  assert.deepEqual(pageErrors, []);
  await context.close();
});
