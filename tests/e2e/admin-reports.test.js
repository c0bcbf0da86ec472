// The Dashboard, Live and Reports tabs in Chromium against the real local backend, with
// run rows, fixes and pickups made in SQL at times relative to now: the figures and
// tables, the live map's polling under a driven clock, the run list's filters in two
// time zones, an opened run's figures and path, the CSV read back cell by cell, the PDF
// read back as text and drawn as an image, and a trace cut at its ceiling.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { fileLimit, hookLimit, suiteLimit, testLimit, within } from '../support/limits.js';
import { ARTIFACTS_DIR } from './browser/harness.js';
import { mountRasterTiles } from '../../tools/outside-services/outside-services.js';
import {
  addUsers, consoleSkip, consoleStack, enterAs, newTeam, openConsole, openRun, reportFigures as figures, showReports, sqlText,
} from './admin/support.js';
import { pathDistanceMeters } from '../../desktop-dist/shared/reporting.js';

const skip = consoleSkip();
fileLimit(import.meta);
const limit = { ...testLimit, skip };
const run = promisify(execFile);

let backend;
let pages;
let browser;
let services;
let tiles;
let team;
let tmp;
const ids = {};
let t; // the team id as SQL text

const sql = (text) => backend.sql(text);
const one = async (text) => (await sql(text)).trim();

