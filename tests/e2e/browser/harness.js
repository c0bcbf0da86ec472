// Browser test harness: headless Debian Chromium driven by playwright-core, pages served
// over HTTP on loopback, every request that leaves loopback refused, and an optional
// fake desktop shell. Used by every page test.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installFakeShell } from '../fakes/fake-shell.js';
import { NAV_MS, WAIT_MS, within } from '../../support/limits.js';

export const REPO_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const DESKTOP_DIST = path.join(REPO_ROOT, 'desktop-dist');
export const ARTIFACTS_DIR = path.join(REPO_ROOT, 'tests/e2e/artifacts');

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];

// The discard port: nothing listens there on a test machine, so a connection is refused.
const DEAD_PORT = 9;

function isLoopback(url) {
  try {
    const { hostname, protocol } = new URL(url);
    if (protocol === 'data:' || protocol === 'blob:' || protocol === 'about:') return true;
    return hostname === '127.0.0.1' || hostname === 'localhost' || hostname === '[::1]';
  } catch {
    return false;
  }
}

// A request that a test's own handler of the page already answered can still reach
// this context's guard (seen under load as "Route is already handled"). The guard then
// has nothing left to decide; any other failure is a fault.
function unlessHandled(error) {
  if (!/already handled/i.test(String(error?.message))) throw error;
}

// Starts Chromium (playwright gives every launch a fresh temporary user-data dir).
// Answers { newPage, close }. newPage(options) opens a new isolated context and a page:
//   shell: a command table for the fake shell (see fakes/fake-shell.js); absent = browser
//   geolocation: { latitude, longitude, accuracy }, with the permission granted
//   colorScheme: 'light' | 'dark'
//   contextOptions: passed on to browser.newContext
// and answers { context, page, shell, pageErrors } where pageErrors collects uncaught
// page errors. Every wait of playwright's (selectors, waitForFunction) and every
// page.evaluate is bounded by WAIT_MS and a navigation by NAV_MS, so a state that never
// comes fails the wait that needed it; evaluateWithin gives one evaluation a limit of
// its own.
// `args` adds Chromium switches (maps need '--enable-unsafe-swiftshader' for WebGL).
// `proxyGuard` refuses what leaves loopback in Chromium's network stack instead of
// stopping every request at playwright's route handler: every other address goes to a
// proxy that does not exist, while Chromium never sends loopback through a proxy. The
// benchmarks use it, since each handled request costs the browser a round trip to this
// process that the product never pays.
export async function launchBrowser({ args = [], proxyGuard = false } = {}) {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [...CHROMIUM_ARGS, ...(proxyGuard ? [`--proxy-server=http://127.0.0.1:${DEAD_PORT}`] : []), ...args],
    headless: true,
  });

  async function newPage({ shell, geolocation, colorScheme, contextOptions = {} } = {}) {
    const options = { ...contextOptions };
    if (colorScheme) options.colorScheme = colorScheme;
    if (geolocation) {
      options.geolocation = geolocation;
      options.permissions = [...(options.permissions ?? []), 'geolocation'];
    }
    const context = await browser.newContext(options);
    context.setDefaultTimeout(WAIT_MS);
    context.setDefaultNavigationTimeout(NAV_MS);
    if (!proxyGuard) {
      await context.route('**/*', (route) =>
        (isLoopback(route.request().url()) ? route.continue() : route.abort('internetdisconnected')).catch(unlessHandled),
      );
    }
    const fakeShell = shell ? await installFakeShell(context, shell) : null;
    const page = boundEvaluations(await context.newPage());
    const pageErrors = [];
    page.on('pageerror', (error) => pageErrors.push(String(error)));
    return { context, page, shell: fakeShell, pageErrors };
  }

  return { newPage, close: () => closeBrowser(browser) };
}

// page.evaluate waits for ever on a promise the page never settles (a click that hit
// nothing, a dialog that was never drawn): bound it, naming the function.
const unbounded = new WeakMap();

function boundEvaluations(page) {
  const originals = { evaluate: page.evaluate.bind(page), evaluateHandle: page.evaluateHandle.bind(page) };
  unbounded.set(page, originals);
  for (const [name, original] of Object.entries(originals)) {
    page[name] = (fn, arg) => within(original(fn, arg), `page.${name}(${sourceHead(fn)})`);
  }
  return page;
}

function sourceHead(fn) {
  const text = String(fn).replace(/\s+/g, ' ').trim();
  return text.length > 70 ? `${text.slice(0, 70)}…` : text;
}

// For the rare evaluation that rightly takes longer than one wait.
export function evaluateWithin(page, ms, fn, arg) {
  return within(unbounded.get(page).evaluate(fn, arg), `page.evaluate(${sourceHead(fn)})`, ms);
}

// Closing Debian's Chromium through playwright now and then never returns: the browser
// keeps running with no pages left. Wait a while, then end the browser processes this
// test process started, so a test file always finishes.
const CLOSE_PATIENCE_MS = 10000;

async function closeBrowser(browser) {
  let timer;
  const closed = browser.close().then(
    () => true,
    () => false,
  );
  const timedOut = new Promise((resolve) => {
    timer = setTimeout(() => resolve(false), CLOSE_PATIENCE_MS);
  });
  const ok = await Promise.race([closed, timedOut]);
  clearTimeout(timer);
  if (!ok) killChildBrowsers();
}

function killChildBrowsers() {
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue;
    }
    // "pid (comm) state ppid ...": comm may hold blanks, so read past its last ")".
    const close = stat.lastIndexOf(')');
    const comm = stat.slice(stat.indexOf('(') + 1, close);
    const ppid = Number(stat.slice(close + 2).split(' ')[1]);
    if (ppid === process.pid && comm.startsWith('chromium')) {
      try {
        process.kill(Number(entry), 'SIGKILL');
      } catch {
        // already gone
      }
    }
  }
}

// The page's pages forbid evaluating strings (Content-Security-Policy without
// 'unsafe-eval'), so a test's code given as text cannot go through `new Function` in the
// page: this makes one expression of it for page.evaluate, which the policy does not
// govern. `source` is a function's text, called with the named modules (as their
// namespace objects) and then `arg` (JSON).
export function pageCall(source, modules, arg) {
  const imports = modules.map((m) => `await import(${JSON.stringify(m)})`).join(', ');
  const given = arg === undefined ? 'undefined' : JSON.stringify(arg);
  return `(async () => (${source})(...[${imports}], ${given}))()`;
}

// The name and role Chromium's own accessibility tree gives the element `selector`
// picks, read over the DevTools protocol: what a screen reader is told of it. Answers
// { role, name } (empty texts when the tree ignores the element).
export async function accessibleName(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  try {
    // A page that draws the element again between the look-up and the read leaves the
    // node id behind: the element is looked up afresh, a few times at most.
    for (let tries = 1; ; tries += 1) {
      const { root } = await cdp.send('DOM.getDocument', { depth: 0 });
      const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
      if (!nodeId) throw new Error(`no element ${selector}`);
      try {
        const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { nodeId, fetchRelatives: false });
        const node = nodes.find((each) => !each.ignored) ?? {};
        return { role: String(node.role?.value ?? ''), name: String(node.name?.value ?? '') };
      } catch (error) {
        if (tries >= 5 || !/Could not find node/.test(error.message)) throw error;
      }
    }
  } finally {
    await cdp.detach();
  }
}
