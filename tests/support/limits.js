// Time limits for the node test files, sized for a busy machine: CI runs with a load of
// several times the core count, and a test that passes only when the machine is idle is
// a broken test. A wait that never ends fails at its own limit and names what it waited
// for; a test, hook or suite fails at its own node:test limit and names itself; a file
// that still runs after its limit is ended and named, so a fault never holds up the run.
//
//   import { fileLimit, hookLimit, suiteLimit, testLimit, within } from '../support/limits.js';
//   fileLimit(import.meta);                       // first line after the imports
//   before(async () => { ... }, hookLimit);
//   describe('rows', suiteLimit, () => { ... });
//   test('name', testLimit, async () => { ... });  // or { ...testLimit, skip }
//   await within(promise, 'the picker's answer');  // any promise that might never settle
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// One wait for a state: a selector, a navigation, an in-page promise, a server reply.
export const WAIT_MS = 20_000;
// One navigation: a whole page with its modules, styles and vendor scripts (the
// console's are some 160 files and 3 MB), parsed and run on a machine whose cores are
// all taken.
export const NAV_MS = 60_000;
// One test; a test that needs longer says why beside its own larger figure.
export const TEST_MS = 120_000;
// A before/after hook: starting a backend (initdb) or a browser, stopping them.
export const HOOK_MS = 180_000;
// A describe block of tests sharing one setup.
export const SUITE_MS = 480_000;
// A whole file, hooks included.
export const FILE_MS = 600_000;

export const testLimit = Object.freeze({ timeout: TEST_MS });
export const hookLimit = Object.freeze({ timeout: HOOK_MS });
export const suiteLimit = Object.freeze({ timeout: SUITE_MS });

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// node:test has no limit for a file as a whole (hooks, top-level awaits, handles left
// open), so the file ends itself. The harnesses stop their backends and browsers on the
// way out ('exit'); a SIGTERM would not do, since playwright takes it to close its
// browsers and then leaves the process running. The timer does not keep an otherwise
// finished file alive.
export function fileLimit(meta, ms = FILE_MS) {
  const name = path.relative(ROOT, fileURLToPath(meta.url));
  const timer = setTimeout(() => {
    console.error(`# ${name}: still running after its limit of ${ms / 1000} s; ended`);
    process.exit(1);
  }, ms);
  timer.unref();
}

// Answers `promise`, or fails after `ms` naming `what`. For anything that might never
// settle: an in-page promise, a child process, a request to a server under test.
export function within(promise, what, ms = WAIT_MS) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: not settled within ${ms / 1000} s`)), ms);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}
