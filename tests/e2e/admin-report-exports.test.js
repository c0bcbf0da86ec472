// A run report's figures and exports in Chromium against the real local backend, with
// rows made in SQL: a finished run whose last fix is minutes old, a run of more visits
// than the server answers in one request, and the PDF read back as text with names in
// Polish, Czech, Greek, Cyrillic and Chinese.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { fileLimit, hookLimit, suiteLimit, testLimit, within } from '../support/limits.js';
import { mountRasterTiles } from '../../tools/outside-services/outside-services.js';
import {
  addUsers, consoleSkip, consoleStack, enterAs, newTeam, openConsole, openRun, reportFigures as figures, showReports, sqlText,
} from './admin/support.js';

const skip = consoleSkip();
fileLimit(import.meta);
const limit = { ...testLimit, skip };
const run = promisify(execFile);

let backend;
let pages;
let browser;
let team;
let tmp;
let t; // the team id as SQL text
const ids = {};
const sql = (text) => backend.sql(text);
const one = async (text) => (await sql(text)).trim();

async function seed() {
  t = sqlText(team.id);
  await addUsers(backend, team, [{ name: 'Ann', role: 'administrator', is_admin: true }]);
  ids.truck = await one(`INSERT INTO map_trucks (team_id, name) VALUES (${t}, 'Blue') RETURNING id`);
  await sql(`INSERT INTO map_routes (team_id, route_number, name, is_active) VALUES (${t}, 1, 'North', true), (${t}, 2, 'Spare', true)`);
  const customer = await one(`INSERT INTO map_customers (team_id, name) VALUES (${t}, 'Acme') RETURNING id`);
  ids.wp = await one(`INSERT INTO map_waypoints (team_id, customer_id, label, address, lat, lon) VALUES (${t}, ${sqlText(customer)}, 'Stop 1', '1 Main St', 43.705, 7.42) RETURNING id`);
  await sql(`INSERT INTO map_route_waypoints (team_id, route_number, waypoint_id, sort_order) VALUES (${t}, 1, ${sqlText(ids.wp)}, 0)`);
  ids.ended = await one(`INSERT INTO map_route_sessions (team_id, truck_id, route_number, started_at, ended_at, end_reason)
    VALUES (${t}, ${sqlText(ids.truck)}, 1, now() - interval '40 minutes', now() - interval '2 minutes', 'completed') RETURNING id`);
}

const stack = consoleStack();
before(async () => {
  if (skip) return;
  const outside = (s) => {
    process.env.QUORVANEL_SETTING_RASTER_TILE_URL_TEMPLATE = mountRasterTiles(s).template;
  };
  ({ backend, pages, browser } = await stack.start({ outside }));
  team = await newTeam(backend, 'Export Crew');
  await seed();
  tmp = mkdtempSync(path.join(os.tmpdir(), 'qv-report-exports-'));
}, hookLimit);
after(async () => {
  await stack.stop();
  if (tmp) rmSync(tmp, { recursive: true, force: true });
}, hookLimit);

async function openConsoleAt() {
  const opened = await openConsole(browser, pages.url, team, { wait: false });
  await enterAs(opened.page, 'Ann');
  // Names are known once the console's tables have loaded, which the dashboard waits for.
  await opened.page.locator('#dashStatus', { hasText: 'loaded.' }).waitFor();
  return opened;
}

