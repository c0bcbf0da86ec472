// A local reroute in the real desktop window: the route's graph is built from the
// Monaco extract (through a loopback Overpass stand-in) into the application's own data
// folder, the driver app runs on the real local backend, and the truck's positions come
// from a GPS receiver on a pseudo-terminal, the only position source WebKitGTK gives the
// page here. Leaving the line by far more than 80 m must bring a detour from the
// device's graph, drawn in the window, with no online route service reachable.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileLimit, hookLimit } from '../support/limits.js';

import { startBackend } from '../backend/harness.js';
import { startReceiver } from './shell/receiver.js';
import {
  buildDir, closeWindow, driverState, openWindow, signedInTeam, startShell, waitFor, windowSkip,
} from './shell/app-env.js';
import { MONACO_EXTRACT, MONACO_STOPS, buildMonacoGraph, qvInvokePath, seedRoute } from '../../tools/outside-services/routing-service.js';
import { snapToRoute } from '../../desktop-dist/apps/quorvanel/webapp/route-geometry.js';

const webapp = resolve(import.meta.dirname, '../../desktop-dist/apps/quorvanel/webapp');
fileLimit(import.meta);
const ROUTE = 9;

// The driver app reads the shell's serial receiver once its position-input concern
// connects it; until then this test cannot feed the page a position.
function hasSerialPositionPath() {
  if (!existsSync(webapp)) return false;
  return readdirSync(webapp).some((f) => f.endsWith('.js') && readFileSync(join(webapp, f), 'utf8').includes('_serialGpsConnect'));
}
const skipWindow = windowSkip({
  backend: true,
  also: [
    [!existsSync(qvInvokePath()), 'qv-invoke is not built (QV_BUILD_DIR/qv-invoke)'],
    [!existsSync(MONACO_EXTRACT), `the Monaco extract is not at ${MONACO_EXTRACT} (QV_OSM_DIR names its folder)`],
  ],
});
const skip = skipWindow || (!hasSerialPositionPath() ? 'the driver app has no serial position path yet' : false);

// Home and two stops: a short loop is enough to leave.
const STOPS = MONACO_STOPS.slice(0, 2);

let shell;
let session;
let home;
let graph;
let backend;
let origin;
let loop;

// NMEA degrees and minutes of a coordinate, e.g. 4344.304,N.
function nmeaCoord(value, positive, negative, degreeDigits) {
  const abs = Math.abs(value);
  const deg = Math.floor(abs);
  const min = (abs - deg) * 60;
  return `${String(deg).padStart(degreeDigits, '0')}${min.toFixed(4).padStart(7, '0')},${value >= 0 ? positive : negative}`;
}

function rmc({ lat, lon }, knots, course) {
  const body = `GPRMC,120000,A,${nmeaCoord(lat, 'N', 'S', 2)},${nmeaCoord(lon, 'E', 'W', 3)},${knots.toFixed(1)},${course.toFixed(1)},161226,,`;
  let sum = 0;
  for (const ch of body) sum ^= ch.charCodeAt(0);
  return `$${body}*${sum.toString(16).toUpperCase().padStart(2, '0')}\r\n`;
}

before(async () => {
  if (skipWindow) return;
  graph = await buildMonacoGraph({ routeNumber: ROUTE });
  backend = await startBackend();
  const signed = await signedInTeam(backend, 'harbour', 'tide table 7');
  loop = await seedRoute(signed.client, graph, { routeNumber: ROUTE, stops: STOPS });

  shell = await startShell({
    name: 'reroute-shell',
    backend,
    recordStatus: true,
    // The shell lists the ports of its own tree, where each receiver the test starts is added.
    serialPorts: true,
    env: {
      // The graph built above lives in this data folder, as a sync would have left it.
      XDG_DATA_HOME: graph.dataHome,
      // Nothing answers here: every online route request fails.
      QUORVANEL_SETTING_OSRM_ROUTE_URL: 'http://127.0.0.1:9',
    },
  });
  ({ home, origin } = shell);
  session = await openWindow(shell, { timeouts: { script: 20000, pageLoad: 20000 }, team: signed });
}, hookLimit);

after(async () => {
  await closeWindow({ session, ...shell });
  await backend?.stop();
  await graph?.close();
}, hookLimit);

const pageState = (expr) => driverState(session, expr);