async function seed() {
  t = sqlText(team.id);
  const users = await addUsers(backend, team, [{ name: 'Ann', role: 'administrator', is_admin: true }, { name: 'Dave' }]);
  ids.dave = users[1].id;
  for (const [key, name, sim] of [['blue', 'Big Blue #2', false], ['red', 'Red', false], ['green', 'Green', false], ['gone', 'Gone', false], ['sim', 'Sim Truck', true]]) {
    ids[key] = await one(`INSERT INTO map_trucks (team_id, name, is_simulator) VALUES (${t}, ${sqlText(name)}, ${sim}) RETURNING id`);
  }
  await sql(`INSERT INTO map_home_settings (team_id, name, address, lat, lon) VALUES (${t}, 'Yard', '1 Depot Rd', 43.6990, 7.4190)`);
  await sql(`INSERT INTO map_routes (team_id, route_number, name, is_active, weekdays) VALUES
    (${t}, 1, 'North', true, '{Mon,Tue,Wed,Thu,Fri,Sat,Sun}'), (${t}, 2, 'Spare', true, '{}')`);
  const c1 = await one(`INSERT INTO map_customers (team_id, name) VALUES (${t}, 'Acme, Inc.') RETURNING id`);
  const c2 = await one(`INSERT INTO map_customers (team_id, name) VALUES (${t}, '+Plus Co') RETURNING id`);
  ids.wp = [];
  for (const [i, lat] of [[1, 43.705], [2, 43.71], [3, 43.715]]) {
    const wp = await one(`INSERT INTO map_waypoints (team_id, customer_id, label, address, lat, lon, notes)
      VALUES (${t}, ${sqlText(c1)}, 'Stop ${i}', '${i} Main St', ${lat}, 7.4205, ${i === 1 ? "' Side door '" : 'NULL'}) RETURNING id`);
    await sql(`INSERT INTO map_route_waypoints (team_id, route_number, waypoint_id, sort_order) VALUES (${t}, 1, ${sqlText(wp)}, ${i})`);
    ids.wp.push(wp);
  }
  ids.wpGone = await one(`INSERT INTO map_waypoints (team_id, customer_id, address, lat, lon) VALUES (${t}, ${sqlText(c2)}, '9 Old Rd', 43.8, 7.5) RETURNING id`);

  const session = (fields) => {
    const cols = Object.keys(fields);
    return one(`INSERT INTO map_route_sessions (team_id, ${cols.join(', ')}) VALUES (${t}, ${cols.map((c) => fields[c]).join(', ')}) RETURNING id`);
  };
  ids.done = await session({
    driver_id: sqlText(ids.dave), truck_id: sqlText(ids.blue), route_number: 1, started_at: "now() - interval '3 hours'",
    ended_at: "now() - interval '1 hour'", end_reason: "'completed'", distance_meters: 999999, gps_fix_count: 7,
    stops_serviced: 2, stops_skipped: 1, total_extra_gallons: 15, total_stops_planned: 5,
  });
  await sql(`INSERT INTO map_truck_locations (team_id, truck_id, driver_id, session_id, lat, lon, recorded_at)
    SELECT ${t}, ${sqlText(ids.blue)}, ${sqlText(ids.dave)}, ${sqlText(ids.done)}, 43.70 + i * 0.0001, 7.42, now() - interval '3 hours' + i * interval '2 seconds'
    FROM generate_series(0, 2499) AS i`);
  await sql(`INSERT INTO map_waypoint_pickup_events (team_id, route_number, waypoint_id, customer_id, session_id, pickup_outcome, extra_cans, extra_gallons, note, recorded_at) VALUES
    (${t}, 1, ${sqlText(ids.wp[0])}, ${sqlText(c1)}, ${sqlText(ids.done)}, 'collected', 0.5, 15, '=HYPERLINK("x")', now() - interval '170 minutes'),
    (${t}, 1, ${sqlText(ids.wpGone)}, ${sqlText(c2)}, ${sqlText(ids.done)}, 'nothing_out', NULL, NULL, E'Gate, "locked"\\nback later', now() - interval '160 minutes')`);

  ids.sim = await session({
    driver_id: sqlText(ids.dave), truck_id: sqlText(ids.sim), route_number: 1, is_simulation: true, started_at: "now() - interval '2 hours'",
    ended_at: "now() - interval '100 minutes'", end_reason: "'completed'",
  });
  await sql(`INSERT INTO map_truck_locations (team_id, truck_id, session_id, lat, lon, recorded_at) VALUES
    (${t}, ${sqlText(ids.sim)}, ${sqlText(ids.sim)}, 43.745, 7.42, now() - interval '2 hours')`);
  await sql(`INSERT INTO map_truck_locations (team_id, truck_id, session_id, lat, lon, recorded_at)
    SELECT ${t}, ${sqlText(ids.sim)}, ${sqlText(ids.sim)}, 43.70 + i * 0.0009, 7.42, now() - interval '2 hours' + (i + 1) * interval '5 seconds'
    FROM generate_series(0, 19) AS i`);

  ids.cut = await session({
    truck_id: sqlText(ids.red), route_number: 2, started_at: "now() - interval '30 hours'", ended_at: "now() - interval '20 hours'",
    end_reason: "'auto_closed'", distance_meters: 123456, gps_fix_count: 20500,
  });
  await sql(`INSERT INTO map_truck_locations (team_id, truck_id, session_id, lat, lon, recorded_at)
    SELECT ${t}, ${sqlText(ids.red)}, ${sqlText(ids.cut)}, 44 + i * 0.00001, 7.42, now() - interval '30 hours' + i * interval '1 second'
    FROM generate_series(0, 20499) AS i`);

  ids.live = await session({ driver_id: sqlText(ids.dave), truck_id: sqlText(ids.green), route_number: 1, started_at: "now() - interval '20 minutes'" });
  ids.ended = await session({ truck_id: sqlText(ids.gone), started_at: "now() - interval '40 minutes'", ended_at: "now() - interval '2 minutes'", end_reason: "'completed'" });
  await sql(`INSERT INTO map_truck_locations (team_id, truck_id, driver_id, route_number, session_id, lat, lon, recorded_at) VALUES
    (${t}, ${sqlText(ids.green)}, ${sqlText(ids.dave)}, 1, ${sqlText(ids.live)}, 43.72, 7.42, now() - interval '1 minute'),
    (${t}, ${sqlText(ids.gone)}, NULL, NULL, ${sqlText(ids.ended)}, 43.73, 7.43, now() - interval '1 minute')`);

  // A run without fixes of its own takes its truck's fixes of its time that belong to no run.
  ids.fallback = await session({ truck_id: sqlText(ids.blue), started_at: "now() - interval '10 hours'", ended_at: "now() - interval '9 hours'", end_reason: "'completed'" });
  ids.other = await session({ truck_id: sqlText(ids.blue), started_at: "now() - interval '12 hours'", ended_at: "now() - interval '11 hours'", end_reason: "'completed'" });
  await sql(`INSERT INTO map_truck_locations (team_id, truck_id, session_id, lat, lon, recorded_at)
    SELECT ${t}, ${sqlText(ids.blue)}, CASE WHEN i % 2 = 0 THEN NULL ELSE ${sqlText(ids.other)} END, 43.70 + i * 0.0009, 7.42,
           now() - interval '10 hours' + i * interval '1 minute'
    FROM generate_series(0, 5) AS i`);

  // Either side of local midnight in Chicago (23:30 and 00:30 CDT), the same afternoon in Tokyo.
  ids.lateNight = await session({ truck_id: sqlText(ids.red), route_number: 2, started_at: "'2026-10-15T04:30:00Z'", ended_at: "'2026-10-15T05:00:00Z'", end_reason: "'completed'" });
  ids.earlyMorning = await session({ truck_id: sqlText(ids.red), route_number: 2, started_at: "'2026-10-15T05:30:00Z'", ended_at: "'2026-10-15T06:00:00Z'", end_reason: "'completed'" });
}

