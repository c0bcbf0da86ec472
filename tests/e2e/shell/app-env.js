// Helpers of the tests that run the application itself.
import { Session } from './webdriver.js';

// Polls `check` until it answers a truthy value, which it returns; fails after `ms`.
export async function waitFor(check, what, ms = 30000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const value = await check();
    if (value) return value;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// The application's environment: the developer's session may name a Wayland display
// or a scale that would take the window away from Xvfb or change its size.
export function appEnv(extra) {
  const env = { ...process.env, GDK_BACKEND: 'x11', ...extra };
  for (const name of ['WAYLAND_DISPLAY', 'GDK_SCALE', 'GDK_DPI_SCALE']) delete env[name];
  return env;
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

export function waitForStartPage(session, ms = 60000) {
  return waitFor(
    async () => (await session.run(START_AT_REST).catch(() => ({}))).value === true,
    'the window\'s start page to come to rest',
    ms,
  );
}

// Signs the window's origin in to a team. The storage is written from a plain file of
// the origin: a page's script may still be waiting to run when the navigation to that
// page has answered, and the login page would then find the session and move on to the
// launcher by itself, overtaking the test's next navigation.
export async function seedTeamSession(session, origin, teamSession, token) {
  await session.navigate(`${origin}/shared/version.js`);
  await session.execute(
    `localStorage.setItem('quorvanel_team_session', arguments[0]);
     localStorage.setItem('quorvanel_device_token', arguments[1]);`,
    [JSON.stringify(teamSession), token],
  );
}

// Opens the application's window under the driver and waits for its start page to come
// to rest; a window whose start never settles is closed again before the error goes on.
export async function openWindow(driver, app, { args = ['--automation'], pageLoad = 60000 } = {}) {
  const session = await Session.create(driver, app, args);
  try {
    await session.timeouts({ script: 30000, pageLoad });
    await waitForStartPage(session);
  } catch (error) {
    await session.close().catch(() => {});
    throw error;
  }
  return session;
}

// Ends what a test file's set-up started, whichever parts of it did start.
export async function closeWindow({ session, driver, xvfb }) {
  if (session) await session.close().catch(() => {});
  if (driver) await driver.stop();
  if (xvfb) await xvfb.stop();
}
