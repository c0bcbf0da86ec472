// Helpers of the admin console's browser tests: what a file runs against (the launcher's
// and the login's files against the backend too), a team on the real local backend with
// rows made in SQL, and a page of the console signed in to that team.
import { existsSync } from 'node:fs';
import { signIn, startBackend } from '../../backend/harness.js';
import { launchBrowser } from '../browser/harness.js';
import { startPageServer } from '../browser/page-server.js';
import { pollUntil } from '../../support/wait.js';

const HARNESS = new URL('../../backend/harness.js', import.meta.url);
let teamCount = 0;

// False when a console file can run, else why it skips: the backend harness first, then
// each [file, reason] the file needs besides.
export function consoleSkip(...needs) {
  for (const [file, reason] of [[HARNESS, 'the local backend harness is not built yet'], ...needs]) {
    if (!existsSync(file)) return reason;
  }
  return false;
}

// What a console file runs against, started in its before hook and closed in its after
// hook however far the start got: the fake outside services when `outside` is given
// (first, handed to `outside`, which mounts what the file needs and sets the settings the
// pages read), the local backend, the pages' server (none with `pages: false`, for pages
// the backend serves itself) and one browser.
//   const stack = consoleStack();
//   before(async () => { ({ backend, pages, browser } = await stack.start()); }, hookLimit);
//   after(() => stack.stop(), hookLimit);
export function consoleStack() {
  const parts = {};
  return {
    async start({ outside, pages = true, browser = {} } = {}) {
      if (outside) {
        const { startOutsideServices } = await import('../../../tools/outside-services/outside-services.js');
        parts.services = await startOutsideServices();
        await outside(parts.services);
      }
      parts.backend = await startBackend();
      if (pages) parts.pages = await startPages(parts.backend);
      parts.browser = await launchBrowser(browser);
      return parts;
    },
    async stop() {
      await parts.browser?.close();
      await parts.pages?.stop();
      await parts.backend?.stop();
      await parts.services?.stop();
    },
  };
}

export function sqlText(value) {
  return value === null || value === undefined ? 'NULL' : `'${String(value).replaceAll("'", "''")}'`;
}

// A new team; answers { id, login, password, name, client, token }.
export async function newTeam(backend, name = 'Harbour Haulage') {
  teamCount += 1;
  const login = `team${teamCount}-${process.pid}`;
  const password = `pw ${teamCount} tide`;
  await backend.createTeam(login, password, name);
  const { client, team, token } = await signIn(backend, login, password);
  return { id: team.id, login, password, name, client, token };
}

// Inserts users (objects with name, role, is_admin, active, is_simulator) and sets the
// passwords given as `password`. Answers the rows with their ids, in order.
export async function addUsers(backend, team, users) {
  const rows = [];
  for (const user of users) {
    const id = await backend.sql(
      `INSERT INTO map_users (team_id, name, role, is_admin, active, is_simulator)
       VALUES (${sqlText(team.id)}, ${sqlText(user.name)}, ${sqlText(user.role ?? 'driver')},
               ${user.is_admin ? 'true' : 'false'}, ${user.active === false ? 'false' : 'true'},
               ${user.is_simulator ? 'true' : 'false'}) RETURNING id`,
    );
    if (user.password) {
      const { error } = await team.client.rpc('map_set_user_password', { p_user_id: id, p_password: user.password });
      if (error) throw new Error(`map_set_user_password: ${error.message}`);
    }
    rows.push({ ...user, id });
  }
  return rows;
}

// The pages come from their own loopback server with the settings pointing at the
// backend, as in the desktop window, where the shell serves them.
export async function startPages(backend) {
  return startPageServer({ backendUrl: backend.url, backendKey: backend.key });
}