const stack = consoleStack();
before(async () => {
  if (skip) return;
  const outside = (s) => {
    tiles = mountRasterTiles(s);
    process.env.QUORVANEL_SETTING_RASTER_TILE_URL_TEMPLATE = tiles.template;
  };
  ({ backend, pages, browser, services } = await stack.start({ outside }));
  team = await newTeam(backend, 'Report Crew');
  await seed();
  tmp = mkdtempSync(path.join(os.tmpdir(), 'qv-reports-'));
}, hookLimit);
after(async () => {
  await stack.stop();
  if (tmp) rmSync(tmp, { recursive: true, force: true });
}, hookLimit);

async function openConsoleAt({ timezoneId, clock = false } = {}) {
  const opened = await openConsole(browser, pages.url, team, {
    contextOptions: timezoneId ? { timezoneId } : {},
    prepare: clock ? (context) => context.clock.install() : undefined,
    wait: false,
  });
  const { page } = opened;
  await enterAs(page, 'Ann');
  // The dashboard draws once the console's tables have loaded: names are known from then.
  await page.locator('#dashStatus', { hasText: 'loaded.' }).waitFor();
  return opened;
}

const cells = (page, selector) => page.locator(selector).evaluateAll((rows) => rows.map((r) => [...r.cells].map((c) => c.textContent.trim())));

describe('dashboard', suiteLimit, () => {
  test('figures, recent runs and upcoming routes; a row opens its run', limit, async () => {
    const { page, pageErrors } = await openConsoleAt();
    await page.locator('#dashStatus', { hasText: 'recent run(s) loaded.' }).waitFor();
    const kpis = await page.locator('.kpi-card').evaluateAll((els) => els.map((e) => [...e.children].map((c) => c.textContent)));
    const day = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'][new Date().getDay()];
    assert.deepEqual(kpis, [
      ['Runs · 7 days', '5', 'Ended trips'],
      ['Stops · 7 days', '2', 'Pickup events, last 7 days'],
      ['Live trucks', '1', 'GPS in the last 10 min'],
      ['Routes due today', '1', `${day} · from route weekdays`],
    ]);
    const recent = await cells(page, '#dashRecent tbody tr');
    assert.deepEqual(recent.map((r) => r[2]), ['Green', 'Gone', 'Big Blue #2', 'Big Blue #2', 'Big Blue #2', 'Red', 'Red', 'Red']);
    assert.deepEqual(recent[2], [recent[2][0], 'Dave', 'Big Blue #2', '1', '2h 0m', '2 / 3', 'Completed']);
    // No run list has looked for its recent fixes yet: the dashboard looks them up itself,
    // so the open run begun 20 minutes ago reads by its fix of a minute ago.
    assert.equal(recent[0][6], 'In progress');
    // Sorting by route puts runs without one last both ways.
    await page.locator('#dashRecent [data-sort-key="route"]').click();
    assert.equal(await page.locator('#dashRecent th[aria-sort="descending"]').textContent(), 'Route ▼');
    assert.deepEqual((await cells(page, '#dashRecent tbody tr')).map((r) => r[3]), ['2', '2', '2', '1', '1', '—', '—', '—']);
    await page.locator('#dashRecent [data-sort-key="route"]').click();
    assert.deepEqual((await cells(page, '#dashRecent tbody tr')).map((r) => r[3]), ['1', '1', '2', '2', '2', '—', '—', '—']);
    const upcoming = await cells(page, '#dashUpcoming tbody tr');
    assert.equal(upcoming.length, 7);
    assert.match(upcoming[0][0], /today$/);
    assert.deepEqual(upcoming[0].slice(1), [day, '1', 'North', upcoming[0][4]]);
    assert.match(upcoming[0][4], /^\d+ \/ 3$/);
    // A recent run opens in the reports.
    await page.locator(`#dashRecent tr[data-row-key="${ids.done}"]`).click();
    await page.locator('.report-title', { hasText: 'Big Blue #2 · Route 1' }).waitFor();
    assert.deepEqual(pageErrors, []);
    await page.context().close();
  });

  test('a simulation just left does not count the simulator as a live truck', limit, async () => {
    const crew = await newTeam(backend, 'Sim Crew');
    await addUsers(backend, crew, [{ name: 'Ann', role: 'administrator' }]);
    const c = sqlText(crew.id);
    const simulator = await one(`SELECT id FROM map_trucks WHERE team_id = ${c} AND is_simulator`);
    const real = await one(`INSERT INTO map_trucks (team_id, name) VALUES (${c}, 'Real') RETURNING id`);
    // What leaving a console simulation leaves behind: its run ended, its fixes fresh.
    await sql(`INSERT INTO map_route_sessions (team_id, truck_id, route_number, is_simulation, started_at, ended_at, end_reason) VALUES
      (${c}, ${sqlText(simulator)}, 1, true, now() - interval '5 minutes', now() - interval '30 seconds', 'completed'),
      (${c}, ${sqlText(real)}, 1, false, now() - interval '5 minutes', NULL, NULL)`);
    await sql(`INSERT INTO map_truck_locations (team_id, truck_id, lat, lon, recorded_at) VALUES
      (${c}, ${sqlText(simulator)}, 43.72, 7.42, now() - interval '40 seconds'), (${c}, ${sqlText(real)}, 43.73, 7.43, now() - interval '40 seconds')`);
    assert.equal(await one(`SELECT count(*) FROM map_truck_locations_latest WHERE team_id = ${c} AND recorded_at > now() - interval '2 minutes'`), '2');
    const opened = await openConsole(browser, pages.url, crew, { wait: false });
    await enterAs(opened.page, 'Ann');
    await opened.page.locator('#dashStatus', { hasText: 'recent run(s) loaded.' }).waitFor();
    const live = opened.page.locator('.kpi-card', { hasText: 'Live trucks' }).locator(':nth-child(2)');
    assert.equal(await live.textContent(), '1');
    assert.deepEqual(opened.pageErrors, []);
    await opened.context.close();
  });
});

