// Admin console speed with a large team, in headless Chromium against the real local
// backend, at two sizes: 800 customers, 2500 waypoints (3000 service entries) and 150
// routes; and a large office of 10,000 customers, 10,000 waypoints (12,000 entries) and
// 600 routes. Prints the time of the full load, of renderAll (Dashboard, Routes and
// Calendar active; the calendar draws the month, the day panel and the weekday list),
// of a Customers search keystroke and of opening a customer, and of the backup export,
// from the page's own performance marks; the time from a click to the end of the frame
// after it (its script, style, layout and paint) for each tab switch, a day of the
// Calendar, opening and closing a route card and a customer row; and the page's
// JavaScript heap: its peak while the bench runs, and what it holds after the runs and
// after a garbage collection.
//
//   QV_BUILD_DIR=build node bench/admin_console_bench.js [rounds] [--base=DIR] [--profile=DIR] [--only=large]
//     [--skip=export,customers,frames] [--route-guard] [--paired]
//
// Chromium refuses every address but loopback through a proxy that does not exist;
// --route-guard measures with the tests' guard instead, which stops each request in
// playwright's handler and costs a large load about a tenth more.
//
// --base=DIR measures the pages of DIR (an older desktop-dist) beside this tree's, in
// the same run on the same rows. --paired (with --base) times the clicks alone, with both
// variants' pages open at once and each click taken on one and then the other, and
// prints for each click how much slower this tree is than the base: the median of the
// pairs' differences and its 95% interval. Measured one variant after the other, a
// click of a few milliseconds moves by about as much as two variants differ, with the
// state of the machine from the first pass to the second. --profile=DIR writes a
// Chromium CPU profile of each variant's large-office runs into DIR.
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { enterAs, openConsole, sqlText } from '../tests/e2e/admin/support.js';
import { evaluateWithin } from '../tests/e2e/browser/harness.js';
import { baseDistArg, clickToFrame, heapMiB, heapPeak, measureCustomersTab, plainArgs, runSizes, waitForWaypoints } from './console-setup.js';
import { pairedDifference, quantile, stats } from './figures.js';

const ROUNDS = Number(plainArgs()[0] ?? 5);
const PROFILE_DIR = process.argv.find((a) => a.startsWith('--profile='))?.slice('--profile='.length) ?? null;
const ONLY = process.argv.find((a) => a.startsWith('--only='))?.slice('--only='.length) ?? null;
const PAIRED = process.argv.includes('--paired');
const SKIP = new Set((process.argv.find((a) => a.startsWith('--skip='))?.slice('--skip='.length) ?? '').split(',').filter(Boolean));
const SIZES = [
  { name: 'office', customers: 800, waypoints: 2500, entries: 3000, routes: 150 },
  { name: 'large', customers: 10000, waypoints: 10000, entries: 12000, routes: 600 },
].filter((size) => !ONLY || size.name === ONLY);
const QUERIES = ['m', 'ma', 'mai', 'main', 'main s', '12', '123', 'recyc', ''];
// The tab bar's buttons in its order, by their labels.
const TAB_BUTTONS = [
  ['Dashboard', '#tabDashboard'],
  ['Routes', '#tabRoutes'],
  ['Users', '#tabDrivers'],
  ['Trucks', '#tabTrucks'],
  ['Customers', '#tabClients'],
  ['Services', '#tabServices'],
  ['Calendar', '#tabCalendar'],
  ['Live', '#tabLiveMap'],
  ['Reports', '#tabReports'],
  ['Settings', '#settingsBtn'],
];

