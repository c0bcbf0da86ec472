// Helpers of the tests that run the application itself: what is built, a display and a
// driver in a home folder of the file's own, the window opened and come to rest, a team
// signed in to its storage, and the clean-up of whatever of that did start.
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

import { startXvfb } from './display.js';
import { createSerialSysfs } from './serial-sysfs.js';
import { Session, freePort, startDriver } from './webdriver.js';
import { pollUntil } from '../../support/wait.js';

// The build folder the tests run against (QV_BUILD_DIR), or undefined.
export const buildDir = process.env.QV_BUILD_DIR;
// The application as built there, or undefined without a build folder.
export const app = buildDir && resolve(buildDir, 'quorvanel');
// The application's identifier, the name of its folders under the data and state homes.
export const IDENTIFIER = JSON.parse(readFileSync(new URL('../../../app.config.json', import.meta.url), 'utf8')).identifier;
// The wrapper that runs the program named by QV_APP and records its exit status.
const RECORD_STATUS = resolve(import.meta.dirname, 'record-status.sh');

// Why a file of window tests cannot run here, or false: the application not built, then
// qv-backend when the file starts the local backend, then each [missing, reason] of `also`.
export function windowSkip({ backend = false, also = [] } = {}) {
  if (!app || !existsSync(app)) return 'the application is not built (QV_BUILD_DIR/quorvanel)';
  if (backend && !existsSync(resolve(buildDir, 'qv-backend'))) return 'qv-backend is not built (QV_BUILD_DIR/qv-backend)';
  return also.find(([missing]) => missing)?.[1] ?? false;
}

// Polls `check` until it answers a truthy value, which it returns; fails after `ms`.
export function waitFor(check, what, ms = 30000) {
  return pollUntil(check, what, { ms });
}

// Every outside service the pages or the window would reach for is a closed loopback
// port unless the test or its caller names one: a test never waits on the network's
// name lookups (a style sheet of the web-font service holds a page's load event).
const CLOSED = 'http://127.0.0.1:9';
const NO_OUTSIDE_SERVICES = {
  QUORVANEL_SETTING_WEB_FONT_CSS_URL: `${CLOSED}/css2`,
  QUORVANEL_SETTING_VECTOR_TILE_BASE_URL: CLOSED,
  QUORVANEL_SETTING_RELIEF_TILE_URL_TEMPLATE: `${CLOSED}/relief/{z}/{x}/{y}.png`,
  QUORVANEL_SETTING_WEATHER_BASE_URL: CLOSED,
  QUORVANEL_SETTING_NOMINATIM_SEARCH_URL: `${CLOSED}/search`,
  QUORVANEL_SETTING_NOMINATIM_REVERSE_URL: `${CLOSED}/reverse`,
  QUORVANEL_SETTING_PHOTON_URL: `${CLOSED}/api/`,
  QUORVANEL_SETTING_OSRM_ROUTE_URL: CLOSED,
  QUORVANEL_SETTING_RASTER_TILE_URL_TEMPLATE: `${CLOSED}/tiles/{z}/{x}/{y}.png`,
  QUORVANEL_SETTING_STREET_VIEW_BASE_URL: CLOSED,
  QUORVANEL_SETTING_GOOGLE_GEOCODE_BASE_URL: CLOSED,
  QUORVANEL_SETTING_MAPILLARY_BASE_URL: CLOSED,
  QUORVANEL_OVERPASS_ENDPOINTS: `${CLOSED}/api/interpreter`,
  QUORVANEL_UPDATE_ENDPOINT: 'https://127.0.0.1:9/download/updater.json',
};

// The application's environment, with no outside services: the developer's session
// may name a Wayland display or a scale that would take the window away from Xvfb or
// change its size. Under Xvfb the map's WebGL is drawn by Mesa's software rasteriser,
// whose drawing threads race with the web view's compositor on a busy machine (Debian
// 12's Mesa 22.3: the content process ends on a SIGSEGV in swrast_dri while its main
// thread frees GL memory). It draws on the calling thread, and the web view composites
// without GL: drawing on the calling thread alone still lost a content process now and
// then under a full run.
export function appEnv(extra) {
  const env = {
    ...NO_OUTSIDE_SERVICES,
    ...process.env,
    GDK_BACKEND: 'x11',
    LP_NUM_THREADS: process.env.LP_NUM_THREADS ?? '0',
    WEBKIT_DISABLE_COMPOSITING_MODE: process.env.WEBKIT_DISABLE_COMPOSITING_MODE ?? '1',
    ...extra,
  };
  for (const name of ['WAYLAND_DISPLAY', 'GDK_SCALE', 'GDK_DPI_SCALE']) delete env[name];
  return env;
}

