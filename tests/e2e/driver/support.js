// Helpers of the driver app's browser tests: one file's world (Chromium, the outside
// services, the real local backend and its teams), a driver page signed in with its
// position under the test's control, and the waits on the page's own state.
import { existsSync } from 'node:fs';
import path from 'node:path';
import { WAIT_MS } from '../../support/limits.js';
import { pollUntil } from '../../support/wait.js';
import { DESKTOP_DIST, REPO_ROOT, launchBrowser, pageCall } from '../browser/harness.js';
import { startPageServer } from '../browser/page-server.js';
import { teamSessionCommands } from '../fakes/fake-shell.js';
import { mountMapServices, mountOsrmStandIn, startOutsideServices } from '../../../tools/outside-services/outside-services.js';
import { MONACO_EXTRACT, MONACO_STOPS, buildMonacoGraph, mountRoutingService, qvInvokePath, seedRoute } from '../../../tools/outside-services/routing-service.js';

const HARNESS = new URL('../../backend/harness.js', import.meta.url);
const BUILD_DIR = process.env.QV_BUILD_DIR ?? path.join(REPO_ROOT, 'build');
const WEBAPP = path.join(DESKTOP_DIST, 'apps/quorvanel/webapp');

// The driver app's main module, as `page` of skipReason.
export const DRIVER_APP = Object.freeze({ file: 'app.js', missing: 'the driver app is not there yet' });

// Why a file cannot run on this machine, or false. First the backend: its harness, or
// with `built` its server in the build folder; with `routing` our engine's command and
// the Monaco extract; with `page` ({ file, missing }) a module of the driver app.
export function skipReason({ built = false, routing = false, page = null } = {}) {
  if (built && !existsSync(path.join(BUILD_DIR, 'qv-backend'))) return 'qv-backend is not built';
  if (!built && !existsSync(HARNESS)) return 'the local backend harness is not built yet';
  if (routing && !existsSync(qvInvokePath())) return 'build/qv-invoke is not built';
  if (routing && !existsSync(MONACO_EXTRACT)) return `the Monaco extract is not at ${MONACO_EXTRACT} (QV_OSM_DIR names its folder)`;
  if (page && !existsSync(path.join(WEBAPP, page.file))) return page.missing;
  return false;
}

// A file's world, empty until start fills it. start brings up, in this order: one
// Chromium (WebGL on, `browserArgs` added); where anything is mounted on it, the
// outside-services fake: our engine's routes over `graph` (or over a Monaco graph built
// for route `monacoGraph` and closed with the world), the map services with `map`, the
// routing stand-in with `osrm`, and whatever `mount(world)` mounts, with the pages'
// settings aimed at them through the environment (`mount` answers its own); the real
// local backend; each of `teams` ([login, password, name?]) created and signed in, as
// { id, client, team, token, session: { team, token } }; with `pages`, the page server
// over the backend. Answers the world. stop closes what was started, the browser first,
// also after a start that failed half-way.
export function driverWorld() {
  let ownGraph = null;
  const world = {
    teams: [],
    async start({ browserArgs = [], graph, monacoGraph, map = false, osrm = false, mount, teams = [], pages = false } = {}) {
      world.browser = await launchBrowser({ args: ['--enable-unsafe-swiftshader', ...browserArgs] });
      if (monacoGraph !== undefined) graph = ownGraph = await buildMonacoGraph({ routeNumber: monacoGraph });
      world.graph = graph;
      const settings = {};
      if (graph || map || osrm || mount) world.services = await startOutsideServices();
      if (graph) {
        world.routing = mountRoutingService(world.services, graph);
        settings.QUORVANEL_SETTING_OSRM_ROUTE_URL = world.services.url;
      }
      if (map) {
        world.map = await mountMapServices(world.services, { newPage: world.browser.newPage });
        Object.assign(settings, world.map.settings);
      }
      if (osrm) {
        world.osrm = mountOsrmStandIn(world.services);
        settings.QUORVANEL_SETTING_OSRM_ROUTE_URL = world.services.url;
      }
      if (mount) Object.assign(settings, await mount(world));
      Object.assign(process.env, settings);
      const { startBackend, signIn } = await import(HARNESS);
      world.backend = await startBackend();
      for (const [login, password, name] of teams) {
        const id = await world.backend.createTeam(login, password, name);
        const signed = await signIn(world.backend, login, password);
        world.teams.push({ id, ...signed, session: { team: signed.team, token: signed.token } });
      }
      if (pages) world.pages = await startPageServer({ backendUrl: world.backend.url, backendKey: world.backend.key });
      return world;
    },
    async stop() {
      await world.browser?.close();
      await world.pages?.stop();
      await world.backend?.stop();
      await world.services?.stop();
      await ownGraph?.close();
    },
  };
  return world;
}

// Answers the `{ data }` of a supabase-js call, or throws with `what` and its error.
export async function must(promise, what) {
  const { data, error } = await promise;
  if (error) throw new Error(`${what}: ${error.message}`);
  return data;
}

// Route `routeNumber` over `graph` through `stops`, published, with a made-up address
// for each stop that has none. Answers seedRoute's loop.
export function seedStops(client, graph, routeNumber, stops = MONACO_STOPS) {
  return seedRoute(client, graph, {
    routeNumber,
    stops: stops.map((s, i) => ({ ...s, address: s.address ?? `${i + 1} Rue Test, Monaco` })),
  });
}

