// A local reroute in the real desktop window: the route's graph is built from the
// Monaco extract (through a loopback Overpass stand-in) into the application's own data
// folder, the driver app runs on the real local backend, and the truck's positions come
// from a GPS receiver on a pseudo-terminal, the only position source WebKitGTK gives the
// page here. Leaving the line by far more than 80 m must bring a detour from the
// device's graph, drawn in the window, with no online route service reachable.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileLimit, hookLimit } from '../support/limits.js';

import { startXvfb } from './shell/display.js';
import { createSerialSysfs } from './shell/serial-sysfs.js';
import { Session, freePort, startDriver } from './shell/webdriver.js';
import { waitForStartPage } from './shell/app-env.js';
import { MONACO_EXTRACT, MONACO_STOPS, buildMonacoGraph, qvInvokePath, seedRoute } from './fakes/routing-service.js';
import { snapToRoute } from '../../desktop-dist/apps/quorvanel/webapp/route-geometry.js';

const buildDir = process.env.QV_BUILD_DIR;
const app = buildDir && resolve(buildDir, 'quorvanel');
const wrapper = resolve(import.meta.dirname, 'shell/record-status.sh');
const webapp = resolve(import.meta.dirname, '../../desktop-dist/apps/quorvanel/webapp');
const HARNESS = new URL('../backend/harness.js', import.meta.url);
fileLimit(import.meta);
const ROUTE = 9;

// The driver app reads the shell's serial receiver once its position-input concern
// connects it; until then this test cannot feed the page a position.
function hasSerialPositionPath() {
  if (!existsSync(webapp)) return false;
  return readdirSync(webapp).some((f) => f.endsWith('.js') && readFileSync(join(webapp, f), 'utf8').includes('_serialGpsConnect'));
}
const skipWindow = !app || !existsSync(app) || !existsSync(qvInvokePath())
  ? 'the application is not built (QV_BUILD_DIR/quorvanel, qv-invoke)'
  : !existsSync(MONACO_EXTRACT)
    ? `the Monaco extract is not at ${MONACO_EXTRACT} (QV_OSM_DIR names its folder)`
    : !existsSync(new URL('../backend/harness.js', import.meta.url))
      ? 'the local backend harness is not there'
      : false;
const skip = skipWindow || (!hasSerialPositionPath() ? 'the driver app has no serial position path yet' : false);

// Home and two stops: a short loop is enough to leave.
const STOPS = MONACO_STOPS.slice(0, 2);

let xvfb;
let driver;
let session;
let home;
let graph;
let backend;
let origin;
let loop;
// The shell lists the ports of this tree, where each receiver the test starts is added.
let sysfs;

async function waitFor(check, what, ms = 30000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const value = await check();
    if (value) return value;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
}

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

// A receiver on a pseudo-terminal that sends the sentences of `file` in turn, one a
// second, repeating the last.
function startFeeder(file) {
  const script = `import os, sys, time, tty
lines = open(sys.argv[1], 'rb').read().splitlines(keepends=True)
parent = os.getppid()
master, slave = os.openpty()
tty.setraw(slave)
os.set_blocking(master, False)
print(os.ttyname(slave), flush=True)
i = 0
while os.getppid() == parent:
    try:
        os.write(master, lines[min(i, len(lines) - 1)])
    except OSError:
        pass
    i += 1
    time.sleep(1.0)
`;
  const proc = spawn('python3', ['-c', script, file], { stdio: ['ignore', 'pipe', 'inherit'] });
  const portName = new Promise((ok, fail) => {
    proc.stdout.once('data', (line) => ok(String(line).trim()));
    proc.once('exit', (code) => fail(new Error(`the receiver exited with ${code}`)));
  });
  return { portName, stop: () => proc.kill() };
}

