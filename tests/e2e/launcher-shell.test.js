// The launcher inside the real desktop window: sign in, a driver with a PIN, a truck
// whose GPS port is a pseudo-terminal, a route; then a restart with the backend stopped
// paints the drivers from the native cache file with the offline badge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startBackend } from '../backend/harness.js';
import { IDENTIFIER, closeWindow, openWindow, startShell, windowSkip } from './shell/app-env.js';
import { startReceiver } from './shell/receiver.js';
import { fileLimit, hookLimit } from '../support/limits.js';

const skip = windowSkip({ backend: true });
fileLimit(import.meta);

const LOGIN = 'harbour';
const PASSWORD = 'launcher shell 3';
const TIMEOUTS = { script: 30000, pageLoad: 30000 };

let backend;
let team;
let shell;
let session;
let home;
let origin;
let receiver;

// Runs `script` (an async function body) in the page until it answers a truthy value.
async function waitInPage(script, what, ms = 30000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const { value, error } = await session.run(script);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`waited for ${what}: ${error ?? JSON.stringify(value)}`);
    await new Promise((r) => setTimeout(r, 150));
  }
}

const clickCard = (text) =>
  waitInPage(`const card = [...document.querySelectorAll('.pick-card')]
      .find((c) => c.querySelector('.pick-name').textContent === ${JSON.stringify(text)});
    if (!card) return false;
    card.click();
    return true;`, `the card ${text}`);

const heading = () => `return document.getElementById('stepHeading').textContent`;

before(async () => {
  if (skip) return;
  const { seedLauncherTeam } = await import('./launcher/team.js');
  receiver = await startReceiver();
  backend = await startBackend();
  team = await seedLauncherTeam(backend, LOGIN, PASSWORD, { truckPort: receiver.portName });
  shell = await startShell({ name: 'launcher-shell', backend });
  ({ home, origin } = shell);
}, hookLimit);

after(async () => {
  await closeWindow({ session, ...shell });
  if (backend) await backend.stop();
  receiver?.stop();
}, hookLimit);

// Longer than one test's usual limit: two application starts, a sign-in and the backend
// stopped in one story.
const STORY = { skip, timeout: 240_000 };

test('sign in, PIN, a truck on a pseudo-terminal, a route; then offline from the cache file', STORY, async () => {
  const { PINS } = await import('./launcher/team.js');
  session = await openWindow(shell, { timeouts: TIMEOUTS });
  await session.navigate(`${origin}/login/?return=${encodeURIComponent('/index.html')}`);
  await waitInPage(`const form = document.getElementById('loginForm');
    if (form.hidden) return false;
    document.getElementById('loginName').value = ${JSON.stringify(LOGIN)};
    document.getElementById('loginPassword').value = ${JSON.stringify(PASSWORD)};
    document.getElementById('loginSubmit').click();
    return true;`, 'the login form');
  await waitInPage(`return location.pathname === '/index.html' && document.querySelectorAll('.pick-card').length > 0`, 'the driver list');
  // Online: no badge once the load is in; the load writes the cache file.
  const cacheFile = join(home, 'data', IDENTIFIER, 'launcher-cache.json');
  await waitInPage(`return document.getElementById('offlineBadge').hidden`, 'no offline badge');
  const deadline = Date.now() + 30000;
  while (!existsSync(cacheFile) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  const doc = JSON.parse(readFileSync(cacheFile, 'utf8'));
  assert.equal(doc.teamId, team.teamId);
  assert.deepEqual(doc.drivers.map((d) => d.name), ['Ana Ruiz', 'Ben <b>Okafor</b>', 'Cho Park']);

  await clickCard('Cho Park');
  await waitInPage(`const keys = [...document.querySelectorAll('.pin-key')];
    if (keys.length === 0) return false;
    for (const digit of ${JSON.stringify(PINS.cho)}) keys.find((k) => k.textContent === digit).click();
    return true;`, 'the keypad');
  await waitInPage(`${heading()} === 'Cho Park, which truck?'`, 'the truck step');
  await clickCard('Truck 7');
  await waitInPage(`${heading()} === "Cho Park's routes"`, 'the route step');
  await waitInPage(`return document.getElementById('gpsButton').textContent === ${JSON.stringify(`GPS · ${receiver.portName} ✓`)}`,
    'the pill of a connected receiver');
  await clickCard('North Loop');
  const url = new URL(await waitInPage(`return location.pathname === '/apps/quorvanel/webapp/' && location.href`, 'the driver app address'));
  assert.deepEqual(Object.fromEntries(url.searchParams), {
    route: '11', driver: team.drivers.cho.id, truck: team.trucks.t7.id,
  });
  assert.equal(
    await backend.sql(`SELECT count(*) FROM map_trip_log WHERE team_id = '${team.teamId}' AND route_number = 11`),
    '1',
  );
  // The receiver keeps streaming across the page change.
  await session.navigate(`${origin}/index.html`);
  assert.deepEqual(await session.run(`return await window.__QV_SHELL__.core.call('is_serial_gps_active')`), { value: true });

  // Restarted with the backend gone: the drivers come from the cache file.
  await session.close();
  session = null;
  await backend.stop();
  backend = null;
  session = await openWindow(shell, { timeouts: TIMEOUTS });
  await session.navigate(`${origin}/index.html`);
  const painted = await waitInPage(`const names = [...document.querySelectorAll('.pick-name')].map((n) => n.textContent);
    const badge = document.getElementById('offlineBadge');
    return names.length > 0 && !badge.hidden && [names, badge.textContent];`, 'the cache paint');
  assert.deepEqual(painted[0], ['Ana Ruiz', 'Ben <b>Okafor</b>', 'Cho Park']);
  assert.match(painted[1], /^Offline \(synced \d{4}-\d\d-\d\d \d\d:\d\d\)$/);
  // The saved port of Truck 7 is connected again at start.
  await waitInPage(`return document.getElementById('gpsButton').textContent === ${JSON.stringify(`GPS · ${receiver.portName} ✓`)}`,
    'the boot connect');
  // After the failed load the cache stays on screen.
  await waitInPage(`return [...document.querySelectorAll('.pick-name')].length === 3 && !document.getElementById('offlineBadge').hidden
    && performance.getEntriesByName('launcher:cache-drawn').length === 1`, 'the cache kept');
});
