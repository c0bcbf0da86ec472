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

// Where the window shows the map (not under a panel, nor by the position marker, which
// has the line's colour), after the map has drawn what it holds: points a third of the
// way along each segment of the route's solid line, and the vertices of the arrival
// circle's ring, in the viewport's pixels.
const DRAWN_ON_SCREEN = `const { state } = await import('/apps/quorvanel/webapp/state.js');
  const map = state.map;
  await new Promise((resolve) => { map.once('idle', resolve); map.triggerRepaint(); });
  const canvas = map.getCanvas();
  const box = canvas.getBoundingClientRect();
  const marker = document.querySelector('.nav-arrow-container')?.getBoundingClientRect();
  const shown = (lonLats) => lonLats.map((lonLat) => map.project(lonLat)).map((p) => [Math.round(box.left + p.x), Math.round(box.top + p.y)])
    .filter(([x, y]) => !(marker && x > marker.left - 12 && x < marker.right + 12 && y > marker.top - 12 && y < marker.bottom + 12))
    .filter(([x, y]) => document.elementFromPoint(x, y) === canvas);
  const line = (await map.getSource('route-current').getData()).geometry.coordinates;
  const along = line.slice(1).flatMap((b, i) => [1 / 3, 2 / 3].map((t) => [0, 1].map((k) => line[i][k] + (b[k] - line[i][k]) * t)));
  const rings = (await map.getSource('arrival-radius').getData()).features.flatMap((f) => f.geometry.coordinates[0]);
  return { width: innerWidth, line: { held: line.length, points: shown(along) }, circle: { held: rings.length, points: shown(rings) } };`;

const CIRCLE_RGB = [0x00, 0xff, 0x88];
const near = (rgb, want, tolerance) => rgb.reduce((sum, v, i) => sum + Math.abs(v - want[i]), 0) <= tolerance;
// The line at full opacity; the circle's dashed outline over the light map at 0.6.
const LOOKS = {
  line: (rgb) => near(rgb, LINE_RGB, 60),
  circle: (rgb) => near(rgb, CIRCLE_RGB.map((v) => Math.round(v * 0.6 + 255 * 0.4)), 90),
};

// Whether a pixel within 2 px of the viewport's (x, y) looks like `look`; the picture
// may hold more pixels than the viewport (`scale` of them a viewport pixel).
function seenNear(image, [x, y], look, scale) {
  const reach = Math.ceil(2 * scale);
  for (let dy = -reach; dy <= reach; dy += 1) {
    for (let dx = -reach; dx <= reach; dx += 1) {
      const [px, py] = [Math.round(x * scale) + dx, Math.round(y * scale) + dy];
      if (px >= 0 && py >= 0 && px < image.width && py < image.height && look(image.at(px, py))) return true;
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

    // On a loaded machine the web driver now and then answers a read with a result it
    // cannot parse; a wait takes such a read as `otherwise` and reads again.
    const readOr = (expr, otherwise) =>
      pageState(expr).catch((error) => {
        if (/Could not parse script result/.test(error.message)) return otherwise;
        throw error;
      });

    // One fix into the page's position intake, taken (the intake takes one a second).
    async function feed([lon, lat]) {
      const before = await pageState('state.lastGpsTime');
      await session.run(`const { handleGpsPosition } = await import('/apps/quorvanel/webapp/position.js');
        handleGpsPosition({ coords: { latitude: a[0], longitude: a[1], accuracy: 5, speed: 10, heading: 0, altitude: null } });`, [lat, lon]);
      await waitFor(async () => (await readOr('state.lastGpsTime', before)) !== before, 'the fix to be taken');
      await waitFor(async () => (await readOr('Date.now() - state.lastGpsTime', 0)) >= 1000, 'a second to pass');
    }

    // GO at the start gate; the readiness check in front of it is the sync tests'.
    const gateShown = () => session.execute(`return Boolean(document.getElementById('route-go-btn'));`);
    async function go() {
      await waitFor(gateShown, 'the start gate');
      await session.run(`const { hooks } = await import('/apps/quorvanel/webapp/hooks.js'); hooks.routeStartBlocked = () => false; window.startRoute();`);
      await waitFor(async () => !(await gateShown()), 'the gate to go');
    }

    // The line and the circle in the window's picture, at the share of their points
    // that a drawing shows (the circle's outline is dashed).
    async function expectDrawn(name) {
      // The line from the truck comes with the route's answer to the fixes.
      let seen;
      const drawn = await waitFor(async () => {
        seen = (await session.run(DRAWN_ON_SCREEN)).value;
        return seen?.line.points.length >= 10 && seen.circle.points.length >= 8 && seen;
      }, () => `the line and the circle on the map's view: ${JSON.stringify(seen && ['line', 'circle'].map((what) => ({
        what, held: seen[what].held, shown: seen[what].points.length })))}`);
      const png = Buffer.from(await session.screenshot(), 'base64');
      mkdirSync(ARTIFACTS_DIR, { recursive: true });
      writeFileSync(join(ARTIFACTS_DIR, `${name}-${compositingOff}.png`), png);
      const image = decodePng(png);
      for (const [what, share] of [['line', 0.8], ['circle', 0.6]]) {
        const { points } = drawn[what];
        const found = points.filter((point) => seenNear(image, point, LOOKS[what], image.width / drawn.width)).length;
        assert.ok(found >= points.length * share, `${name}: the ${what}'s colour at ${found} of ${points.length} points along it`);
      }
    }

    test('the line and the arrival circle are on screen after the reload', { timeout: 240000 } /* a run started twice, a reload between */, async () => {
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
      await expectDrawn('driver-line-reload');
    });
  });
}
