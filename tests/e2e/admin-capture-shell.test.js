// The capture launch inside the real desktop shell (WebKitGTK under Xvfb, driven by
// WebKitWebDriver) against the real local backend: CAPTURE takes over the window (the
// shell has no tabs) with the driver app in capture mode, and the address the driver
// app returns to brings the console back watching that capture.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, hookLimit, testLimit } from '../support/limits.js';
import { startBackend } from '../backend/harness.js';
import { closeWindow, openWindow, seedTeamSession, startShell, windowSkip } from './shell/app-env.js';
import { addUsers, newTeam, sqlText } from './admin/support.js';

const skip = windowSkip({ backend: true });
fileLimit(import.meta);

let backend;
let shell;
let session;
let origin;
let team;
let capture;

before(async () => {
  if (skip) return;
  backend = await startBackend();
  team = await newTeam(backend, 'Shell Capture Crew');
  await addUsers(backend, team, [{ name: 'Ann', role: 'administrator' }]);
  const t = sqlText(team.id);
  await backend.sql(`INSERT INTO map_routes (team_id, route_number, name, is_active) VALUES (${t}, 4, 'East', true)`);
  capture = await backend.sql(`INSERT INTO map_route_sessions (team_id, route_number, session_type, started_at, ended_at, end_reason, gps_fix_count)
    VALUES (${t}, 4, 'order_capture', now() - interval '1 hour', now(), 'completed', 80) RETURNING id`);
  await backend.sql(`INSERT INTO map_truck_locations (team_id, session_id, lat, lon, recorded_at)
    SELECT ${t}, ${sqlText(capture)}, 43.73 + g * 0.0001, 7.42, now() - interval '1 hour' + g * interval '2 seconds' FROM generate_series(0, 79) g`);
  shell = await startShell({ name: 'capture-shell', backend });
  ({ origin } = shell);
  session = await openWindow(shell);
}, hookLimit);

after(async () => {
  await closeWindow({ session, ...shell });
  if (backend) await backend.stop();
}, hookLimit);

const ENTER = `
  const wait = async (ok) => { for (let i = 0; i < 300 && !ok(); i += 1) await new Promise((r) => setTimeout(r, 100)); return ok(); };
  await wait(() => document.querySelector('#adminGateGrid .gate-avatar') || !document.getElementById('appShell').hidden);
  if (document.getElementById('appShell').hidden) document.querySelector('#adminGateGrid .gate-avatar').click();
  await wait(() => !document.getElementById('appShell').hidden);`;

test('CAPTURE navigates the window; the return address brings the console back watching', { ...testLimit, skip }, async () => {
  await seedTeamSession(session, origin, { teamId: team.id, teamName: team.name, loginName: team.login }, team.token);
  await session.navigate(`${origin}/admin/`);
  const clicked = await session.run(`${ENTER}
    document.getElementById('tabRoutes').click();
    await wait(() => document.querySelector('[data-route-card="4"] [data-card-action="capture"]'));
    document.querySelector('[data-route-card="4"] [data-card-action="capture"]').click();
    return 'clicked';`);
  assert.deepEqual(clicked, { value: 'clicked' });
  let url = null;
  for (let i = 0; i < 200 && !url?.pathname.startsWith('/apps/quorvanel/webapp/'); i += 1) {
    url = new URL((await session.run('return location.href;').catch(() => ({ value: origin }))).value ?? origin);
    if (!url.pathname.startsWith('/apps/quorvanel/webapp/')) await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(url.pathname, '/apps/quorvanel/webapp/');
  assert.deepEqual([url.searchParams.get('route'), url.searchParams.get('capture'), url.searchParams.get('capsrc')], ['4', '1', null]);
  assert.ok(url.searchParams.get('driver') && url.searchParams.get('truck'));

  // The driver app's return address after a capture.
  await session.navigate(`${origin}/admin/?route=4&captureReturn=1&captureSession=${encodeURIComponent(capture)}`);
  const watched = await session.run(`${ENTER}
    await wait(() => document.getElementById('capturePanelTitle')?.textContent === 'Capture ready');
    return [location.search, document.getElementById('capturePanelTitle')?.textContent, document.getElementById('captureDismissBtn')?.hidden];`);
  assert.deepEqual(watched, { value: ['?route=4', 'Capture ready', false] });
});