// A console page signed in to `team` (the session and device token as the team login
// stores them). `shell` and `contextOptions` go to newPage; `prepare(context)` runs before
// the first page loads. Answers what newPage answers.
export async function openConsole(browser, pagesUrl, team, { shell, contextOptions, prepare, path = '/admin/', wait = true } = {}) {
  const opened = await browser.newPage({ shell, contextOptions });
  const { page } = opened;
  if (prepare) await prepare(opened.context);
  await page.goto(`${pagesUrl}/login/`);
  await page.evaluate(
    ([session, token]) => {
      localStorage.setItem('quorvanel_team_session', JSON.stringify(session));
      localStorage.setItem('quorvanel_device_token', token);
    },
    [{ teamId: team.id, teamName: team.name, loginName: team.login }, team.token],
  );
  await page.goto(`${pagesUrl}${path}`);
  if (wait) await page.locator('#adminGateGrid .gate-avatar, #adminGateGrid .gate-bootstrap, #appShell:not([hidden])').first().waitFor({ timeout: 20000 });
  return opened;
}

// Enters the console as the administrator whose card reads `name` (no password).
export async function enterAs(page, name) {
  await page.getByRole('button', { name: `Sign in as ${name}` }).click();
  await page.locator('#appShell:not([hidden])').waitFor({ timeout: 20000 });
}

// Polls `check` until it answers something truthy (answered), failing after `ms` with
// `what` in the message.
export function until(check, what, ms = 20000) {
  return pollUntil(check, what, { ms });
}

// A team's route orders as text: stored(n) the stop labels in sort order, published(n)
// the published nicknames (home first); "" for none.
export function routeOrders(backend, teamId) {
  const t = sqlText(teamId);
  return {
    stored: (n) =>
      backend.sql(`SELECT coalesce(string_agg(w.label, ',' ORDER BY rw.sort_order), '') FROM map_route_waypoints rw
        JOIN map_waypoints w ON w.id = rw.waypoint_id WHERE rw.team_id = ${t} AND rw.route_number = ${n}`),
    published: (n) =>
      backend.sql(`SELECT coalesce(string_agg(nickname, ',' ORDER BY sort_order), '') FROM map_published_waypoints WHERE team_id = ${t} AND route_number = ${n}`),
  };
}

// Keeps every text that the status line `selector` shows in window.__statusLog[key]:
// a later status (a save's precompute) may replace one quickly, and a redraw may
// replace the line itself. statusShown waits until `text` was among them.
export function logStatusLine(page, selector, key) {
  return page.evaluate(
    ([sel, k]) => {
      window.__statusLog ??= {};
      const log = (window.__statusLog[k] = []);
      new MutationObserver(() => {
        const line = document.querySelector(sel);
        const shown = [line?.textContent ?? '', line?.dataset.statusType ?? ''];
        if (log.at(-1)?.[0] !== shown[0]) log.push(shown);
      }).observe(document.body, { childList: true, characterData: true, subtree: true, attributes: true });
    },
    [selector, key],
  );
}

export function statusShown(page, key, text) {
  return until(async () => (await page.evaluate((k) => window.__statusLog[k], key)).find(([shown]) => shown === text), `the status "${text}"`);
}

// The Reports tab shown, its run list loaded.
export async function showReports(page) {
  await page.click('#tabReports');
  await page.locator('#reportStatus', { hasText: /run\(s\)$/ }).waitFor();
}

// Opens the listed run `id` and waits until its path status has been written.
export async function openRun(page, id) {
  await page.locator(`#reportList tr[data-run-id="${id}"]`).click();
  await page.locator('#reportPathStatus:not(:empty), #reportDetail .report-figures').first().waitFor();
  await page.locator('#reportPathStatus').filter({ hasText: /\S/ }).waitFor();
}

// The open run's figures, label to value.
export async function reportFigures(page) {
  return Object.fromEntries(await page.locator('.report-figure').evaluateAll((els) => els.map((e) => [
    e.querySelector('.report-figure-label').textContent, e.querySelector('.report-figure-value').textContent])));
}