before(async () => {
  if (skipWindow) return;
  home = mkdtempSync(join(tmpdir(), 'qv-reroute-shell-'));
  graph = await buildMonacoGraph({ routeNumber: ROUTE });
  const { startBackend, signIn } = await import(HARNESS);
  backend = await startBackend();
  await backend.createTeam('harbour', 'tide table 7');
  const signed = await signIn(backend, 'harbour', 'tide table 7');
  loop = await seedRoute(signed.client, graph, { routeNumber: ROUTE, stops: STOPS });

  const port = await freePort();
  origin = `http://127.0.0.1:${port}`;
  sysfs = createSerialSysfs(join(home, 'sys'));
  xvfb = await startXvfb();
  driver = await startDriver({
    ...process.env,
    GDK_BACKEND: 'x11',
    DISPLAY: xvfb.display,
    // The graph built above lives in this data folder, as a sync would have left it.
    XDG_DATA_HOME: graph.dataHome,
    XDG_STATE_HOME: join(home, 'state'),
    QUORVANEL_PAGE_PORT: String(port),
    QUORVANEL_BACKEND_URL: backend.url,
    QUORVANEL_BACKEND_KEY: backend.key,
    // Nothing answers here: every online route request fails.
    QUORVANEL_SETTING_OSRM_ROUTE_URL: 'http://127.0.0.1:9',
    QUORVANEL_SERIAL_SYSFS_ROOT: sysfs.root,
    QV_APP: app,
    QV_STATUS_FILE: join(home, 'status'),
  });
  session = await Session.create(driver, wrapper, ['--automation']);
  await session.timeouts({ script: 20000, pageLoad: 20000 });
  await waitForStartPage(session);
  await session.execute(
    `localStorage.setItem('quorvanel_team_session', JSON.stringify(arguments[0]));
     localStorage.setItem('quorvanel_device_token', arguments[1]);`,
    [{ teamId: signed.team.id, teamName: signed.team.name, loginName: signed.team.login_name }, signed.token],
  );
}, hookLimit);

after(async () => {
  if (session) await session.close().catch(() => {});
  if (driver) await driver.stop();
  if (xvfb) await xvfb.stop();
  await backend?.stop();
  await graph?.close();
  if (home) rmSync(home, { recursive: true, force: true });
}, hookLimit);

const pageState = (expr) => session.run(`const { state } = await import('/apps/quorvanel/webapp/state.js'); return ${expr};`);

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
  await waitFor(async () => (await pageState('state.waypoints.length')).value === 3, 'the route to load');
}

async function expectDetourDrawn(name) {
  await waitFor(async () => (await pageState('state._localRerouteActive')).value, 'a local detour', 60000);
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
    const before = (await pageState('state.lastGpsTime')).value;
    await session.run(`const { handleGpsPosition } = await import('/apps/quorvanel/webapp/position.js');
      handleGpsPosition({ coords: { latitude: a[0], longitude: a[1], accuracy: 5, speed: 10, heading: a[2], altitude: null } });`, [lat, lon, heading]);
    await waitFor(async () => (await pageState('state.lastGpsTime')).value !== before, 'the fix to be taken');
    // The intake takes one fix a second.
    await waitFor(async () => (await session.run('const { state } = await import("/apps/quorvanel/webapp/state.js"); return Date.now() - state.lastGpsTime;')).value >= 1000, 'a second to pass');
  };
  await feed(onLine[0], 0);
  // The readiness check in front of the run start is the sync tests' (passed here).
  await session.run(`const { hooks } = await import('/apps/quorvanel/webapp/hooks.js'); hooks.routeStartBlocked = () => false; window.startRoute();`);
  for (const p of onLine.slice(1)) await feed(p, 0);
  // The refresh at the first fix after GO holds the next reroute for 10 s.
  const end = Date.now() + 60000;
  while (!(await pageState('state._localRerouteActive')).value && Date.now() < end) await feed(away, 45);
  await expectDetourDrawn('driver-reroute-intake.png');
});

test('off the line in the window, positions from the serial receiver: a detour from the device graph', { skip, timeout: 150000 } /* graph, backend and window in one drive */, async () => {
  const { onLine, away } = await track();
  const sentences = [...onLine.map((p) => rmc(p, 10, 0)), rmc(away, 10, 45), rmc(away, 10, 45)];
  const file = join(home, 'track.nmea');
  writeFileSync(file, sentences.join(''));
  const feeder = startFeeder(file);
  try {
    const portName = await feeder.portName;
    sysfs.addPort(portName);
    await session.execute(
      `localStorage.setItem('quorvanel_gps_port', arguments[0]); localStorage.setItem('quorvanel_gps_baud', '9600');`,
      [portName],
    );
    await openDriverApp();
    const status = await waitFor(async () => {
      const text = (await pageState('state.serialGps?.status?.text ?? ""')).value;
      return /^Connected|not detected|^Failed/.test(text) ? text : null;
    }, 'the serial status');
    assert.match(status, /^Connected on .+ @ 9600$/);
    await waitFor(async () => (await pageState('state.userLatLng !== null')).value, 'a serial position');
    // The readiness check in front of the run start is the sync tests' (passed here).
    await session.run(`const { hooks } = await import('/apps/quorvanel/webapp/hooks.js'); hooks.routeStartBlocked = () => false; window.startRoute();`);
    await expectDetourDrawn('driver-reroute-serial.png');
  } finally {
    feeder.stop();
  }
});
