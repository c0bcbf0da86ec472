// Recording a fix in a dead zone: the driver app in Chromium against the local backend,
// a run started while it answers, then every backend request refused while the browser
// still says online, so each recorded fix is an online send that fails. With 0, 1,000
// and 5,000 rows already queued, prints the time from recording a fix until the write
// path has answered (median and p90 of FIXES fixes each, after a few not timed).
// Asserts nothing.
//
//   node bench/fix-dead-zone.mjs            (needs build/qv-backend)
import { launchBrowser, evaluateWithin } from '../tests/e2e/browser/harness.js';
import { startBackend, signIn } from '../tests/backend/harness.js';
import { blankMapStyle, signedIn, storedSession } from '../tests/e2e/driver/support.js';
import { quantile } from './figures.js';

const QUEUED = [0, 1000, 5000];
const FIXES = 100;
const WARM_UP = 10;
// The queued rows belong to a run whose own row is already stored, so none of them holds
// the new fixes back: each fix still asks whether it has to wait behind them.
const OTHER_RUN = '00000000-0000-4000-8000-00000000dead';

const browser = await launchBrowser({ args: ['--enable-unsafe-swiftshader'] });
const backend = await startBackend();
try {
  await backend.createTeam('bench', 'bench-pass');
  const { team, token } = await signIn(backend, 'bench', 'bench-pass');
  const { page, context } = await browser.newPage();
  await signedIn(context, storedSession(team), token);
  await blankMapStyle(context);
  await page.goto(`${backend.url}/apps/quorvanel/webapp/index.html?driver=d1&truck=t1`);
  await page.waitForFunction(() => typeof window.__quorvanelDrainOutbox === 'function', null, { timeout: 60000 });
  const runId = await evaluateWithin(page, 60000, async () => {
    const { hooks } = await import('/apps/quorvanel/webapp/hooks.js');
    hooks.startRunSession();
    return window.__quorvanelSessionId;
  });
  for (let tries = 0; Number(await backend.sql(`select count(*) from map_route_sessions where id = '${runId}'`)) === 0; tries += 1) {
    if (tries > 600) throw new Error('the run\'s row never reached the backend');
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  // The dead zone: the backend's server is gone, so every request is refused at once
  // (the page's modules are loaded already).
  await backend.stopServer();

  const lines = [];
  for (const queued of QUEUED) {
    const times = await evaluateWithin(page, 900000, async ({ queued, fixes, warmUp, other }) => {
      const store = await import('/apps/quorvanel/webapp/offline-store.js');
      const { hooks } = await import('/apps/quorvanel/webapp/hooks.js');
      // Only what this run leaves: the outbox holds `queued` rows of the other run.
      const items = await store.getOutboxItems();
      await store.deleteOutboxItems(items.map((i) => i.seq));
      const db = await store.openOfflineDb();
      await new Promise((resolve, reject) => {
        const tx = db.transaction('outbox', 'readwrite');
        const outbox = tx.objectStore('outbox');
        for (let i = 0; i < queued; i += 1) {
          outbox.add({
            table: 'map_truck_locations',
            row: { id: crypto.randomUUID(), driver_id: 'd0', truck_id: 't0', lat: 43.7, lon: 7.4, recorded_at: new Date().toISOString(), session_id: other },
            queuedAt: Date.now(),
          });
        }
        tx.oncomplete = resolve;
        tx.onerror = () => reject(tx.error);
      });
      db.close();
      const times = [];
      for (let i = -warmUp; i < fixes; i += 1) {
        const t0 = performance.now();
        const answer = await hooks.uploadLocationNow({ lat: 43.70 + i * 1e-4, lon: 7.40, accuracy: 5, speed: 8, heading: 0, timestamp: Date.now() });
        if (i >= 0) times.push(performance.now() - t0);
        if (answer !== 'queued') throw new Error(`fix ${i} was ${answer}`);
      }
      return times;
    }, { queued, fixes: FIXES, warmUp: WARM_UP, other: OTHER_RUN });
    lines.push(`${String(queued).padStart(5)} rows queued: a fix costs median ${quantile(times, 0.5).toFixed(2)} ms, p90 ${quantile(times, 0.9).toFixed(2)} ms (${FIXES} fixes)`);
  }
  for (const line of lines) console.log(line);
  await context.close();
} finally {
  await browser.close();
  await backend.stop();
}