describe('run report exports', suiteLimit, () => {
  test('a finished run with a fix minutes old reads by its end in the list, the report and the CSV', limit, async () => {
    await sql(`INSERT INTO map_truck_locations (team_id, truck_id, session_id, lat, lon, recorded_at) VALUES
      (${t}, ${sqlText(ids.truck)}, ${sqlText(ids.ended)}, 43.731, 7.431, now())`);
    const { page, context, pageErrors } = await openConsoleAt();
    await showReports(page);
    assert.equal(await page.locator(`#reportList tr[data-run-id="${ids.ended}"] .status-pill`).textContent(), 'Completed');
    await openRun(page, ids.ended);
    assert.equal(await page.locator('.report-subtitle .status-pill').textContent(), 'Completed');
    const [csv] = await Promise.all([page.waitForEvent('download'), page.click('#reportCsvBtn')]);
    const file = path.join(tmp, 'ended.csv');
    await within(csv.saveAs(file), 'the CSV download');
    assert.equal(readFileSync(file, 'utf8').split('\n')[4], 'Status,Completed');
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  test('a run of 1200 visits shows, counts and exports every visit', limit, async () => {
    const runId = await one(`INSERT INTO map_route_sessions (team_id, truck_id, route_number, started_at, ended_at, end_reason, stops_serviced)
      VALUES (${t}, ${sqlText(ids.truck)}, 1, now() - interval '90 minutes', now() - interval '30 minutes', 'completed', 1200) RETURNING id`);
    await sql(`INSERT INTO map_waypoint_pickup_events (team_id, route_number, waypoint_id, session_id, pickup_outcome, note, recorded_at)
      SELECT ${t}, 1, ${sqlText(ids.wp)}, ${sqlText(runId)}, CASE WHEN i % 6 = 0 THEN 'nothing_out' ELSE 'collected' END, 'visit ' || i,
             now() - interval '90 minutes' + i * interval '2 seconds'
      FROM generate_series(1, 1200) AS i`);
    const want = Array.from({ length: 1200 }, (_, i) => `visit ${i + 1}`);
    const { page, context, pageErrors } = await openConsoleAt();
    await showReports(page);
    await openRun(page, runId);
    assert.equal((await figures(page))['Nothing out'], '200');
    assert.deepEqual(await page.locator('#reportStopTable tbody td:nth-child(8)').allTextContents(), want);
    const [csv] = await Promise.all([page.waitForEvent('download'), page.click('#reportCsvBtn')]);
    const file = path.join(tmp, 'long.csv');
    await within(csv.saveAs(file), 'the CSV download');
    const lines = readFileSync(file, 'utf8').split('\n');
    assert.equal(lines[14], 'Nothing out,200');
    assert.deepEqual(lines.slice(17).map((line) => line.split(',').at(-1)), want);
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  test('the PDF prints Polish, Czech, Greek and Cyrillic names as typed, and a name it has no letters for as marks', { ...limit, timeout: 4 * 60000 }, async () => {
    const [driver] = await addUsers(backend, team, [{ name: 'Łukasz Żółć' }]);
    const truck = await one(`INSERT INTO map_trucks (team_id, name) VALUES (${t}, 'Dvořák') RETURNING id`);
    const runId = await one(`INSERT INTO map_route_sessions (team_id, driver_id, truck_id, route_number, started_at, ended_at, end_reason)
      VALUES (${t}, ${sqlText(driver.id)}, ${sqlText(truck)}, 2, now() - interval '80 minutes', now() - interval '20 minutes', 'completed') RETURNING id`);
    const visits = [
      ['Αθηνά Παππά', 'Οδός Ερμού 5', 'Πίσω πόρτα'],
      ['Юлия Щукина', 'ул. Ленина 7', 'Злая собака'],
      ['Żaneta Łęcka', 'Świętej Anny 3', 'Brama źle'],
      ['王伟', 'Náměstí Míru 12', 'Přijďte zítra'],
    ];
    for (const [i, [name, address, note]] of visits.entries()) {
      const customer = await one(`INSERT INTO map_customers (team_id, name) VALUES (${t}, ${sqlText(name)}) RETURNING id`);
      const wp = await one(`INSERT INTO map_waypoints (team_id, customer_id, address, lat, lon) VALUES (${t}, ${sqlText(customer)}, ${sqlText(address)}, 43.7, 7.4) RETURNING id`);
      await sql(`INSERT INTO map_waypoint_pickup_events (team_id, route_number, waypoint_id, customer_id, session_id, note, recorded_at)
        VALUES (${t}, 2, ${sqlText(wp)}, ${sqlText(customer)}, ${sqlText(runId)}, ${sqlText(note)}, now() - interval '70 minutes' + ${i} * interval '1 minute')`);
    }
    const { page, context, pageErrors } = await openConsoleAt();
    await showReports(page);
    await openRun(page, runId);
    const [pdf] = await Promise.all([page.waitForEvent('download', { timeout: 60000 }), page.click('#reportPdfBtn')]);
    const file = path.join(tmp, 'names.pdf');
    await within(pdf.saveAs(file), 'the PDF download');
    const { stdout } = await within(run('pdftotext', [file, '-']), 'pdftotext');
    for (const want of ['Trip Report — Dvořák · Route 2', 'Driver: Łukasz Żółć', ...visits.slice(0, 3).flat(), 'Náměstí Míru 12', 'Přijďte zítra']) {
      assert.ok(stdout.includes(want), `the PDF shows ${want}:\n${stdout}`);
    }
    assert.ok(stdout.includes('\uFFFD\uFFFD'), `the CJK name as two marks:\n${stdout}`);
    assert.deepEqual(pageErrors, []);
    await context.close();
  });
});
