// SIMULATE in the real desktop window (WebKitGTK under Xvfb, driven by WebKitWebDriver)
// against the real local backend: the window itself navigates to the driver app on the
// route as the simulator, GO starts the simulated truck at home, auto-drive brings it to
// the first stop's arrival popup, and "← Admin" returns to the console on that route.
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { after, before, test } from 'node:test';
import { fileLimit, hookLimit } from '../support/limits.js';
import { startXvfb } from './shell/display.js';
import { freePort, startDriver } from './shell/webdriver.js';
import { closeWindow, openWindow, seedTeamSession } from './shell/app-env.js';
import { MONACO_EXTRACT, MONACO_STOPS, buildMonacoGraph, qvInvokePath } from './fakes/routing-service.js';
import { addUsers, newTeam } from './admin/support.js';
import { seedSimRoute } from './admin/sim-routes.js';

const HARNESS = new URL('../backend/harness.js', import.meta.url);
const buildDir = process.env.QV_BUILD_DIR;
const app = buildDir && resolve(buildDir, 'quorvanel');
const skip = !app || !existsSync(app) || !existsSync(qvInvokePath())
  ? 'the application is not built (QV_BUILD_DIR/quorvanel, qv-invoke)'
  : !existsSync(MONACO_EXTRACT)
    ? `the Monaco extract is not at ${MONACO_EXTRACT} (QV_OSM_DIR names its folder)`
    : !existsSync(HARNESS)
      ? 'the local backend harness is not there'
      : false;
fileLimit(import.meta);
const ROUTE = 4;

let xvfb, driver, session, home, graph, backend, origin, team;

async function waitFor(check, what, ms = 30000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const value = await check();
    if (value) return value;
    await new Promise((r) => setTimeout(r, 150));
  }
  throw new Error(`timed out waiting for ${what}`);
}

before(async () => {
  if (skip) return;
  home = mkdtempSync(join(tmpdir(), 'qv-sim-shell-'));
  graph = await buildMonacoGraph({ routeNumber: ROUTE });
  const { startBackend } = await import(HARNESS);
  backend = await startBackend();
  team = await newTeam(backend, 'Shell Sim Crew');
  await addUsers(backend, team, [{ name: 'Ann', role: 'administrator' }]);
  await seedSimRoute(backend, team, graph, ROUTE, MONACO_STOPS.map((s, i) => ({ label: `Stop${i + 1}`, lat: s.lat, lon: s.lon })));
  const port = await freePort();
  origin = `http://127.0.0.1:${port}`;
  xvfb = await startXvfb();
  const env = { ...process.env, GDK_BACKEND: 'x11' };
  for (const name of ['WAYLAND_DISPLAY', 'GDK_SCALE', 'GDK_DPI_SCALE']) delete env[name];
  driver = await startDriver({
    ...env,
    DISPLAY: xvfb.display,
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_STATE_HOME: join(home, 'state'),
    QUORVANEL_PAGE_PORT: String(port),
    QUORVANEL_BACKEND_URL: backend.url,
    QUORVANEL_BACKEND_KEY: backend.key,
    // Nothing answers here: the drive uses the route's stored line and no map tiles.
    QUORVANEL_SETTING_OSRM_ROUTE_URL: 'http://127.0.0.1:9',
    QUORVANEL_SETTING_VECTOR_TILE_BASE_URL: 'http://127.0.0.1:9',
  });
  session = await openWindow(driver, app);
}, hookLimit);

after(async () => {
  await closeWindow({ session, driver, xvfb });
  await backend?.stop();
  await graph?.close();
  if (home) rmSync(home, { recursive: true, force: true });
}, hookLimit);

const href = () => session.execute('return location.href;');
const pageState = async (expr) =>
  (await session.run(`const { state } = await import('/apps/quorvanel/webapp/state.js'); return ${expr};`)).value;

test('SIMULATE navigates the window; auto-drive reaches the first popup; "← Admin" goes back', { skip, timeout: 240000 } /* console, drive and console again in one window */, async () => {
  await seedTeamSession(session, origin, { teamId: team.id, teamName: team.name, loginName: team.login }, team.token);
  await session.navigate(`${origin}/admin/`);
  const clicked = await session.run(`
    for (let i = 0; i < 300 && !document.querySelector('#adminGateGrid .gate-avatar'); i += 1) await new Promise((r) => setTimeout(r, 100));
    document.querySelector('#adminGateGrid .gate-avatar').click();
    for (let i = 0; i < 300 && document.getElementById('appShell').hidden; i += 1) await new Promise((r) => setTimeout(r, 100));
    document.getElementById('tabRoutes').click();
    for (let i = 0; i < 300 && !document.querySelector('[data-route-card="${ROUTE}"] [data-card-action="simulate"]'); i += 1) await new Promise((r) => setTimeout(r, 100));`);
  assert.equal(clicked.error, undefined, 'the route list is shown');
  // The list is drawn again once the console's data arrive: a click on a card that was
  // just replaced goes nowhere, so it is given again until the window leaves.
  let seen = '';
  let lastClick = 0;
  const opened = async () => {
    seen = await href().catch((e) => String(e));
    if (/\/apps\/quorvanel\/webapp\/\?.*sim=1/.test(seen)) return true;
    if (seen.includes('/admin/') && Date.now() - lastClick > 4000) {
      lastClick = Date.now();
      await session.execute(`document.querySelector('[data-route-card="${ROUTE}"] [data-card-action="simulate"]')?.click();`).catch(() => {});
    }
    return false;
  };
  await waitFor(opened, 'the window to open the driver app').catch(async (error) => {
    const page = await session.execute('return [document.title, document.body?.innerText?.slice(0, 300)];').catch((e) => String(e));
    throw new Error(`${error.message} (at ${seen}: ${JSON.stringify(page)})`);
  });
  await waitFor(async () => (await pageState('state.waypoints.length').catch(() => 0)) === 4, 'the route to load', 60000);
  assert.ok(await pageState('state.simOrderGrant'), 'the console-launched page holds the grant');

  await session.run(`const { hooks } = await import('/apps/quorvanel/webapp/hooks.js');
    hooks.routeStartBlocked = () => false;
    window.startRoute();
    const slider = document.getElementById('sim-speed');
    slider.value = '250';
    slider.dispatchEvent(new Event('input'));
    document.getElementById('sim-follow-route').click();`);
  // The first stop reached on the way opens its popup, and navigation points at it.
  const shown = await waitFor(
    () => session.execute('return document.querySelector("#arrival-popup:not([data-purpose])")?.getAttribute("data-waypoint-id") ?? null;'),
    'the first arrival popup',
    90000,
  );
  assert.equal(shown, await pageState('String(state.waypoints.filter((w) => !w.isHome)[state.currentStopIndex]?.id)'));
  assert.equal(await pageState('state.simulationMode'), true);

  await session.execute('document.getElementById("simulation-admin-link").click();');
  await waitFor(async () => (await href().catch(() => '')) === `${origin}/admin/?route=${ROUTE}`, 'the console again');
});
