// Every page as the local backend serves it, in a real browser: each answer carries the
// Content-Security-Policy (scripts from the page's own origin only), and no page breaks
// it while it loads and starts (no inline script, no handler attribute, no string
// evaluated, its workers and styles allowed).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startBackend } from '../backend/harness.js';
import { consoleSkip } from './admin/support.js';
import { launchBrowser } from './browser/harness.js';
import { fileLimit, hookLimit, testLimit } from '../support/limits.js';

fileLimit(import.meta);
const skip = consoleSkip();

let backend;
let browser;
before(async () => {
  if (skip) return;
  backend = await startBackend();
  browser = await launchBrowser();
}, hookLimit);
after(async () => {
  await browser?.close();
  await backend?.stop();
}, hookLimit);

const PAGES = ['/', '/login/', '/admin/', '/admin', '/apps/quorvanel/webapp/index.html?route=1&driver=d&truck=t'];

test('no page breaks the pages\' Content-Security-Policy', { ...testLimit, skip }, async () => {
  for (const path of PAGES) {
    const { page, context } = await browser.newPage();
    await context.addInitScript(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) =>
        window.__violations.push(`${e.violatedDirective} ${e.blockedURI} ${e.sourceFile}:${e.lineNumber}`));
    });
    const response = await page.goto(`${backend.url}${path}`, { waitUntil: 'load' });
    assert.match(response.headers()['content-security-policy'] ?? '', /script-src 'self';/, path);
    await page.waitForLoadState('networkidle');
    assert.deepEqual(await page.evaluate(() => window.__violations), [], path);
    await context.close();
  }
});
