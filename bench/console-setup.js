// What the admin console benchmarks share: the console tests' stack (the real local
// backend, the pages served beside it, one headless Chromium, and outside services on
// loopback where a bench's pages need them), and a team with its administrator.
import { mountGeoServices, mountRasterTiles } from '../tools/outside-services/outside-services.js';
import { addUsers, consoleStack, newTeam } from '../tests/e2e/admin/support.js';
import { evaluateWithin } from '../tests/e2e/browser/harness.js';

// `geo` mounts the geocoders and trip services, `tiles` the raster tiles; their settings
// are in the environment before the backend and the pages start, which read them.
export async function startConsoleBench({ geo = false, tiles = false } = {}) {
  const stack = consoleStack();
  const outside = (services) => {
    if (geo) Object.assign(process.env, mountGeoServices(services).settings);
    if (tiles) process.env.QUORVANEL_SETTING_RASTER_TILE_URL_TEMPLATE = mountRasterTiles(services).template;
  };
  const { backend, pages, browser } = await stack.start({
    outside: geo || tiles ? outside : undefined,
    // --route-guard: the tests' guard instead, which stops every request in this process.
    browser: { proxyGuard: !process.argv.includes('--route-guard') },
  });
  return { backend, pages, browser, stop: () => stack.stop() };
}

// A new team whose administrator Ann signs in to the console.
export async function benchTeam(backend, name = 'Bench Crew') {
  const team = await newTeam(backend, name);
  await addUsers(backend, team, [{ name: 'Ann', role: 'administrator' }]);
  return team;
}

// The older pages a bench compares with, from `--base=DIR` (a desktop-dist of the code
// before a change, e.g. from `git worktree add /tmp/base <commit>`), or null.
export function baseDistArg(argv = process.argv) {
  const arg = argv.find((a) => a.startsWith('--base='));
  return arg ? arg.slice('--base='.length) : null;
}

// The bench's numeric arguments (rounds and the like), the --flags left out.
export function plainArgs(argv = process.argv) {
  return argv.slice(2).filter((a) => !a.startsWith('--'));
}

// The page variants a bench measures: this tree's pages, and the older ones beside them
// when given, each from its own loopback server on the same backend (`--variant=base`:
// the older ones only).
export async function pageVariants(backend, pages, baseDir) {
  const only = process.argv.find((a) => a.startsWith('--variant='))?.slice('--variant='.length);
  const variants = only === 'base' ? [] : [{ name: 'this tree', url: pages.url, stop: async () => {} }];
  if (baseDir) {
    const { startPageServer } = await import('../tests/e2e/browser/page-server.js');
    const base = await startPageServer({ backendUrl: backend.url, backendKey: backend.key }, { root: baseDir });
    variants.push({ name: 'base', url: base.url, stop: base.stop });
  }
  return variants;
}

// The page's JavaScript heap in MiB as the runs left it (`used`, garbage included) and
// after a full garbage collection (`live`).
export async function heapMiB(page) {
  const cdp = await page.context().newCDPSession(page);
  try {
    const before = await cdp.send('Runtime.getHeapUsage');
    await cdp.send('HeapProfiler.collectGarbage');
    const after = await cdp.send('Runtime.getHeapUsage');
    return { used: before.usedSize / 1048576, live: after.usedSize / 1048576 };
  } finally {
    await cdp.detach();
  }
}

// Waits until the console holds `n` waypoints (the gate's first load has finished).
export function waitForWaypoints(page, n) {
  // The older pages' first load of the large office can pass the tests' 20 s bound.
  return evaluateWithin(page, 180000, async (count) => {
    const { state } = await import('/admin/state.js');
    for (let i = 0; i < 1200 && state.waypoints.length < count; i += 1) await new Promise((r) => setTimeout(r, 50));
    return state.waypoints.length;
  }, n);
}

// The Customers tab's two interactions, measured inside the page around their
// synchronous work with the layout that follows: each search keystroke of `queries`
// typed one after the other, and opening a customer from the middle of the list.
// Answers { keys, open }; the customer is closed again afterwards.
export async function measureCustomersTab(page, queries) {
  await page.click('#tabClients');
  await page.locator('#clientList .record-row').first().waitFor();
  const keys = await page.evaluate((list) => {
    const field = document.getElementById('clientSearchInput');
    return list.map((query) => {
      const t0 = performance.now();
      field.value = query;
      field.dispatchEvent(new Event('input', { bubbles: true }));
      void document.body.offsetHeight;
      return performance.now() - t0;
    });
  }, queries);
  const open = await page.evaluate(() => {
    const rows = document.querySelectorAll('#clientList .record-row');
    const row = rows[Math.floor(rows.length / 2)];
    const t0 = performance.now();
    row.click();
    void document.body.offsetHeight;
    return performance.now() - t0;
  });
  await page.locator('[data-wp-row]').first().waitFor();
  await page.getByRole('button', { name: 'BACK', exact: true }).first().click();
  await page.locator('#clientList .record-row').first().waitFor();
  return { keys, open };
}

// The time from a click on `selector` to the end of the frame after it: the click's
// own script, then the style, layout and paint of the next frame. The page notes the
// click's time stamp in a capture listener and, in the first animation frame after it,
// posts a message to itself, which runs once that frame's rendering is done.
export async function clickToFrame(page, selector) {
  await page.evaluate(() => {
    window.__qvFrameAfterClick = new Promise((resolve) => {
      const onClick = (event) => {
        const t0 = event.timeStamp;
        requestAnimationFrame(() => {
          const channel = new MessageChannel();
          channel.port1.onmessage = () => resolve(performance.now() - t0);
          channel.port2.postMessage(null);
        });
      };
      window.addEventListener('click', onClick, { capture: true, once: true });
    });
  });
  await page.click(selector);
  return page.evaluate(() => window.__qvFrameAfterClick);
}

// The run of a bench over sizes and page variants: the stack, then for each size a new
// team seeded by `seed(backend, team, size)` and measured by
// `each({ browser, variant, size, team })` with every variant of the pages in turn, or
// (`together`) by one `each({ browser, variants, size, team })` with all of them.
export async function runSizes(sizes, seed, each, { together = false } = {}) {
  const { backend, pages, browser, stop } = await startConsoleBench();
  const variants = await pageVariants(backend, pages, baseDistArg());
  try {
    for (const size of sizes) {
      const team = await benchTeam(backend, `Bench ${size.name}`);
      await seed(backend, team, size);
      if (together) await each({ browser, variants, size, team });
      else for (const variant of variants) await each({ browser, variant, size, team });
    }
  } finally {
    for (const variant of variants) await variant.stop();
    await stop();
  }
}

// The page's largest JavaScript heap in use (MiB) while the bench runs, sampled every
// `ms` milliseconds; `stop()` answers it.
export async function heapPeak(page, ms = 100) {
  const cdp = await page.context().newCDPSession(page);
  let peak = 0;
  let sampling = Promise.resolve();
  const timer = setInterval(() => {
    sampling = cdp
      .send('Runtime.getHeapUsage')
      .then(({ usedSize }) => {
        peak = Math.max(peak, usedSize);
      })
      .catch(() => {});
  }, ms);
  return {
    async stop() {
      clearInterval(timer);
      await sampling;
      await cdp.detach().catch(() => {});
      return peak / 1048576;
    },
  };
}