async function seed(backend, team, { customers, waypoints, entries, routes }) {
  const t = sqlText(team.id);
  await backend.sql(`INSERT INTO map_customers (team_id, name, phone)
    SELECT ${t}, 'Customer ' || g, '555-' || lpad(g::text, 4, '0') FROM generate_series(1, ${customers}) g`);
  await backend.sql(`INSERT INTO map_waypoints (team_id, customer_id, label, address, lat, lon, seasonal_start_month, seasonal_end_month, created_at)
    SELECT ${t}, c.id, 'Stop ' || g, g || ' Main St', 40.6 + g * 0.00002, -73.9 - g * 0.00002,
           CASE WHEN g % 10 = 0 THEN 11 END, CASE WHEN g % 10 = 0 THEN 3 END, now() + g * interval '1 ms'
      FROM generate_series(1, ${waypoints}) g
      JOIN (SELECT id, row_number() OVER (ORDER BY name) - 1 AS n FROM map_customers WHERE team_id = ${t}) c ON c.n = g % ${customers}`);
  await backend.sql(`INSERT INTO map_services (team_id, name, color) VALUES (${t}, 'Garbage', '#3b82f6'), (${t}, 'Recycling', '#22c55e')`);
  // Every waypoint has Garbage; the first ones also Recycling.
  await backend.sql(`INSERT INTO map_waypoint_services (team_id, waypoint_id, service_id, frequency, cart_count, gallons_per_cart, cadence_anchor_date)
    SELECT ${t}, w.id, s.id,
           (ARRAY['weekly','biweekly','monthly'])[1 + (row_number() OVER (ORDER BY w.created_at)) % 3],
           1, 95, DATE '2026-01-05'
      FROM map_waypoints w JOIN map_services s ON s.team_id = w.team_id AND s.name = 'Garbage'
     WHERE w.team_id = ${t}`);
  await backend.sql(`INSERT INTO map_waypoint_services (team_id, waypoint_id, service_id, frequency, cart_count, gallons_per_cart)
    SELECT ${t}, w.id, s.id, 'biweekly', 1, 60
      FROM (SELECT id FROM map_waypoints WHERE team_id = ${t} ORDER BY created_at LIMIT ${entries - waypoints}) w
      JOIN map_services s ON s.team_id = ${t} AND s.name = 'Recycling'`);
  const days = ['{Mon}', '{Tue}', '{Wed}', '{Thu}', '{Fri}', '{Mon,Thu}', '{Tue,Fri}', '{}'];
  await backend.sql(`INSERT INTO map_routes (team_id, route_number, name, weekdays, tile_bbox)
    SELECT ${t}, g, 'Route ' || g || ' north', (ARRAY[${days.map(sqlText).join(',')}])[1 + g % ${days.length}]::text[],
           '{"west":-74,"south":40.5,"east":-73.8,"north":40.9}'
      FROM generate_series(1, ${routes}) g`);
  // Each waypoint on one route: about 17 stops a route.
  await backend.sql(`INSERT INTO map_route_waypoints (team_id, route_number, waypoint_id, sort_order)
    SELECT ${t}, 1 + (n % ${routes}), id, n / ${routes}
      FROM (SELECT id, row_number() OVER (ORDER BY created_at) - 1 AS n FROM map_waypoints WHERE team_id = ${t}) w`);
  await backend.sql(`INSERT INTO map_published_waypoints (team_id, route_number, waypoint_id, sort_order, service_names, service_colors)
    SELECT ${t}, route_number, waypoint_id, sort_order + 1, '{"Garbage 1x95gal weekly"}', '{"#3b82f6"}'
      FROM map_route_waypoints WHERE team_id = ${t}`);
  // The new rows settled (hint bits, visibility map, planner statistics) before any
  // variant reads them: otherwise the first variant measured pays for that in its reads.
  await backend.sql('VACUUM ANALYZE');
}

async function startProfile(page) {
  if (!PROFILE_DIR) return null;
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
  await cdp.send('Profiler.start');
  return cdp;
}

async function stopProfile(cdp, file) {
  if (!cdp) return;
  const { profile } = await cdp.send('Profiler.stop');
  mkdirSync(PROFILE_DIR, { recursive: true });
  writeFileSync(path.join(PROFILE_DIR, file), JSON.stringify(profile));
  await cdp.detach();
}