describe('live map', suiteLimit, () => {
  test('a 9-minute fix shows, an estimated speed, pinned popups, gone past 10 minutes', limit, async () => {
    const { page, context, pageErrors } = await openConsoleAt({ clock: true });
    // The fix's age is counted from the page's clock, once the console is open: it reads
    // 9m (rounded) for the best part of a minute, however long the opening took.
    const pageNow = await page.evaluate(() => Date.now());
    await sql(`UPDATE map_truck_locations_latest SET recorded_at = to_timestamp(${pageNow} / 1000.0) - interval '8 minutes 31 seconds', lat = 43.72, lon = 7.42, speed_mps = NULL WHERE truck_id = ${sqlText(ids.green)}`);
    await page.click('#tabLiveMap');
    await page.locator('#liveStatus', { hasText: '1 truck(s) active' }).waitFor();
    assert.equal(await page.locator('.live-legend-item').textContent(), 'Green · — mph · 9m');
    assert.equal(await page.locator('.live-truck-dot').count(), 1);
    assert.ok(tiles.served() > 0, 'the live map drew tiles from the tile setting');

    await sql(`INSERT INTO map_truck_locations (team_id, truck_id, driver_id, route_number, session_id, lat, lon, recorded_at) VALUES
      (${t}, ${sqlText(ids.green)}, ${sqlText(ids.dave)}, 1, ${sqlText(ids.live)}, 43.7209, 7.42, (SELECT recorded_at + interval '10 seconds' FROM map_truck_locations_latest WHERE truck_id = ${sqlText(ids.green)}))`);
    await context.clock.fastForward(10000);
    await page.locator('.live-legend-item', { hasText: '~' }).waitFor();
    assert.match(await page.locator('.live-legend-item').textContent(), /^Green · 22 mph~ · \d+m$/);

    const dot = page.locator('.live-truck-dot');
    await dot.hover();
    await page.locator('.live-popup').waitFor();
    assert.match(await page.locator('.live-popup').textContent(), /^GreenDave22 mph ~ \(est\.\)Route 1 • \d+m ago$/);
    await dot.click();
    await page.mouse.move(5, 5);
    await page.locator('#liveMap').click({ position: { x: 10, y: 200 } });
    assert.equal(await page.locator('.live-popup').count(), 1, 'a pinned popup stays open');
    await dot.click();
    await page.locator('.live-popup').waitFor({ state: 'detached' });

    await context.clock.fastForward(120000);
    await page.locator('#liveStatus', { hasText: 'No trucks active' }).waitFor();
    assert.equal(await page.locator('#liveLegend').textContent(), 'No trucks are currently active (no GPS in the last 10 min).');
    assert.equal(await page.locator('.live-truck-dot').count(), 0);
    assert.deepEqual(pageErrors, []);
    await context.close();
  });
});

