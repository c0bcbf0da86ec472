// Pure rules of run recording: the sampling of fixes, the distance total, the session
// resume and stale rules, the outbox thinning, the proof retake merge, tile counting and
// the legacy buffer's rows.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  buildLocationRow,
  distanceStep,
  genId,
  locationSamplingThresholds,
  newestRowPerId,
  shouldRecordFix,
} from '../../desktop-dist/shared/gps-recording.js';
import { prepareProofOutboxItem, upsertProofOutboxItem } from '../../desktop-dist/shared/proof-outbox.js';
import { boxTileRanges, cachedTileKey, tilesReady } from '../../desktop-dist/apps/quorvanel/webapp/offline-store.js';
import { mayResume, staleAction, staleFlags, autoClosedRecord } from '../../desktop-dist/apps/quorvanel/webapp/session-rules.js';
import { locationBufferRows } from '../../desktop-dist/apps/quorvanel/webapp/outbox.js';
import { fileLimit, suiteLimit, testLimit } from '../support/limits.js';

fileLimit(import.meta);

const H = 3600 * 1000;
// 1e-5 degrees of latitude is about 1.11 m.
const north = (m) => 45 + m / 111_195;

describe('sampling', suiteLimit, () => {
  test('time or distance alone records; neither skips', testLimit, () => {
    const normal = locationSamplingThresholds();
    const capture = locationSamplingThresholds({ capture: true });
    assert.deepEqual([normal, capture], [{ intervalMs: 15000, distanceM: 25 }, { intervalMs: 5000, distanceM: 10 }]);
    const cases = [
      // thresholds, seconds since the last fix, metres moved, recorded
      [normal, 10, 30, true],
      [normal, 10, 5, false],
      [normal, 16, 0, true],
      [normal, 1, null, true], // no anchor: the first fix of a run
      [capture, 1, 5, false],
      [capture, 1, 11, true],
      [capture, 5, 0, true],
    ];
    for (const [t, seconds, metres, expected] of cases) {
      const anchor = metres === null ? { lastLat: null, lastLon: null } : { lastLat: 45, lastLon: -122 };
      const got = shouldRecordFix({ lastUploadAt: 100_000, ...anchor, lat: north(metres ?? 0), lon: -122, now: 100_000 + seconds * 1000, ...t });
      assert.equal(got, expected, `${t.intervalMs} ms / ${seconds} s / ${metres} m`);
    }
    assert.equal(shouldRecordFix({ lat: NaN, lon: 1, now: 0, ...normal, force: true }), false);
    assert.equal(shouldRecordFix({ lastUploadAt: 0, lastLat: 45, lastLon: -122, lat: 45, lon: -122, now: 1, ...normal, force: true }), true);
  });

  test('a 6 km jump adds no distance; a short step does', testLimit, () => {
    assert.equal(distanceStep(45, -122, north(6000), -122), 0);
    assert.ok(Math.abs(distanceStep(45, -122, north(100), -122) - 100) < 0.5);
    assert.equal(distanceStep(null, null, 45, -122), 0);
  });

  test('the location row takes the sample time, ids are UUIDs without randomUUID', testLimit, () => {
    const row = buildLocationRow({ id: 'f1', coords: { lat: 1, lon: 2, timestamp: Date.UTC(2026, 0, 2) }, identity: { driver_id: 'd', route_number: 3 }, sessionId: 's' });
    assert.deepEqual(Object.keys(row), ['id', 'driver_id', 'truck_id', 'route_number', 'lat', 'lon', 'accuracy_m', 'speed_mps', 'heading_deg', 'recorded_at', 'session_id']);
    assert.equal(row.recorded_at, '2026-01-02T00:00:00.000Z');
    assert.equal(row.truck_id, null);
    const id = genId({ getRandomValues: (b) => b.fill(0xff) });
    assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
});

describe('sessions', suiteLimit, () => {
  const started = new Date(2026, 5, 10, 8, 0).getTime();
  const run = { id: 's1', truck_id: 't', route_number: 4, started_at: new Date(started).toISOString(), ended_at: null };
  const at = (h, activityH = h) => ({ now: started + h * H, record: { ...run, last_activity_at: new Date(started + activityH * H).toISOString() } });

  test('resume within 6 hours on the same day, truck, route and type only', testLimit, () => {
    const ask = (record, now, extra = {}) => mayResume(record, { truckId: 't', routeNumber: 4, sessionType: 'normal', now, ...extra });
    assert.equal(ask(run, started + 2 * H), true);
    assert.equal(ask(run, started + 6.5 * H), false);
    assert.equal(ask(run, started + 2 * H, { truckId: 'u' }), false);
    assert.equal(ask(run, started + 2 * H, { sessionType: 'order_capture' }), false);
    assert.equal(ask({ ...run, ended_at: 'x' }, started + H), false);
    assert.equal(ask({ ...run, driver_id: 'other' }, started + H), true, 'the driver is not compared');
  });

  test('a stored run at page start: kept, abandoned or auto-closed at its last activity', testLimit, () => {
    const cases = [
      [at(2, 1.5), 'keep'],
      [at(6.5, 6), 'abandon'],
      [at(6.5, 1), 'auto_close'],
      [at(26, 25.9), 'auto_close'], // another day
    ];
    for (const [{ now, record }, expected] of cases) assert.equal(staleAction(staleFlags(record, now)), expected, `${(now - started) / H} h`);
    const closed = autoClosedRecord(at(7, 1).record);
    assert.deepEqual([closed.ended_at, closed.end_reason], [new Date(started + H).toISOString(), 'auto_closed']);
  });

  test('one row per id in a batch, the newest, standing for every item it replaces', testLimit, () => {
    const items = [
      { seq: 1, row: { id: 'a', v: 1 } },
      { seq: 2, row: { id: 'b' } },
      { seq: 3, row: { id: 'a', v: 2 } },
      { seq: 4, row: {} },
      { seq: 5, row: { id: 'a', v: 3 } },
    ];
    assert.deepEqual(
      newestRowPerId(items).map(({ item, seqs }) => [item.seq, seqs]),
      [[2, [2]], [4, [4]], [5, [1, 3, 5]]],
    );
  });
});

describe('proof retake merge', suiteLimit, () => {
  test('a retake keeps the first id and queue time; the other side and uploaded items stay apart', testLimit, () => {
    const first = prepareProofOutboxItem({ side: 'left', sessionId: 's', waypointId: 'w', capturedAt: 'T1', queuedAt: 1 });
    assert.equal(first.openKey, 's:w:left');
    assert.equal(prepareProofOutboxItem({ side: 'right' }).openKey, 'nosession:none:right');
    assert.throws(() => prepareProofOutboxItem({ side: 'up' }), /prepareProofOutboxItem requires side left\|right/);
    const retake = upsertProofOutboxItem([first], { side: 'left', sessionId: 's', waypointId: 'w', capturedAt: 'T2', queuedAt: 2, blob: 'new' });
    assert.equal(retake.replaced, true);
    assert.deepEqual([retake.item.id, retake.item.queuedAt, retake.item.replacedAt, retake.item.blob], [first.id, 1, 'T2', 'new']);
    const other = upsertProofOutboxItem(retake.items, { side: 'right', sessionId: 's', waypointId: 'w' });
    assert.equal(other.replaced, false);
    assert.equal(other.items.length, 2);
    const afterUpload = upsertProofOutboxItem([{ ...first, status: 'uploaded' }], { side: 'left', sessionId: 's', waypointId: 'w' });
    assert.equal(afterUpload.replaced, false);
    assert.notEqual(afterUpload.item.id, first.id);
  });
});

describe('tile counting', suiteLimit, () => {
  test('only vector tile endings count; 8 of 10 and 9 of 11 are ready', testLimit, () => {
    const box = { west: 7.21, south: 50.21, east: 7.22, north: 50.22 }; // one tile at zoom 9
    const [{ x0, x1, y0, y1 }] = boxTileRanges(box, [9]);
    assert.deepEqual([x1 - x0, y1 - y0], [0, 0]);
    assert.equal(cachedTileKey(`https://tiles.example/planet/9/${x0}/${y0}.pbf?v=2`), `9/${x0}/${y0}`);
    for (const url of [`https://tiles.example/styles/9/${x0}/${y0}.png`, 'https://tiles.example/fonts/Noto/0-255.pbf']) assert.equal(cachedTileKey(url), null);
    for (const [cached, total, ready] of [[8, 10, true], [7, 10, false], [9, 11, true], [8, 11, false], [3, 4, false], [0, 0, false]]) {
      assert.equal(tilesReady(cached, total), ready, `${cached}/${total}`);
    }
  });
});

describe('legacy location buffer', suiteLimit, () => {
  test('objects only, identical lines once, a derived id stable across reads', testLimit, async () => {
    const text = ['{"lat":1,"lon":2}', '', '  {"lat":1,"lon":2}  ', 'not json', '[1,2]', '42', '{"id":"x","lat":3}', '{"lat":4}'].join('\n');
    const rows = await locationBufferRows(text);
    assert.equal(rows.length, 3);
    assert.equal(rows[1].id, 'x');
    assert.match(rows[0].id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.deepEqual((await locationBufferRows(text)).map((r) => r.id), rows.map((r) => r.id));
  });
});
