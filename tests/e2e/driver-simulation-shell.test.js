// SIMULATE in the real desktop window (WebKitGTK under Xvfb, driven by WebKitWebDriver)
// against the real local backend: the window itself navigates to the driver app on the
// route as the simulator, GO starts the simulated truck at home, auto-drive brings it to
// the first stop's arrival popup, and "← Admin" returns to the console on that route.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { fileLimit, hookLimit } from '../support/limits.js';
import { startBackend } from '../backend/harness.js';
import { closeWindow, driverState, openWindow, seedTeamSession, startShell, waitFor, windowSkip } from './shell/app-env.js';
import { MONACO_EXTRACT, MONACO_STOPS, buildMonacoGraph, qvInvokePath } from '../../tools/outside-services/routing-service.js';
import { addUsers, newTeam } from './admin/support.js';
import { seedSimRoute } from './admin/sim-routes.js';

const skip = windowSkip({
  backend: true,
  also: [
    [!existsSync(qvInvokePath()), 'qv-invoke is not built (QV_BUILD_DIR/qv-invoke)'],
    [!existsSync(MONACO_EXTRACT), `the Monaco extract is not at ${MONACO_EXTRACT} (QV_OSM_DIR names its folder)`],
  ],
});
fileLimit(import.meta);
const ROUTE = 4;

let shell, session, graph, backend, origin, team;

before(async () => {
  if (skip) return;
  graph = await buildMonacoGraph({ routeNumber: ROUTE });
  backend = await startBackend();
  team = await newTeam(backend, 'Shell Sim Crew');
  await addUsers(backend, team, [{ name: 'Ann', role: 'administrator' }]);
  await seedSimRoute(backend, team, graph, ROUTE, MONACO_STOPS.map((s, i) => ({ label: `Stop${i + 1}`, lat: s.lat, lon: s.lon })));
  shell = await startShell({
    name: 'sim-shell',
    backend,
    env: {
      // Nothing answers here: the drive uses the route's stored line and no map tiles.
      QUORVANEL_SETTING_OSRM_ROUTE_URL: 'http://127.0.0.1:9',
      QUORVANEL_SETTING_VECTOR_TILE_BASE_URL: 'http://127.0.0.1:9',
    },
  });
  ({ origin } = shell);
  session = await openWindow(shell);
}, hookLimit);

after(async () => {
  await closeWindow({ session, ...shell });
  await backend?.stop();
  await graph?.close();
}, hookLimit);

const href = () => session.execute('return location.href;');
const pageState = (expr) => driverState(session, expr);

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
