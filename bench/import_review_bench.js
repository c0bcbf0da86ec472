// Spreadsheet import speed, in headless Chromium against the real local backend: the
// review window of a 600-stop workbook (two sheets) and its redraw after one action
// (Skip, Restore, selecting a stop), measured inside the page around the synchronous
// work of the click and the layout it leaves; then the commit of the same workbook (drivers, routes, customers,
// waypoints, Garbage entries, stop lists, assignments), timed whole. The addresses are
// taken as resolved, so no geocoder pause enters the figures.
//
//   QV_BUILD_DIR=build node bench/import_review_bench.js [rounds]
import XLSX from '@e965/xlsx';
import { enterAs, openConsole, sqlText } from '../tests/e2e/admin/support.js';
import { benchTeam, startConsoleBench } from './console-setup.js';
import { stats } from './figures.js';

const ROUNDS = Number(process.argv[2] ?? 5);
const STOPS = 600;

// Two sheets of 300 customers, two rows each, after a row of week dates.
function workbookBase64() {
  const wb = XLSX.utils.book_new();
  for (const [s, name] of ['North', 'South'].entries()) {
    const rows = [[46027, 46034]];
    for (let i = 0; i < STOPS / 2; i += 1) {
      const n = s * 1000 + i + 1;
      rows.push(['', '', '', '', '', `Customer ${n}`, `${n} Main St`, '555-1234', 45]);
      rows.push(['', '', '', '', '', 'Blue bin', '', '', '', '1-95 GAL weekly']);
    }
    XLSX.utils.book_append_sheet(wb, XLSX.utils.aoa_to_sheet(rows), name);
  }
  return XLSX.write(wb, { type: 'base64', bookType: 'xlsx' });
}

// In the page: the review record of the workbook with every address resolved near the
// home, the accepted ones marked as a precise answer would leave them.
async function openReview(page, base64) {
  await page.evaluate(async (data) => {
    const { buildImportReview } = await import('/admin/import-sheet.js');
    const { openImportReviewModal } = await import('/admin/import-review.js');
    const workbook = globalThis.XLSX.read(data, { type: 'base64' });
    const review = buildImportReview(globalThis.XLSX, workbook, 'Bench Routes.xlsx', (a) => `${a}, ZZ`);
    review.stops.forEach((stop, i) => {
      const high = i % 4 !== 0;
      stop.resolution = { lat: 40.6 + (i % 30) * 0.002, lon: -73.9 - Math.floor(i / 30) * 0.002, address: `${stop.address}, Town`, source: 'nominatim', confidence: high ? 'high' : 'low' };
      stop.accepted = high;
    });
    window.__benchReview = review;
    openImportReviewModal(review);
  }, base64);
  await page.locator(`[data-import-stop="imp-${STOPS - 1}"]`).waitFor();
}

const timedClick = (page, selector) =>
  page.evaluate((sel) => {
    const el = document.querySelector(sel);
    const t0 = performance.now();
    el.click();
    // Style and layout of the redrawn window count too.
    void document.body.offsetHeight;
    return performance.now() - t0;
  }, selector);

const { backend, pages, browser, stop } = await startConsoleBench({ geo: true, tiles: true });
try {
  const base64 = workbookBase64();
  const redraws = { skip: [], restore: [], select: [] };
  const commits = [];
  let heap = 0;
  for (let round = 0; round < ROUNDS; round += 1) {
    const team = await benchTeam(backend, `Bench Crew ${round}`);
    await backend.sql(`INSERT INTO map_home_settings (team_id, name, address, lat, lon) VALUES (${sqlText(team.id)}, 'Yard', '1 Yard Lane', 40.6, -73.9)`);
    const { page, context } = await openConsole(browser, pages.url, team);
    await enterAs(page, 'Ann');
    await page.click('#tabRoutes');
    await openReview(page, base64);
    const id = `imp-${STOPS - 5}`;
    redraws.skip.push(await timedClick(page, `[data-import-stop="${id}"] [data-import-action="skip"]`));
    redraws.restore.push(await timedClick(page, `[data-import-stop="${id}"] [data-import-action="restore"]`));
    redraws.select.push(await timedClick(page, `[data-import-stop="imp-300"] .import-stop-name`));
    heap = Math.max(heap, await page.evaluate(() => performance.memory?.usedJSHeapSize ?? 0));

    const result = await page.evaluate(async () => {
      const { commitImportReview } = await import('/admin/import-commit.js');
      const t0 = performance.now();
      const outcome = await commitImportReview(window.__benchReview, () => {});
      return { ms: performance.now() - t0, ok: outcome.ok, text: outcome.text };
    });
    if (!result.ok) throw new Error(`commit failed: ${result.text}`);
    const stored = Number(await backend.sql(`SELECT count(*) FROM map_route_waypoints WHERE team_id = ${sqlText(team.id)}`));
    if (stored !== STOPS) throw new Error(`commit stored ${stored} route stops`);
    commits.push(result.ms);
    await context.close();
  }
  console.log(`review of ${STOPS} stops, redraw after Skip: ${stats(redraws.skip)}`);
  console.log(`review of ${STOPS} stops, redraw after Restore: ${stats(redraws.restore)}`);
  console.log(`review of ${STOPS} stops, redraw after selecting a stop: ${stats(redraws.select)}`);
  console.log(`commit of a ${STOPS}-stop workbook (2 routes): ${stats(commits)}`);
  console.log(`page heap: ${(heap / 1048576).toFixed(1)} MiB`);
} finally {
  await stop();
}
