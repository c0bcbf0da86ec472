import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  buildSyncDebugText,
  createSyncDebugLog,
  formatClock,
  isOverlayShortcut,
  maskSecrets,
} from '../../desktop-dist/shared/sync-debug-log.js';

const limit = { timeout: 10000 };

function clock(start = Date.UTC(2026, 0, 2, 3, 4, 5, 6)) {
  let t = start;
  return { now: () => t, tick: (ms) => (t += ms) };
}

const ENV = {
  versionLine: 'quorvanel v4.184',
  side: 'driver',
  location: 'http://127.0.0.1:1/apps/quorvanel/webapp/?route=3&token=abc123&x=1',
  online: true,
  serviceWorker: 'controlling',
  shell: false,
  userAgent: 'UA',
};

describe('attempt log', limit, () => {
  test('caps: eleven attempts keep ten, the log keeps the newest events', () => {
    const debug = createSyncDebugLog({ maxAttempts: 10, maxLog: 5 });
    for (let i = 1; i <= 11; i++) debug.startAttempt({ routeNumber: i });
    assert.equal(debug.attempts.length, 10);
    assert.equal(debug.attempts[0].routeNumber, 2);
    assert.deepEqual(debug.log.map((e) => e.data.routeNumber), [7, 8, 9, 10, 11]);
  });

  test('two syncs at once each finish their own attempt', () => {
    const c = clock();
    const debug = createSyncDebugLog({ now: c.now });
    const first = debug.startAttempt({ routeNumber: 1 });
    c.tick(10);
    const second = debug.startAttempt({ routeNumber: 2 });
    debug.push('progress', 'one', first);
    debug.push('progress', 'two');
    c.tick(5);
    debug.finishAttempt({ ok: true }, first);
    debug.recordError(new Error('boom'), second);
    assert.deepEqual(first.events.map((e) => e.kind), ['start', 'progress', 'success']);
    assert.deepEqual(second.events.map((e) => e.kind), ['start', 'progress', 'error']);
    assert.equal(first.finishedAt - first.startedAt, 15);
    assert.equal(second.error.message, 'boom');
    assert.match(second.error.stack, /boom/);
    assert.equal(debug.log.length, 6);
  });

  test('finish and error without any attempt do nothing', () => {
    const debug = createSyncDebugLog();
    debug.finishAttempt({ ok: true });
    debug.recordError('x');
    assert.equal(debug.log.length, 0);
  });
});

describe('overlay text', limit, () => {
  test('without attempts, and after clear', () => {
    const debug = createSyncDebugLog();
    debug.startAttempt({ routeNumber: 4 });
    debug.clear();
    const text = buildSyncDebugText(debug, ENV);
    assert.match(text, /== LAST SYNC ATTEMPT ==\n\(no sync attempts this session\)/);
    assert.match(text, /== RECENT EVENTS ==\n\(empty\)$/);
    assert.match(text, /^== ENVIRONMENT ==\nquorvanel v4\.184\nside {13}driver\n/);
    assert.doesNotMatch(text, /active syncs/);
  });

  test('an attempt in flight, a finished one, an error with its stack; admin line', () => {
    const c = clock();
    const debug = createSyncDebugLog({ now: c.now });
    const a = debug.startAttempt({ routeNumber: 7, online: true, sw: false, shell: false });
    let text = buildSyncDebugText(debug, { ...ENV, activeSyncs: [] });
    assert.match(text, /\nfinished {9}—  \(in-flight\)\n/);
    assert.match(text, /\nactive syncs {5}none\n/);
    c.tick(1234);
    debug.push('progress', 'Fetching waypoints…', a);
    const error = new Error('no route');
    error.stack = 'Error: no route\n    at here';
    debug.recordError(error, a);
    text = buildSyncDebugText(debug, { ...ENV, activeSyncs: [3, 9] });
    assert.match(text, /\nactive syncs {5}3,9\n/);
    assert.match(text, /\nstarted {10}03:04:05\.006\n/);
    assert.match(text, /\nfinished {9}03:04:06\.240  \(1234ms\)\n/);
    assert.match(text, /\nerror: Error: no route\n {4}at here\n/);
    assert.match(text, /\nevents \(3\):\n  03:04:05\.006  start    \{"routeNumber":7,/);
    assert.match(text, /\n  03:04:06\.240  progress Fetching waypoints…\n/);
    assert.match(text, /\nresult: null\n/);
  });

  test('a result is shown as indented JSON', () => {
    const debug = createSyncDebugLog();
    debug.startAttempt({ routeNumber: 1 });
    debug.finishAttempt({ ok: false, reason: 'OSRM returned no route' });
    assert.match(buildSyncDebugText(debug, ENV), /result: \{\n {2}"ok": false,\n {2}"reason": "OSRM returned no route"\n\}/);
  });

  test('secrets in query values are masked wherever they appear', () => {
    const debug = createSyncDebugLog();
    const a = debug.startAttempt({ routeNumber: 1 });
    debug.push('failure', { url: 'https://t.example/p?key=SECRETKEY&z=1' }, a);
    debug.push('error', 'GET https://x/y?access_token=TOK#frag', a);
    const text = buildSyncDebugText(debug, ENV);
    for (const secret of ['abc123', 'SECRETKEY', 'TOK#']) assert.ok(!text.includes(secret), secret);
    assert.match(text, /token=\*\*\*&x=1/);
    assert.match(text, /key=\*\*\*&z=1/);
    assert.match(text, /access_token=\*\*\*#frag/);
  });

  test('masking table', () => {
    const cases = [
      ['?key=a', '?key=***'],
      ['&TOKEN=b&c=d', '&TOKEN=***&c=d'],
      ['?monkey=a', '?monkey=a'],
      ['?tokens=a', '?tokens=a'],
      ['?key=', '?key=***'],
      ['no query here key=a', 'no query here key=a'],
    ];
    for (const [input, expected] of cases) assert.equal(maskSecrets(input), expected, input);
  });

  test('clock: UTC with milliseconds, dash when absent', () => {
    assert.equal(formatClock(Date.UTC(2026, 5, 1, 23, 59, 58, 7)), '23:59:58.007');
    assert.equal(formatClock(null), '—');
  });
});

test('shortcut: Shift+D outside text fields only', limit, () => {
  const cases = [
    [{ key: 'D', shiftKey: true }, false, true],
    [{ key: 'd', shiftKey: true }, false, true],
    [{ key: 'D', shiftKey: true }, true, false],
    [{ key: 'd', shiftKey: false }, false, false],
    [{ key: 'e', shiftKey: true }, false, false],
  ];
  for (const [event, inField, expected] of cases) assert.equal(isOverlayShortcut(event, inField), expected, JSON.stringify(event));
});
