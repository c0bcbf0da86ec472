// Replay of a recorded drive: fix times, the usable fixes in time order, the driven
// prefix at a playhead, and the slider's mapping both ways.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, suiteLimit, testLimit } from '../support/limits.js';
import {
  fixTimeMs, normalizeScrubFixes, playheadFromRange, rangeFromPlayhead, scrubIndexAt, scrubPrefix,
  scrubTimeWindow,
} from '../../desktop-dist/shared/path-scrubber.js';

fileLimit(import.meta);

const T0 = Date.parse('2026-06-10T08:00:00Z');
const at = (ms) => ({ lat: 43.73, lon: 7.42, _t: ms });

describe('fix times', suiteLimit, () => {
  test('numbers, dates and texts; NaN for the rest', testLimit, () => {
    const rows = [
      [T0, T0],
      [0, 0],
      [new Date(T0), T0],
      ['2026-06-10T08:00:00Z', T0],
      ['2026-06-10T10:00:00+02:00', T0],
      [null, NaN],
      [undefined, NaN],
      ['', NaN],
      ['not a time', NaN],
      [Infinity, NaN],
      [NaN, NaN],
      [new Date('bad'), NaN],
      [{}, NaN],
    ];
    for (const [input, want] of rows) assert.deepEqual(fixTimeMs(input), want, String(input));
  });
});

describe('usable fixes', suiteLimit, () => {
  test('sorted by time, every time form read, 0,0 kept, unusable ones dropped', testLimit, () => {
    const fixes = [
      { id: 'c', lat: 43.74, lon: 7.43, recorded_at: '2026-06-10T08:00:20Z' },
      { id: 'a', lat: 43.73, lon: 7.42, recorded_at: T0 },
      { id: 'zero', lat: 0, lon: 0, recorded_at: new Date(T0 + 30000) },
      { id: 'b', lat: '43.735', lon: '7.425', recorded_at: T0 + 10000 },
      { id: 'no-time', lat: 43.7, lon: 7.4, recorded_at: 'soon' },
      { id: 'no-lat', lat: null, lon: 7.4, recorded_at: T0 },
      { id: 'nan-lon', lat: 43.7, lon: NaN, recorded_at: T0 },
      { id: 'blank', lat: '', lon: 7.4, recorded_at: T0 },
      null,
    ];
    const got = normalizeScrubFixes(fixes);
    assert.deepEqual(got.map((f) => [f.id, f._t]), [['a', T0], ['b', T0 + 10000], ['c', T0 + 20000], ['zero', T0 + 30000]]);
    assert.equal(got[1].lat, 43.735);
    assert.equal(fixes[1]._t, undefined, 'the input is not changed');
    assert.deepEqual(scrubTimeWindow(got), { startMs: T0, endMs: T0 + 30000, durationMs: 30000 });
    assert.equal(scrubTimeWindow([]), null);
    assert.deepEqual(normalizeScrubFixes(undefined), []);
  });
});

describe('prefix at a playhead', suiteLimit, () => {
  const fixes = [at(0), at(10), at(20)];
  test('index and prefix', testLimit, () => {
    const rows = [[-5, -1], [0, 0], [9, 0], [10, 1], [19, 1], [20, 2], [1e9, 2], [NaN, -1], [Infinity, -1]];
    for (const [playhead, want] of rows) {
      assert.equal(scrubIndexAt(fixes, playhead), want, `playhead ${playhead}`);
      assert.equal(scrubPrefix(fixes, playhead).length, want + 1, `prefix ${playhead}`);
    }
    assert.equal(scrubIndexAt([], 5), -1);
    assert.equal(scrubIndexAt([at(3), at(3), at(3)], 3), 2, 'equal times all count');
  });
});

describe('slider and playhead', suiteLimit, () => {
  const window = { startMs: 0, endMs: 20, durationMs: 20 };
  test('slider value to time', testLimit, () => {
    const rows = [
      [500, 1000, window, 10],
      [0, 1000, window, 0],
      [1000, 1000, window, 20],
      [1500, 1000, window, 20],
      [-3, 1000, window, 0],
      ['250', 1000, window, 5],
      ['x', 1000, window, 0],
      [undefined, 1000, window, 0],
      [500, 0, window, 20],
      [500, 1000, { startMs: 7, endMs: 7, durationMs: 0 }, 7],
      [500, 1000, null, NaN],
    ];
    for (const [value, max, win, want] of rows) assert.deepEqual(playheadFromRange(value, max, win), want, `${value}/${max}`);
  });
  test('time to slider value', testLimit, () => {
    const rows = [
      [10, 1000, window, 500],
      [0, 1000, window, 0],
      [20, 1000, window, 1000],
      [-50, 1000, window, 0],
      [99, 1000, window, 1000],
      [0.01, 1000, window, 1],
      [10, 0, window, 0],
      [10, 1000, null, 1000],
      [10, undefined, null, 0],
      [10, 1000, { startMs: 7, endMs: 7, durationMs: 0 }, 1000],
    ];
    for (const [playhead, max, win, want] of rows) assert.equal(rangeFromPlayhead(playhead, max, win), want, `${playhead}/${max}`);
  });
  test('round trip over a real window', testLimit, () => {
    const w = { startMs: T0, endMs: T0 + 3_600_000, durationMs: 3_600_000 };
    for (const value of [0, 1, 333, 999, 1000]) assert.equal(rangeFromPlayhead(playheadFromRange(value, 1000, w), 1000, w), value);
  });
});
