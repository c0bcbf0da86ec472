// A day's drive queued offline, then sent: the driver app in Chromium against the local
// backend queues 10000 fixes through its write path with the network off, then goes
// online. Prints the write path's time per fix while queueing, the time until the outbox
// is empty, the requests that took, the rows stored (each once), the page's JS heap peak
// and the write path's time per fix while the drain runs (the intake is never held up by
// it). Asserts nothing.
//
//   node bench/outbox-drain.mjs            (needs build/qv-backend)
import { launchBrowser, evaluateWithin } from '../tests/e2e/browser/harness.js';
import { startBackend, signIn } from '../tests/backend/harness.js';
import { quantile } from './figures.js';

const FIXES = 10000;
const SESSION = '00000000-0000-4000-8000-00000000b0b0';


const browser = await launchBrowser({ args: ['--enable-unsafe-swiftshader', '--enable-precise-memory-info'] });
const backend = await startBackend();
try {
  await backend.createTeam('bench', 'bench-pass');
  const { team, token } = await signIn(backend, 'bench', 'bench-pass');
  const { page, context } = await browser.newPage();
  await context.addInitScript(({ session, deviceToken }) => {
    localStorage.setItem('quorvanel_team_session', JSON.stringify(session));
    localStorage.setItem('quorvanel_device_token', deviceToken);
  }, { session: { teamId: team.id, teamName: team.name, loginName: team.login_name }, deviceToken: token });
  // The map's style is not what is measured.
  await context.route('**/vendor/map-style-bright.json', (route) =>
    route.fulfill({ json: { version: 8, sources: {}, layers: [{ id: 'bg', type: 'background', paint: { 'background-color': '#fff' } }] } }),
  );
  let requests = 0;
  context.on('request', (request) => {
    if (request.method() === 'POST' && request.url().includes('/rest/v1/map_truck_locations')) requests += 1;
  });
  await page.goto(`${backend.url}/apps/quorvanel/webapp/index.html?driver=d1&truck=t1`);
  await page.waitForFunction(() => typeof window.__quorvanelDrainOutbox === 'function', null, { timeout: 60000 });
  await context.setOffline(true);

  // Offline: every fix goes through the write path into the outbox.
  const queueing = await evaluateWithin(page, 600000, async ({ fixes, session }) => {
    const { hooks } = await import('/apps/quorvanel/webapp/hooks.js');
    const times = [];
    const start = Date.parse('2026-12-15T06:00:00Z');
    for (let i = 0; i < fixes; i += 1) {
      const row = {
        id: crypto.randomUUID(),
        driver_id: 'd1',
        truck_id: 't1',
        route_number: 1,
        lat: 43.70 + i * 1e-5,
        lon: 7.40 + i * 1e-5,
        accuracy_m: 5,
        recorded_at: new Date(start + i * 3000).toISOString(),
        session_id: session,
      };
      const t0 = performance.now();
      const answer = await hooks.flushOrQueue('map_truck_locations', row, { upsert: true });
      times.push(performance.now() - t0);
      if (answer !== 'queued') throw new Error(`fix ${i} was ${answer}`);
    }
    return times;
  }, { fixes: FIXES, session: SESSION });

  // Online: the page's own 'online' handler drains; fixes keep coming meanwhile.
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  let heapPeak = 0;
  const sampler = setInterval(async () => {
    try {
      const { metrics } = await cdp.send('Performance.getMetrics');
      heapPeak = Math.max(heapPeak, metrics.find((m) => m.name === 'JSHeapUsedSize')?.value ?? 0);
    } catch {
      // The page went away: the figures below say so.
    }
  }, 100);
  const t0 = Date.now();
  await context.setOffline(false);
  const during = await evaluateWithin(page, 600000, async ({ session }) => {
    const { hooks } = await import('/apps/quorvanel/webapp/hooks.js');
    const store = await import('/apps/quorvanel/webapp/offline-store.js');
    const times = [];
    let i = 0;
    while ((await store.outboxCount()) > 0) {
      const row = { id: crypto.randomUUID(), driver_id: 'd1', truck_id: 't1', route_number: 1, lat: 43.8, lon: 7.5, recorded_at: new Date().toISOString(), session_id: session, accuracy_m: 5 };
      const t = performance.now();
      await hooks.flushOrQueue('map_truck_locations', row, { upsert: true });
      times.push(performance.now() - t);
      i += 1;
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
    return times;
  }, { session: SESSION });
  const emptyMs = Date.now() - t0;
  clearInterval(sampler);
  const stored = Number(await backend.sql(`select count(*) from map_truck_locations where session_id = '${SESSION}'`));
  const distinct = Number(await backend.sql(`select count(distinct id) from map_truck_locations where session_id = '${SESSION}'`));
  console.log(`queueing ${FIXES} fixes offline: write path median ${quantile(queueing, 0.5).toFixed(2)} ms, p99 ${quantile(queueing, 0.99).toFixed(2)} ms`);
  console.log(`online: outbox empty after ${emptyMs} ms; ${requests} location requests; ${stored} rows stored (${distinct} distinct ids, ${FIXES + during.length} fixes in all)`);
  console.log(`write path during the drain: ${during.length} fixes, median ${quantile(during, 0.5).toFixed(1)} ms, max ${Math.max(...during).toFixed(1)} ms`);
  console.log(`JS heap peak during the drain: ${(heapPeak / 1048576).toFixed(1)} MB`);
  await context.close();
} finally {
  await browser.close();
  await backend.stop();
}