// Route `routeNumber` as bare published stops through `points` ({ lat, lon }, home
// first) with its route row: no stored loop.
export async function seedPlainRoute(client, routeNumber, points, name = 'Harbour loop') {
  const rows = points.map((p, i) => ({ route_number: routeNumber, lat: p.lat, lon: p.lon, sort_order: i, is_home: i === 0 }));
  await must(client.from('map_published_waypoints').insert(rows), 'published stops');
  await must(client.from('map_routes').insert({ route_number: routeNumber, name }), 'route row');
}

// The pickup rows of route `routeNumber`, oldest first.
export async function pickupRows(client, routeNumber) {
  return must(client.from('map_waypoint_pickup_events').select('*').eq('route_number', routeNumber).order('recorded_at'), 'pickup rows');
}

// A map style with a white background and nothing else: the tests are about the
// lines and markers, not the tiles.
export const BLANK_STYLE = Object.freeze({ version: 8, sources: {}, layers: [{ id: 'bg', type: 'background', paint: { 'background-color': '#fff' } }] });

// Has `context` answer the driver app's map style with BLANK_STYLE.
export function blankMapStyle(context) {
  return context.route('**/vendor/map-style-bright.json', (route) => route.fulfill({ json: BLANK_STYLE }));
}

// The backend compresses every answer, and brotli over the megabyte of map library
// takes half a minute on a loaded machine (Chromium always offers it): has `context`
// answer the vendor scripts and styles, copied from node_modules, from the checkout.
export function vendorFromCheckout(context) {
  return context.route(/\/apps\/quorvanel\/webapp\/vendor\/[^/?]+\.(js|css)(\?|$)/, (route) => {
    const name = new URL(route.request().url()).pathname.split('/').pop();
    return route.fulfill({ path: path.join(WEBAPP, 'vendor', name) });
  });
}

// The session a team login stores for the team row `team`.
export const storedSession = (team) => ({ teamId: team.id, teamName: team.name, loginName: team.login_name });

// Has every page of `context` start signed in: the stored session `stored` and device
// `token` in local storage, then each of `values` (key to text).
export function signedIn(context, stored, token, values = {}) {
  return context.addInitScript(
    ([session, deviceToken, entries]) => {
      localStorage.setItem('quorvanel_team_session', JSON.stringify(session));
      localStorage.setItem('quorvanel_device_token', deviceToken);
      for (const [key, value] of entries) localStorage.setItem(key, value);
    },
    [stored, token, Object.entries(values)],
  );
}

// A context of `browser` for the driver app, nothing loaded yet: signed in as `session`
// ({ team, token }) with `storage` in local storage, the browser's position at `at`
// ({ lat, lon }), the map on BLANK_STYLE, then `init` (functions, or [function, arg])
// before the page's own scripts; `shell` adds commands to the team session's fake shell.
// The page clock is installed unless `clock` is false. Answers what newPage answers,
// with `cdp` (unless `cdp` is false) for the position overrides of fix.
export async function openDriverContext(browser, { session, at, shell, storage = {}, init = [], clock = true, cdp = true }) {
  const opened = await browser.newPage({
    shell: shell ? { ...teamSessionCommands().commands, ...shell } : undefined,
    geolocation: { latitude: at.lat, longitude: at.lon, accuracy: 5 },
  });
  const { page, context } = opened;
  await blankMapStyle(context);
  await signedIn(context, storedSession(session.team), session.token, storage);
  for (const script of init) await (Array.isArray(script) ? context.addInitScript(...script) : context.addInitScript(script));
  if (process.env.QV_DEBUG) page.on('console', (m) => console.log('[page]', m.text()));
  if (clock) await page.clock.install();
  return cdp ? { ...opened, cdp: await context.newCDPSession(page) } : opened;
}

// Polls `check` every 50 ms until it answers something truthy (answered), failing after
// `ms` with `what` (or what the function `what` answers then) in the message.
export function waitFor(check, what, ms = WAIT_MS) {
  return pollUntil(check, what, { ms, every: 50 });
}

// What `fn(state, arg)` answers in the page, run on the page's own state module.
export function readState(page, fn, arg) {
  return page.evaluate(pageCall(`({ state }, a) => (${fn})(state, a)`, ['/apps/quorvanel/webapp/state.js'], arg));
}

// Waits until `fn(state, arg)` holds in the page.
export const waitState = (page, fn, arg, what = fn.toString()) => waitFor(() => readState(page, fn, arg), `page state: ${what}`);

// One accepted fix at `at` ({ lat, lon }): sets the position override (with `heading`
// and `speed` unless null), waits until the page took it, then moves the page clock
// `forward` ms, past the one-fix-per-second filter by default.
export async function fix(app, { lat, lon }, { heading = null, speed = 0, accuracy = 5, forward = 1100, what = `a fix at ${lat},${lon}` } = {}) {
  const before = await readState(app.page, (s) => s.lastGpsTime);
  const override = { latitude: lat, longitude: lon, accuracy };
  if (heading !== null) override.heading = heading;
  if (speed !== null) override.speed = speed;
  await app.cdp.send('Emulation.setGeolocationOverride', override);
  await waitState(app.page, (s, b) => s.lastGpsTime !== b, before, what);
  await app.page.clock.fastForward(forward);
}

// Starts the run the way GO does, past the readiness check in front of it (that check
// belongs to the sync tests).
export function startRun(page) {
  return page.evaluate(async () => {
    const { hooks } = await import('/apps/quorvanel/webapp/hooks.js');
    hooks.routeStartBlocked = () => false;
    window.startRoute();
  });
}

// The stop whose arrival popup is open (its waypoint id), or null.
export const popupStopId = (page) => page.locator('#arrival-popup').getAttribute('data-waypoint-id');