// The truck on the stored loop, then well away from every part of it, on a street the
// graph can route from.
async function track() {
  const coords = loop.legs[0].steps.flatMap((s) => s.geometry.coordinates);
  const onLine = coords.slice(2, 6).map(([lon, lat]) => ({ lat, lon }));
  const last = onLine.at(-1);
  for (let d = 0.002; d < 0.01; d += 0.001) {
    for (const [n, e] of [[1, 1], [1, -1], [-1, 1], [-1, -1], [1, 0], [0, 1], [-1, 0], [0, -1]]) {
      const away = { lat: last.lat + n * d, lon: last.lon + e * d };
      if (snapToRoute(away.lat, away.lon, loop.geometry.coordinates).distFromRoute <= 200) continue;
      const target = STOPS[0];
      const args = { routeNumber: ROUTE, fromLat: away.lat, fromLon: away.lon, toLat: target.lat, toLon: target.lon, fromBearingDeg: 45 };
      if (await graph.computeLocalRoute(args).then(() => true, () => false)) return { onLine, away };
    }
  }
  throw new Error('no point away from the loop');
}

async function openDriverApp() {
  await session.navigate(`${origin}/apps/quorvanel/webapp/index.html?route=${ROUTE}`);
  await waitFor(async () => (await pageState('state.waypoints.length')) === 3, 'the route to load');
}

async function expectDetourDrawn(name) {
  await waitFor(async () => (await pageState('state._localRerouteActive')), 'a local detour', 60000);
  const info = await session.execute(`return document.getElementById('route-info').textContent;`);
  assert.match(info, /^Rerouted — [\d.]+ mi to 12 Avenue Albert II$/);
  const drawn = await session.run(`const { state } = await import('/apps/quorvanel/webapp/state.js');
    const data = await state.map.getSource('route-current').getData();
    return data.geometry.coordinates.length;`);
  assert.ok(drawn.value >= 2, `the detour is drawn: ${JSON.stringify(drawn)}`);
  writeFileSync(join(buildDir, name), Buffer.from(await session.screenshot(), 'base64'));
}

// Until the serial path feeds the page, positions go straight into the page's intake.
test('off the line in the window, positions given to the intake: a detour from the device graph', { skip: skipWindow, timeout: 150000 } /* graph, backend and window in one drive */, async () => {
  await openDriverApp();
  const { onLine, away } = await track();
  const feed = async ({ lat, lon }, heading) => {
    const before = await pageState('state.lastGpsTime');
    await session.run(`const { handleGpsPosition } = await import('/apps/quorvanel/webapp/position.js');
      handleGpsPosition({ coords: { latitude: a[0], longitude: a[1], accuracy: 5, speed: 10, heading: a[2], altitude: null } });`, [lat, lon, heading]);
    await waitFor(async () => (await pageState('state.lastGpsTime')) !== before, 'the fix to be taken');
    // The intake takes one fix a second.
    await waitFor(async () => (await pageState('Date.now() - state.lastGpsTime')) >= 1000, 'a second to pass');
  };
  await feed(onLine[0], 0);
  // The readiness check in front of the run start is the sync tests' (passed here).
  await session.run(`const { hooks } = await import('/apps/quorvanel/webapp/hooks.js'); hooks.routeStartBlocked = () => false; window.startRoute();`);
  for (const p of onLine.slice(1)) await feed(p, 0);
  // The refresh at the first fix after GO holds the next reroute for 10 s.
  const end = Date.now() + 60000;
  while (!(await pageState('state._localRerouteActive')) && Date.now() < end) await feed(away, 45);
  await expectDetourDrawn('driver-reroute-intake.png');
});

test('off the line in the window, positions from the serial receiver: a detour from the device graph', { skip, timeout: 150000 } /* graph, backend and window in one drive */, async () => {
  const { onLine, away } = await track();
  const sentences = [...onLine.map((p) => rmc(p, 10, 0)), rmc(away, 10, 45), rmc(away, 10, 45)];
  const file = join(home, 'track.nmea');
  writeFileSync(file, sentences.join(''));
  const feeder = await startReceiver(['--file', file]);
  try {
    const { portName } = feeder;
    shell.ports.addPort(portName);
    await session.execute(
      `localStorage.setItem('quorvanel_gps_port', arguments[0]); localStorage.setItem('quorvanel_gps_baud', '9600');`,
      [portName],
    );
    await openDriverApp();
    const status = await waitFor(async () => {
      const text = await pageState('state.serialGps?.status?.text ?? ""');
      return /^Connected|not detected|^Failed/.test(text) ? text : null;
    }, 'the serial status');
    assert.match(status, /^Connected on .+ @ 9600$/);
    await waitFor(async () => (await pageState('state.userLatLng !== null')), 'a serial position');
    // The readiness check in front of the run start is the sync tests' (passed here).
    await session.run(`const { hooks } = await import('/apps/quorvanel/webapp/hooks.js'); hooks.routeStartBlocked = () => false; window.startRoute();`);
    await expectDetourDrawn('driver-reroute-serial.png');
  } finally {
    feeder.stop();
  }
});