// Clicks timed to the end of the frame after them: each tab switch (the tabs in bar
// order, so each is left for the next), a day of the Calendar (two days in turn), a
// route card opened and closed again, a customer row opened and closed again. Each
// step is a click, timed when it has a name, and what to wait for after it.
function frameSteps() {
  const steps = [];
  for (let i = 0; i < ROUNDS; i += 1) {
    for (const [label, selector] of TAB_BUTTONS) steps.push({ name: `switch to ${label}`, selector });
  }
  steps.push({ selector: '#tabCalendar' });
  for (let i = 0; i < ROUNDS * 2; i += 1) {
    // The second week's Monday and Tuesday in turn: a click on the selected day changes nothing.
    steps.push({ name: 'day click', selector: `#calendarMount .calendar-grid .calendar-cell >> nth=${8 + (i % 2)}` });
  }
  steps.push({ selector: '#tabRoutes' });
  for (let i = 0; i < ROUNDS; i += 1) {
    steps.push({ name: 'route card open', selector: `[data-route-card="${100 + i}"] .route-card-title`, until: '.route-card.is-open' });
    steps.push({ name: 'route card BACK', selector: '[data-card-action="back"]', until: '[data-create-route]' });
  }
  steps.push({ selector: '#tabClients' });
  for (let i = 0; i < ROUNDS; i += 1) {
    // Twenty customers in turn: rows further down are not drawn at the top of the list.
    steps.push({ name: 'customer row open', selector: `#clientList .record-row >> nth=${3 + (i % 20)}`, until: '[data-wp-row]' });
    steps.push({ name: 'customer BACK', selector: '#clientsSection button:text-is("BACK")', until: '#clientList .record-row' });
  }
  return steps;
}

// The steps taken on every page of `pages` in turn, each step on one page after the
// other, so that pages measured side by side meet the same moments of the machine; the
// page that goes first changes from one click of a kind to the next. Answers, for each
// page, the times of each named click.
async function measureFrames(pages) {
  const frames = pages.map(() => ({}));
  const taken = {};
  for (const { name, selector, until } of frameSteps()) {
    const turn = name ? (taken[name] = (taken[name] ?? -1) + 1) : 0;
    const order = pages.map((page, index) => index);
    if (turn % 2) order.reverse();
    for (const index of order) {
      const page = pages[index];
      if (name) (frames[index][name] ??= []).push(await clickToFrame(page, selector));
      else await page.click(selector);
      if (until) await page.locator(until).first().waitFor();
    }
  }
  return frames;
}

async function measure(browser, url, team, size, profileName) {
  const { page, context } = await openConsole(browser, url, team);
  try {
    await enterAs(page, 'Ann');
    await waitForWaypoints(page, size.waypoints);
    // A full load of the large office can pass the tests' 20 s bound on a busy machine.
    const run = (body) => evaluateWithin(page, 180000, async (b) => new Function(`return (async () => { ${b} })();`)(), body);
    const counts = await run(`const { state } = await import('/admin/state.js');
      return [state.clients.length, state.waypoints.length, state.waypointServices.length, state.routes.length, state.routeWaypoints.length];`);
    const profile = await startProfile(page);
    const peak = await heapPeak(page);
    const loads = [];
    for (let i = 0; i < ROUNDS; i += 1) {
      loads.push(await run(`const { loadAllData } = await import('/admin/data.js');
        const t0 = performance.now(); await loadAllData(); return performance.now() - t0;`));
    }
    const renders = {};
    for (const tab of ['Dashboard', 'Routes', 'Calendar']) {
      await page.click(`#tab${tab}`);
      renders[tab] = [];
      for (let i = 0; i < ROUNDS; i += 1) {
        renders[tab].push(await run(`const { renderAll } = await import('/admin/render.js');
          performance.clearMeasures('renderAll'); renderAll();
          return performance.getEntriesByName('renderAll').at(-1).duration;`));
      }
    }
    const frames = SKIP.has('frames') ? {} : (await measureFrames([page]))[0];
    const keys = [];
    const opens = [];
    for (let i = 0; i < (SKIP.has('customers') ? 0 : ROUNDS); i += 1) {
      const round = await measureCustomersTab(page, QUERIES);
      keys.push(...round.keys);
      opens.push(round.open);
    }
    await page.click('#settingsBtn');
    const exports = [];
    const phases = { read: [], sheets: [], write: [] };
    for (let i = 0; i < (SKIP.has('export') ? 0 : Math.min(ROUNDS, 3)); i += 1) {
      await run(`for (const n of ['export', 'export-read', 'export-sheets', 'export-write']) performance.clearMeasures(n);
        document.getElementById('exportStatus').textContent = '';`);
      await Promise.all([page.waitForEvent('download', { timeout: 120000 }), page.click('#exportBackupBtn')]);
      exports.push(await run(`return performance.getEntriesByName('export').at(-1).duration;`));
      // The export's phases, summed over its tables: reads, rows to sheets, the workbook's write.
      for (const phase of Object.keys(phases)) {
        phases[phase].push(await run(`return performance.getEntriesByName('export-${phase}').reduce((s, e) => s + e.duration, 0);`));
      }
    }
    await stopProfile(profile, `${profileName}.cpuprofile`);
    const heap = { ...(await heapMiB(page)), peak: await peak.stop() };
    return { counts, loads, renders, frames, keys, opens, exports, phases, heap };
  } finally {
    await context.close();
  }
}

