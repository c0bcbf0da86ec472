// The driver app inside the real desktop shell (WebKitGTK under Xvfb, driven through
// WebKitWebDriver): the map library runs on WebGL 2 and draws the fake tile service's
// streets. The route comes from the device copy, as on a truck without a network.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, ARTIFACTS_DIR } from './browser/harness.js';
import { startOutsideServices, mountMapServices } from '../../tools/outside-services/outside-services.js';
import { closeWindow, openWindow, startShell, waitFor, windowSkip } from './shell/app-env.js';
import { fileLimit, hookLimit, testLimit } from '../support/limits.js';

fileLimit(import.meta);

const skip = windowSkip();

let browser;
let services;
let shell;
let session;
let origin;

before(async () => {
  if (skip) return;
  // The glyph ranges are drawn once in Chromium; the shell only fetches them.
  browser = await launchBrowser();
  services = await startOutsideServices();
  const map = await mountMapServices(services, { newPage: browser.newPage });
  await browser.close();
  browser = null;
  // No backend: the route is read from the device.
  shell = await startShell({ name: 'driver-shell', backend: { url: 'http://127.0.0.1:9', key: 'key' }, env: map.settings });
  ({ origin } = shell);
  session = await openWindow(shell, { timeouts: { script: 30000, pageLoad: 30000 } });
}, hookLimit);

after(async () => {
  await closeWindow({ session, ...shell });
  await browser?.close();
  await services?.stop();
}, hookLimit);

test('the driver app draws the fake tiles on WebGL 2 in the shell', { ...testLimit, skip }, async () => {
  // Seeded from a plain file of the origin: the pages themselves move on by their gates.
  await session.navigate(`${origin}/shared/version.js`);
  const seeded = await session.run(`
    localStorage.setItem('quorvanel_team_session', JSON.stringify({ teamId: 'team-1', teamName: 'Harbour', loginName: 'harbour' }));
    const m = await import('/apps/quorvanel/webapp/offline-store.js');
    await m.saveRouteOffline(4, {
      waypoints: [
        { id: 'h', address: 'Depot', lat: 43.7352, lon: 7.4215, is_home: true },
        { id: 'a', address: '1 Rue Grimaldi, Monaco', lat: 43.7318, lon: 7.4196 },
        { id: 'b', address: '2 Rue Grimaldi, Monaco', lat: 43.7330, lon: 7.4203 },
      ],
      meta: { name: 'Harbour', driverName: 'Dana', truckName: 'Truck 7' },
    });
    return true;`);
  assert.deepEqual(seeded, { value: true });
  await session.navigate(`${origin}/apps/quorvanel/webapp/index.html?route=4`);
  await waitFor(
    async () => (await session.execute(`return document.querySelectorAll('#waypoint-list .waypoint-item').length;`)) === 3,
    'the stop list',
  );
  assert.equal(await session.execute(`return document.getElementById('driver-truck-info').textContent;`), 'Dana · Truck 7 · OFFLINE');
  const drawn = await session.run(`
    const { state } = await import('/apps/quorvanel/webapp/state.js');
    for (let i = 0; i < 300 && !state.mapLoaded; i += 1) await new Promise((r) => setTimeout(r, 100));
    if (!state.mapLoaded) return { loaded: false };
    await new Promise((resolve) => { state.map.once('idle', resolve); state.map.triggerRepaint(); });
    const gl = state.map.painter.context.gl;
    return {
      loaded: true,
      webgl2: typeof WebGL2RenderingContext !== 'undefined' && gl instanceof WebGL2RenderingContext,
      zoom: state.map.getZoom(),
      streets: state.map.queryRenderedFeatures({ layers: ['highway-minor', 'highway-primary', 'highway-secondary-tertiary'] }).length,
      names: state.map.queryRenderedFeatures({ layers: ['highway-name-minor', 'highway-name-major'] }).length,
    };`);
  assert.equal(drawn.value.loaded, true, JSON.stringify(drawn));
  assert.equal(drawn.value.webgl2, true);
  assert.equal(drawn.value.zoom, 17);
  assert.ok(drawn.value.streets > 0, JSON.stringify(drawn.value));
  assert.ok(services.requests.some((r) => /^\/planet\/14\/\d+\/\d+\.pbf$/.test(r.url.pathname)));
  assert.ok(services.requests.some((r) => r.url.pathname === '/fonts/Noto%20Sans%20Regular/0-255.pbf'));
  const png = Buffer.from(await session.screenshot(), 'base64');
  mkdirSync(ARTIFACTS_DIR, { recursive: true });
  writeFileSync(join(ARTIFACTS_DIR, 'driver-shell.png'), png);
});