// A display and a driver for a file's windows, in a home folder (profile, data, state)
// and on a page port of the file's own: answers { home, origin, binary, statusFile,
// ports, xvfb, driver }. What did start is ended again on a failure.
export async function startShell({
  name, // in the home folder's name
  backend, // { url, key }: what the pages talk to
  env = {}, // added to the environment, over the rest; or a function of the home folder answering it
  program = app,
  recordStatus = false, // runs `program` under the wrapper that writes its exit status to `statusFile`
  serialPorts = false, // a device tree of the shell's own to list serial ports from (`ports`)
}) {
  const port = await freePort();
  const home = mkdtempSync(join(tmpdir(), `qv-${name}-`));
  const statusFile = recordStatus ? join(home, 'status') : undefined;
  const shell = { home, origin: `http://127.0.0.1:${port}`, binary: recordStatus ? RECORD_STATUS : program, statusFile };
  if (serialPorts) shell.ports = createSerialSysfs(join(home, 'sys'));
  try {
    shell.xvfb = await startXvfb();
    shell.driver = await startDriver(appEnv({
      DISPLAY: shell.xvfb.display,
      HOME: home,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_STATE_HOME: join(home, 'state'),
      QUORVANEL_PAGE_PORT: String(port),
      ...(backend && { QUORVANEL_BACKEND_URL: backend.url, QUORVANEL_BACKEND_KEY: backend.key }),
      ...(recordStatus && { QV_APP: program, QV_STATUS_FILE: statusFile }),
      ...(serialPorts && { QUORVANEL_SERIAL_SYSFS_ROOT: shell.ports.root }),
      ...(typeof env === 'function' ? env(home) : env),
    }));
  } catch (error) {
    await closeWindow(shell);
    throw error;
  }
  return shell;
}

// The window opens on the launcher, which sends a device without a team session on to
// the team login (and the login sends a device whose session it restores from the native
// file back). Those page-made navigations run on their own time: one that comes after a
// test's first navigation overtakes it and leaves the window on another page. Waits
// until the start has come to rest: the login form shown, or the launcher signed in.
const START_AT_REST = `
  if (document.readyState !== 'complete') return false;
  if (location.pathname.startsWith('/login/')) return !document.getElementById('loginForm')?.hidden;
  return location.pathname === '/index.html' && Boolean(localStorage.getItem('quorvanel_team_session'));`;

// Waits until the window's start has come to rest; fails after `ms`.
export function waitForStartPage(session, ms = 60000) {
  return waitFor(
    async () => (await session.run(START_AT_REST).catch(() => ({}))).value === true,
    'the window\'s start page to come to rest',
    ms,
  );
}

// Signs the window's origin in to a team, with any `more` storage entries beside. The
// storage is written from a plain file of the origin: a page's script may still be
// waiting to run when the navigation to that page has answered, and the login page
// would then find the session and move on to the launcher by itself, overtaking the
// test's next navigation.
export async function seedTeamSession(session, origin, teamSession, token, more = {}) {
  await session.navigate(`${origin}/shared/version.js`);
  await session.execute(
    `localStorage.setItem('quorvanel_team_session', arguments[0]);
     localStorage.setItem('quorvanel_device_token', arguments[1]);
     for (const [key, value] of Object.entries(arguments[2])) localStorage.setItem(key, value);`,
    [JSON.stringify(teamSession), token, more],
  );
}

// A new team of the local backend, signed in: the harness's { client, team, token } with
// `teamSession`, the sign-in as the pages store it.
export async function signedInTeam(backend, login, password, name) {
  const { signIn } = await import('../../backend/harness.js');
  await backend.createTeam(login, password, name);
  const signed = await signIn(backend, login, password);
  const { id: teamId, name: teamName, login_name: loginName } = signed.team;
  return { ...signed, teamSession: { teamId, teamName, loginName } };
}

// A window of `shell` (what startShell answered) under its driver; one whose start never
// settles is closed again before the error goes on.
export async function openWindow(shell, {
  args = ['--automation'],
  timeouts = { script: 30000, pageLoad: 60000 }, // the driver's
  settle = true, // waits for the start page to come to rest
  team, // what signedInTeam answered: signs the window in, with the `storage` entries beside
  storage,
} = {}) {
  const session = await Session.create(shell.driver, shell.binary, args);
  try {
    await session.timeouts(timeouts);
    if (settle) await waitForStartPage(session);
    if (team) await seedTeamSession(session, shell.origin, team.teamSession, team.token, storage);
  } catch (error) {
    await session.close().catch(() => {});
    throw error;
  }
  return session;
}

// The value of `expr` in the driver app's page, with the app's `state` in scope.
export async function driverState(session, expr) {
  return (await session.run(`const { state } = await import('/apps/quorvanel/webapp/state.js'); return ${expr};`)).value;
}

// Runs `body` (an async function's body, `a` its `args`) in the driver app's page with
// the app's `hooks`, `state` and device `store` in scope; answers its value, or throws
// what the page threw.
export async function inDriverApp(session, body, args = []) {
  const answer = await session.run(
    `const { hooks } = await import('/apps/quorvanel/webapp/hooks.js');
     const { state } = await import('/apps/quorvanel/webapp/state.js');
     const store = await import('/apps/quorvanel/webapp/offline-store.js');
     ${body}`,
    args,
  );
  if (answer.error) throw new Error(answer.error);
  return answer.value;
}

// Ends what a test file's set-up started, whichever parts of it did start, in order:
// the window, the driver, the display, the home folder.
export async function closeWindow({ session, driver, xvfb, home }) {
  if (session) await session.close().catch(() => {});
  if (driver) await driver.stop();
  if (xvfb) await xvfb.stop();
  // The web view's processes and the exit-status wrapper may still write in it as they end.
  if (home) await waitFor(() => removed(home), `the removal of ${home}`, 20000);
}

function removed(folder) {
  try {
    rmSync(folder, { recursive: true, force: true });
    return true;
  } catch {
    return false;
  }
}