function report(variant, size, r) {
  const [c, w, e, rt, links] = r.counts;
  console.log(`\n== ${size.name} (${c} customers, ${w} waypoints, ${e} service entries, ${rt} routes, ${links} route stops): ${variant}`);
  console.log(`loadAllData (11 reads, paged): ${stats(r.loads)}`);
  for (const [tab, values] of Object.entries(r.renders)) console.log(`renderAll, ${tab} active: ${stats(values)}`);
  for (const [click, values] of Object.entries(r.frames)) console.log(`click to the next frame, ${click}: ${stats(values)}`);
  if (r.keys.length) console.log(`customer search keystroke with its list redraw: ${stats(r.keys)}`);
  if (r.opens.length) console.log(`open a customer from the list: ${stats(r.opens)}`);
  if (r.exports.length) {
    console.log(`backup export (12 tables read and written): ${stats(r.exports)}`);
    for (const [phase, values] of Object.entries(r.phases)) console.log(`  export ${phase}: ${stats(values)}`);
  }
  console.log(`JS heap: ${r.heap.peak.toFixed(1)} MiB at the most during the runs, ${r.heap.used.toFixed(1)} MiB in use after them, ${r.heap.live.toFixed(1)} MiB live after a GC`);
}

// --paired: the clicks alone, on this tree's pages and the base's open side by side.
async function measurePaired(browser, variants, team, size) {
  const opened = [];
  try {
    for (const variant of variants) {
      const { page, context } = await openConsole(browser, variant.url, team);
      opened.push({ page, context });
      await enterAs(page, 'Ann');
      await waitForWaypoints(page, size.waypoints);
      // Two rounds of the tabs untimed first: the loads and redraws the other way times
      // have run the pages' code before its clicks.
      for (let i = 0; i < 2; i += 1) for (const [, selector] of TAB_BUTTONS) await page.click(selector);
    }
    const [ours, base] = await measureFrames(opened.map(({ page }) => page));
    console.log(`\n== ${size.name}: clicks to the next frame, this tree and the base side by side`);
    for (const [click, values] of Object.entries(ours)) {
      const median = (list) => quantile(list, 0.5).toFixed(1);
      const diff = pairedDifference(base[click], values);
      console.log(`${click}: this tree median ${median(values)} ms, base ${median(base[click])} ms; this tree - base: median ${diff.median.toFixed(2)} ms, 95% ${diff.low.toFixed(2)} to ${diff.high.toFixed(2)} ms (${values.length} pairs)`);
    }
  } finally {
    for (const { context } of opened) await context.close();
  }
}

if (PAIRED) {
  if (!baseDistArg()) throw new Error('--paired measures beside a base: give --base=DIR');
  await runSizes(SIZES, seed, ({ browser, variants, size, team }) => measurePaired(browser, variants, team, size), { together: true });
} else {
  await runSizes(SIZES, seed, async ({ browser, variant, size, team }) => {
    const result = await measure(browser, variant.url, team, size, `${size.name}-${variant.name.replace(/\W+/g, '-')}`);
    report(variant.name, size, result);
  });
}
