// The route line in the real desktop window (WebKitGTK under Xvfb, through
// WebKitWebDriver) when the page is reloaded during a run, with and without GL
// compositing: after the reload the service worker serves the map's tiles, sprite and
// glyphs, and the line must still be on screen. What is checked is the window's own
// picture, read back along the route, not the map's sources: they hold the line whether
// it is drawn or not.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, ARTIFACTS_DIR } from './browser/harness.js';
import { startBackend } from '../backend/harness.js';
import { decodePng } from './shell/png-pixels.js';
import {
  closeWindow, driverState, openWindow, signedInTeam, startShell, waitFor, windowSkip,
} from './shell/app-env.js';
import { startOutsideServices, mountMapServices } from '../../tools/outside-services/outside-services.js';
import {
  MONACO_EXTRACT, buildMonacoGraph, mountRoutingService, qvInvokePath, seedRoute,
} from '../../tools/outside-services/routing-service.js';
import { ROUTE_COLOR } from '../../desktop-dist/apps/quorvanel/webapp/stop-records.js';
import { fileLimit, hookLimit, suiteLimit } from '../support/limits.js';

fileLimit(import.meta);

const skip = windowSkip({
  backend: true,
  also: [
    [!existsSync(qvInvokePath()), 'qv-invoke is not built (QV_BUILD_DIR/qv-invoke)'],
    [!existsSync(MONACO_EXTRACT), `the Monaco extract is not at ${MONACO_EXTRACT} (QV_OSM_DIR names its folder)`],
  ],
});

const ROUTE = 12;
const LINE_RGB = [1, 3, 5].map((i) => parseInt(ROUTE_COLOR.slice(i, i + 2), 16));

let graph;
let backend;
let services;
let mapSettings;
let signed;
let loop;

before(async () => {
  if (skip) return;
  graph = await buildMonacoGraph({ routeNumber: ROUTE });
  backend = await startBackend();
  signed = await signedInTeam(backend, 'harbour', 'reload pass 3', 'Harbour depot');
  loop = await seedRoute(signed.client, graph, { routeNumber: ROUTE });
  // The glyph ranges are drawn once in Chromium; the window only fetches them.
  const browser = await launchBrowser();
  try {
    services = await startOutsideServices();
    mapSettings = (await mountMapServices(services, { newPage: browser.newPage })).settings;
  } finally {
    await browser.close();
  }
  mountRoutingService(services, graph);
}, hookLimit);

after(async () => {
  await services?.stop();
  await backend?.stop();
  await graph?.close();
}, hookLimit);

// The route's solid line where the window shows the map there (not under a panel, nor
// under the position marker, which has the line's colour): points a third of the way
// along each segment, in the viewport's pixels, after the map has drawn what it holds.
const LINE_ON_SCREEN = `const { state } = await import('/apps/quorvanel/webapp/state.js');
  const map = state.map;
  await new Promise((resolve) => { map.once('idle', resolve); map.triggerRepaint(); });
  const canvas = map.getCanvas();
  const box = canvas.getBoundingClientRect();
  const marker = document.querySelector('.nav-arrow-container')?.getBoundingClientRect();
  const coords = (await map.getSource('route-current').getData()).geometry.coordinates;
  const points = [];
  for (let i = 0; i + 1 < coords.length; i += 1) {
    for (const t of [1 / 3, 2 / 3]) {
      const p = map.project([coords[i][0] + (coords[i + 1][0] - coords[i][0]) * t, coords[i][1] + (coords[i + 1][1] - coords[i][1]) * t]);
      const x = Math.round(box.left + p.x);
      const y = Math.round(box.top + p.y);
      const nearMarker = marker && x > marker.left - 12 && x < marker.right + 12 && y > marker.top - 12 && y < marker.bottom + 12;
      if (!nearMarker && document.elementFromPoint(x, y) === canvas) points.push([x, y]);
    }
  }
  return { held: coords.length, points };`;

// Whether a pixel within 2 px of (x, y) has the line's colour.
function lineColourNear(image, x, y) {
  for (let dy = -2; dy <= 2; dy += 1) {
    for (let dx = -2; dx <= 2; dx += 1) {
      const [px, py] = [x + dx, y + dy];
      if (px < 0 || py < 0 || px >= image.width || py >= image.height) continue;
      const rgb = image.at(px, py);
      if (rgb.reduce((sum, v, i) => sum + Math.abs(v - LINE_RGB[i]), 0) <= 60) return true;
    }
  }
  return false;
}