describe('reports', suiteLimit, () => {
  test('the From and To dates are local days, in two time zones; truck and simulation filters', limit, async () => {
    for (const [timezoneId, want] of [['America/Chicago', [ids.earlyMorning]], ['Asia/Tokyo', [ids.earlyMorning, ids.lateNight]]]) {
      const { page, context } = await openConsoleAt({ timezoneId });
      await showReports(page);
      await page.fill('#reportFrom', '2026-10-15');
      await page.fill('#reportTo', '2026-10-15');
      await page.locator('#reportStatus', { hasText: `${want.length} run(s)` }).waitFor();
      assert.deepEqual(await page.locator('#reportList tbody tr').evaluateAll((r) => r.map((x) => x.dataset.runId)), want, timezoneId);
      await context.close();
    }
    const { page, context } = await openConsoleAt();
    await showReports(page);
    const listed = () => page.locator('#reportList tbody tr').evaluateAll((r) => r.map((x) => x.dataset.runId));
    assert.ok(!(await listed()).includes(ids.sim));
    await page.check('#reportIncludeSim');
    await page.locator(`#reportList tr[data-run-id="${ids.sim}"]`).waitFor();
    assert.match(await page.locator(`#reportList tr[data-run-id="${ids.sim}"]`).textContent(), /Sim Truck\s*SIM/);
    await page.selectOption('#reportTruck', ids.red);
    await page.locator('#reportStatus', { hasText: '3 run(s)' }).waitFor();
    assert.deepEqual(new Set(await listed()), new Set([ids.cut, ids.lateNight, ids.earlyMorning]));
    assert.deepEqual(await page.locator('#reportTruck option').allTextContents(), ['All trucks', 'Big Blue #2', 'Gone', 'Green', 'Red', 'Sim Truck (sim)']);
    await context.close();
  });

  test('an opened run: figures from its rows, stop table, path, CSV and PDF', { ...limit, timeout: 4 * 60000 }, async () => {
    // The PDF's map loads tiles and its wordmark waits on a font: allow for a loaded machine.
    const { page, context, pageErrors } = await openConsoleAt();
    await showReports(page);
    await openRun(page, ids.done);
    const lats = Array.from({ length: 2500 }, (_, i) => ({ lat: 43.70 + i * 0.0001, lon: 7.42 }));
    const miles = (pathDistanceMeters(lats) / 1609.34).toFixed(2);
    const f = await figures(page);
    assert.equal(f.Mileage, `${miles} mi`);
    assert.deepEqual([f['GPS fixes'], f['Stops serviced'], f['Stops skipped'], f['Extra gallons'], f['Nothing out'], f.Duration], ['2500', '2 / 3', '1', '15', '1', '2h 0m']);
    assert.equal(await page.locator('#reportPathStatus').textContent(), '2500 GPS fix(es) · 4 route stop(s) on map');
    assert.equal(await page.locator('.report-title').textContent(), 'Big Blue #2 · Route 1');
    assert.match(await page.locator('.report-subtitle').textContent(), /^Driver: Dave · Completed$/);
    const stops = await cells(page, '#reportStopTable tbody tr');
    assert.deepEqual(stops.map((r) => [r[0], r[2], r[3], r[4], r[5], r[6]]), [
      ['1', 'Acme, Inc.', '1 Main St', 'Collected', '½ can (15 gal)', 'Side door'],
      ['—', '+Plus Co', '9 Old Rd', 'Nothing out', '—', ''],
    ]);
    assert.equal(await page.locator('.stop-pin').count(), 4);
    assert.equal(await page.locator('.stop-pin.is-serviced').count(), 1);
    await page.locator('#reportStopTable tbody tr').first().click();
    await page.locator('.stop-pin.is-selected').waitFor();
    await page.locator('.leaflet-popup', { hasText: 'Stop 1' }).waitFor();

    const [csv] = await Promise.all([page.waitForEvent('download'), page.click('#reportCsvBtn')]);
    assert.match(csv.suggestedFilename(), /^trip-\d{4}-\d{2}-\d{2}-big-blue-2-rt1\.csv$/);
    const csvFile = path.join(tmp, 'run.csv');
    await within(csv.saveAs(csvFile), 'the CSV download');
    const started = await one(`SELECT to_json(started_at) #>> '{}' FROM map_route_sessions WHERE id = ${sqlText(ids.done)}`);
    const text = readFileSync(csvFile, 'utf8');
    const lines = text.split('\n');
    assert.deepEqual(lines.slice(0, 16), [
      'Truck,Big Blue #2', 'Driver,Dave', 'Route,1', 'Simulation,no', 'Status,Completed', `Started,${lines[5].slice(8)}`, `Ended,${lines[6].slice(6)}`,
      'Duration (min),120', `Mileage (mi),${miles}`, 'GPS fixes,2500', 'Stops serviced,2', 'Stops planned,3', 'Stops skipped,1',
      'Extra gallons,15', 'Nothing out,1', '',
    ]);
    assert.equal(Date.parse(lines[5].slice(8)), Date.parse(started));
    assert.equal(lines[16], 'Stop,Time,Customer,Address,Outcome,Extra cans,Extra gallons,Stop notes,Driver note');
    const visit1 = lines[17].split(',');
    assert.deepEqual([visit1[0], ...visit1.slice(2)], ['1', '"Acme', ' Inc."', '1 Main St', 'Collected', '0.5', '15', 'Side door', `"'=HYPERLINK(""x"")"`]);
    assert.ok(text.endsWith(`—,${text.split('\n')[18].split(',')[1]},'+Plus Co,9 Old Rd,Nothing out,0,0,,"Gate, ""locked""\nback later"`), text);

    const [pdf] = await Promise.all([page.waitForEvent('download', { timeout: 60000 }), page.click('#reportPdfBtn')]);
    assert.match(pdf.suggestedFilename(), /^trip-\d{4}-\d{2}-\d{2}-big-blue-2-rt1\.pdf$/);
    const pdfFile = path.join(tmp, 'run.pdf');
    await within(pdf.saveAs(pdfFile), 'the PDF download');
    const { stdout: pdfText } = await within(run('pdftotext', ['-layout', pdfFile, '-']), 'pdftotext');
    for (const want of ['Trip Report — Big Blue #2 · Route 1', 'Driver: Dave', 'Status: Completed', 'Route path', 'Started', 'Nothing out',
      `${miles} mi`, '2500', 'Acme, Inc.', '9 Old Rd', '½ can (15 gal)', 'Side door', '+Plus Co']) {
      assert.ok(pdfText.includes(want), `the PDF shows ${want}:\n${pdfText}`);
    }
    assert.match(pdfText, /2 ?\/ ?3/);
    const { stdout: info } = await within(run('pdfinfo', [pdfFile]), 'pdfinfo');
    assert.match(info, /Pages:\s+1/);
    assert.match(info, /Page size:\s+792 x 612 pts/);
    mkdirSync(ARTIFACTS_DIR, { recursive: true });
    const png = path.join(ARTIFACTS_DIR, 'trip-report');
    await within(run('pdftoppm', ['-png', '-r', '60', '-singlefile', pdfFile, png]), 'pdftoppm');
    assert.ok(statSync(`${png}.png`).size > 10000);
    assert.ok(services.requests.some((r) => r.url.pathname.startsWith('/tiles/')), 'the map image drew loopback tiles');
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  test('a simulation hides its teleport jump; a run without fixes takes its truck\'s unassigned ones; a cut trace keeps the stored mileage', limit, async () => {
    const { page, context } = await openConsoleAt();
    await showReports(page);
    await page.check('#reportIncludeSim');
    await page.locator(`#reportList tr[data-run-id="${ids.sim}"]`).waitFor();
    await openRun(page, ids.sim);
    assert.equal(await page.locator('#reportPathStatus').textContent(), '20 GPS fix(es) · 1 teleport jump(s) hidden · 4 route stop(s) on map');
    const lats = Array.from({ length: 20 }, (_, i) => ({ lat: 43.70 + i * 0.0009, lon: 7.42 }));
    assert.equal((await figures(page)).Mileage, `${(pathDistanceMeters(lats) / 1609.34).toFixed(2)} mi`);
    await page.click('#reportBackBtn');
    await openRun(page, ids.fallback);
    assert.equal(await page.locator('#reportPathStatus').textContent(), '3 GPS fix(es)');
    await page.click('#reportBackBtn');
    await openRun(page, ids.cut);
    assert.equal(await page.locator('#reportPathStatus').textContent(), '20000 GPS fix(es) · only the first 20000 fixes are drawn');
    const f = await figures(page);
    assert.deepEqual([f.Mileage, f['GPS fixes']], [`${(123456 / 1609.34).toFixed(2)} mi`, '20500']);
    await context.close();
  });

  test('tiles served without CORS leave the PDF whole', limit, async () => {
    process.env.QUORVANEL_SETTING_RASTER_TILE_URL_TEMPLATE = tiles.noCorsTemplate;
    try {
      const { page, context, pageErrors } = await openConsoleAt();
      await showReports(page);
      await page.check('#reportIncludeSim');
      await page.locator(`#reportList tr[data-run-id="${ids.sim}"]`).waitFor();
      await openRun(page, ids.sim);
      const [pdf] = await Promise.all([page.waitForEvent('download', { timeout: 60000 }), page.click('#reportPdfBtn')]);
      const file = path.join(tmp, 'sim.pdf');
      await within(pdf.saveAs(file), 'the PDF download');
      const { stdout } = await within(run('pdftotext', [file, '-']), 'pdftotext');
      assert.match(stdout, /Trip Report — Sim Truck · Route 1 \(SIM\)/);
      assert.deepEqual(pageErrors, []);
      await context.close();
    } finally {
      process.env.QUORVANEL_SETTING_RASTER_TILE_URL_TEMPLATE = tiles.template;
    }
  });

  test('a run handed over from the dashboard, older than the 500 newest, opens first; recent fixes in chunks', limit, async () => {
    await sql(`INSERT INTO map_route_sessions (team_id, truck_id, route_number, started_at, ended_at, end_reason)
      SELECT ${t}, ${sqlText(ids.blue)}, 1, now() - interval '5 hours' - i * interval '1 minute', now() - interval '4 hours', 'completed'
      FROM generate_series(1, 500) AS i`);
    await sql(`INSERT INTO map_truck_locations (team_id, truck_id, session_id, lat, lon, recorded_at) VALUES
      (${t}, ${sqlText(ids.green)}, ${sqlText(ids.live)}, 43.73, 7.42, now() - interval '30 seconds')`);
    const { page, context, pageErrors } = await openConsoleAt();
    const warnings = [];
    page.on('console', (m) => { if (m.type() === 'warning' || m.type() === 'error') warnings.push(m.text()); });
    await page.evaluate(async (id) => {
      const { state } = await import('/admin/state.js');
      state.pendingReportSessionId = id;
    }, ids.lateNight);
    await page.click('#tabReports');
    await page.locator('.report-title', { hasText: 'Red · Route 2' }).waitFor();
    assert.equal(await page.locator('#reportStatus').textContent(), '501 run(s)');
    await page.click('#reportBackBtn');
    assert.equal(await page.locator('#reportList tbody tr').first().getAttribute('data-run-id'), ids.lateNight);
    assert.equal(await page.locator(`#reportList tr[data-run-id="${ids.live}"] .status-pill`).textContent(), 'In progress');
    assert.deepEqual(warnings.filter((w) => /Recent GPS lookup/.test(w)), []);
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  test('with more than 5000 pickups in seven days the dashboard says the log is capped', limit, async () => {
    await sql(`INSERT INTO map_waypoint_pickup_events (team_id, route_number, pickup_outcome, recorded_at)
      SELECT ${t}, 1, 'collected', now() - interval '1 day' - i * interval '1 second' FROM generate_series(1, 5001) AS i`);
    const { page, context } = await openConsoleAt();
    await page.locator('#dashStatus', { hasText: 'Pickup log capped at 5,000 rows.' }).waitFor();
    assert.equal(await page.locator('.kpi-card').nth(1).locator('.kpi-value').textContent(), '5000');
    await context.close();
  });
});
