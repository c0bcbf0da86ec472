// How fast the launcher paints its driver step from a large cache document: 100
// drivers, 60 routes and 10,000 published stops, read through the fake shell while the
// backend never answers. Prints, per run, the time from the cache reply to the drawn
// driver step (the page's own performance marks) and to the next frame after it.
//
//   node bench/launcher-paint.js [runs]
import { launchBrowser } from '../tests/e2e/browser/harness.js';
import { startPageServer } from '../tests/e2e/browser/page-server.js';

const RUNS = Number(process.argv[2] ?? 10);
const TEAM = 'bench-team';

function cacheDocument() {
  const drivers = Array.from({ length: 100 }, (_, i) => ({
    id: `d${i}`, name: `Driver ${String(i).padStart(3, '0')}`, phone: `555-${String(i).padStart(4, '0')}`,
    role: 'driver', active: true, is_simulator: false,
    pin_length: i % 2 ? 4 : 0, pin_hash: i % 2 ? 'ab'.repeat(32) : null, pin_salt: i % 2 ? 'cd'.repeat(16) : null,
  }));
  const trucks = Array.from({ length: 30 }, (_, i) => ({ id: `t${i}`, name: `Truck ${i}`, identifier: `NY-${i}`, active: true }));
  const routes = Array.from({ length: 60 }, (_, i) => ({ route_number: i + 1, name: `Route ${i + 1}`, is_active: true }));
  const publishedWaypoints = [];
  for (let r = 1; r <= 60; r += 1) {
    const stops = r <= 40 ? 167 : 166; // 10,000 rows with the 60 homes
    for (let s = 0; s <= stops && publishedWaypoints.length < 10000; s += 1) {
      publishedWaypoints.push({ route_number: r, address: `${s} Main St, Town`, nickname: s ? null : 'Yard', is_home: s === 0, sort_order: s });
    }
  }
  const driverRoutes = drivers.flatMap((d, i) =>
    [0, 1, 2, 3, 4].map((k) => ({ id: `${d.id}-${k}`, driver_id: d.id, route_number: ((i + k * 13) % 60) + 1, position: k + 1 })));
  const driverTrucks = drivers.flatMap((d, i) => [{ driver_id: d.id, truck_id: `t${i % 30}` }, { driver_id: d.id, truck_id: `t${(i + 7) % 30}` }]);
  return { teamId: TEAM, drivers, trucks, driverRoutes, driverTrucks, routes, publishedWaypoints, savedAt: new Date().toISOString() };
}

const text = JSON.stringify(cacheDocument());
// A backend address that accepts nothing useful: the load fails, the cache stays.
const pages = await startPageServer({ backendUrl: 'http://127.0.0.1:9' });
const browser = await launchBrowser();
const results = [];
try {
  for (let run = 0; run < RUNS; run += 1) {
    const { page, context } = await browser.newPage({
      shell: { read_launcher_cache: () => text, is_serial_gps_active: false, write_launcher_cache: null },
    });
    await context.addInitScript((team) => {
      localStorage.setItem('quorvanel_team_session', JSON.stringify({ teamId: team, teamName: 'Bench', loginName: 'bench' }));
      // The next frame after the drawn step: the paint itself.
      new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) {
          if (entry.name === 'launcher:cache-drawn') requestAnimationFrame(() => performance.mark('launcher:cache-frame'));
        }
      }).observe({ entryTypes: ['mark'] });
    }, TEAM);
    await page.goto(`${pages.url}/index.html`);
    await page.waitForFunction(() => performance.getEntriesByName('launcher:cache-frame').length === 1, null, { timeout: 60000 });
    const marks = await page.evaluate(() => {
      const at = (name) => performance.getEntriesByName(name)[0].startTime;
      return {
        drawn: at('launcher:cache-drawn') - at('launcher:cache-reply'),
        frame: at('launcher:cache-frame') - at('launcher:cache-reply'),
        cards: document.querySelectorAll('.pick-card').length,
      };
    });
    if (marks.cards !== 100) throw new Error(`expected 100 driver cards, got ${marks.cards}`);
    results.push(marks);
    await context.close();
  }
} finally {
  await browser.close();
  await pages.stop();
}

const sorted = (key) => results.map((r) => r[key]).sort((a, b) => a - b);
const median = (list) => list[Math.floor(list.length / 2)];
console.log(`launcher cache paint: 100 drivers, 60 routes, 10,000 published stops, document ${(text.length / 1024).toFixed(0)} KiB, ${RUNS} runs`);
for (const [key, label] of [['drawn', 'cache reply -> driver step drawn'], ['frame', 'cache reply -> next frame']]) {
  const list = sorted(key);
  console.log(`  ${label}: median ${median(list).toFixed(1)} ms, min ${list[0].toFixed(1)} ms, max ${list.at(-1).toFixed(1)} ms`);
}