for (const { mode, compositingOff } of [
  { mode: 'without GL compositing', compositingOff: '1' },
  { mode: 'with GL compositing', compositingOff: '0' },
]) {
  describe(`the route line after a reload during a run, ${mode}`, { ...suiteLimit, skip }, () => {
    let shell;
    let session;
    let origin;

    before(async () => {
      shell = await startShell({
        name: `reload-line-${compositingOff}`,
        backend,
        env: {
          ...mapSettings,
          QUORVANEL_SETTING_OSRM_ROUTE_URL: services.url,
          XDG_DATA_HOME: graph.dataHome,
          WEBKIT_DISABLE_COMPOSITING_MODE: compositingOff,
        },
      });
      ({ origin } = shell);
      session = await openWindow(shell, { timeouts: { script: 30000, pageLoad: 30000 }, team: signed });
    }, hookLimit);

    after(async () => {
      await closeWindow({ session, ...shell });
    }, hookLimit);

    const pageState = (expr) => driverState(session, expr);
    const track = () => loop.legs[0].steps.flatMap((s) => s.geometry.coordinates);

    // One fix into the page's position intake, taken (the intake takes one a second).
    async function feed([lon, lat]) {
      const before = await pageState('state.lastGpsTime');
      await session.run(`const { handleGpsPosition } = await import('/apps/quorvanel/webapp/position.js');
        handleGpsPosition({ coords: { latitude: a[0], longitude: a[1], accuracy: 5, speed: 10, heading: 0, altitude: null } });`, [lat, lon]);
      await waitFor(async () => (await pageState('state.lastGpsTime')) !== before, 'the fix to be taken');
      await waitFor(async () => (await pageState('Date.now() - state.lastGpsTime')) >= 1000, 'a second to pass');
    }

    // GO at the start gate; the readiness check in front of it is the sync tests'.
    const gateShown = () => session.execute(`return Boolean(document.getElementById('route-go-btn'));`);
    async function go() {
      await waitFor(gateShown, 'the start gate');
      await session.run(`const { hooks } = await import('/apps/quorvanel/webapp/hooks.js'); hooks.routeStartBlocked = () => false; window.startRoute();`);
      await waitFor(async () => !(await gateShown()), 'the gate to go');
    }

    async function expectLineOnScreen(name) {
      // The line from the truck comes with the route's answer to the fixes.
      let seen;
      const { points } = await waitFor(async () => {
        seen = (await session.run(LINE_ON_SCREEN)).value;
        return seen?.points?.length >= 10 && seen;
      }, () => `the line across the map's view: ${JSON.stringify(seen && { held: seen.held, shown: seen.points.length })}`);
      const png = Buffer.from(await session.screenshot(), 'base64');
      mkdirSync(ARTIFACTS_DIR, { recursive: true });
      writeFileSync(join(ARTIFACTS_DIR, `${name}-${compositingOff}.png`), png);
      const image = decodePng(png);
      const drawn = points.filter(([x, y]) => lineColourNear(image, x, y)).length;
      assert.ok(drawn >= points.length * 0.8, `${name}: the line's colour at ${drawn} of ${points.length} points along it`);
    }

    test('the line is on screen after the reload', { timeout: 240000 } /* a run started twice, a reload between */, async () => {
      const url = `${origin}/apps/quorvanel/webapp/index.html?route=${ROUTE}`;
      await session.navigate(url);
      await waitFor(async () => (await pageState('state.waypoints.length')) > 2, 'the route to load');
      const coords = track();
      await feed(coords[1]);
      await go();
      for (const p of coords.slice(2, 4)) await feed(p);

      const before = await session.execute(`return performance.timeOrigin;`);
      await session.execute(`setTimeout(() => location.reload()); return true;`);
      await waitFor(
        async () => (await pageState(`performance.timeOrigin !== ${before} && navigator.serviceWorker.controller !== null && state.waypoints.length > 2`).catch(() => false)),
        'the reloaded page under its service worker',
        60000,
      );
      await feed(coords[4]);
      await go();
      for (const p of coords.slice(5, 7)) await feed(p);
      await expectLineOnScreen('driver-line-reload');
    });
  });
}
