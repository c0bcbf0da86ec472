// Stop-proof rules: open keys, storage paths (the UTC day), the backend row, the image
// retention rule and one upload pass of the proof queue, with the device store in memory.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  PROOF_IMAGE_RETENTION_DAYS,
  buildProofPhotoRow,
  buildProofStoragePath,
  isProofImageDueForPurge,
  newProofId,
  proofOpenKey,
  purgeExpiredProofImages,
  selectProofsDueForPurge,
} from '../../desktop-dist/shared/proof-photos.js';
import { drainProofOutbox, prepareProofOutboxItem, upsertProofOutboxItem } from '../../desktop-dist/shared/proof-outbox.js';
import { fileLimit, suiteLimit, testLimit } from '../support/limits.js';

fileLimit(import.meta);

const DAY = 24 * 3600 * 1000;

describe('open keys and ids', suiteLimit, () => {
  test('session, first present stop id and side; defaults for each', testLimit, () => {
    const cases = [
      [{ side: 'left' }, 'nosession:none:left'],
      [{ side: 'right', sessionId: 's1', waypointId: 'w1', publishedWaypointId: 'p1' }, 's1:w1:right'],
      [{ side: 'right', waypointId: '', publishedWaypointId: 'p1' }, 'nosession:p1:right'],
      [{ side: 'up', sessionId: 's1' }, 's1:none:left'],
    ];
    for (const [input, key] of cases) assert.equal(proofOpenKey(input), key, JSON.stringify(input));
  });

  test('a proof id is a UUID, or a dated random id without the platform generator', testLimit, () => {
    assert.match(newProofId(), /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.match(newProofId({}, 1700000000000), /^proof-1700000000000-[0-9a-f]{12}$/);
  });
});

describe('storage paths', suiteLimit, () => {
  test('the capture day is the UTC date: 23:30 west of UTC files under the next day', testLimit, () => {
    const zone = process.env.TZ;
    process.env.TZ = 'America/Chicago';
    try {
      const lateEvening = new Date(2026, 2, 8, 23, 30).toISOString();
      assert.equal(lateEvening, '2026-03-09T04:30:00.000Z');
      assert.equal(buildProofStoragePath({ teamId: 't1', proofId: 'p1', side: 'right', capturedAt: lateEvening }), 't1/2026-03-09/p1-right.jpg');
    } finally {
      if (zone === undefined) delete process.env.TZ;
      else process.env.TZ = zone;
    }
  });

  test('an unknown side counts as left, a missing id is made, no team is refused', testLimit, () => {
    assert.equal(buildProofStoragePath({ teamId: 't1', proofId: 'p1', side: 'top', capturedAt: '2026-01-02T00:00:00Z' }), 't1/2026-01-02/p1-left.jpg');
    assert.match(buildProofStoragePath({ teamId: 't1', side: 'left', capturedAt: '2026-01-02T00:00:00Z' }), /^t1\/2026-01-02\/[0-9a-f-]{36}-left\.jpg$/);
    const today = new Date().toISOString().slice(0, 10);
    assert.ok(buildProofStoragePath({ teamId: 't1', proofId: 'p', side: 'left' }).startsWith(`t1/${today}/`));
    for (const teamId of [null, undefined, '']) assert.throws(() => buildProofStoragePath({ teamId, proofId: 'p', side: 'left' }), /signed-in team/);
  });
});

describe('proof row', suiteLimit, () => {
  test('columns in order, empty ids as null, the driver app leaves the note empty', testLimit, () => {
    const row = buildProofPhotoRow({
      id: 'p1', teamId: 't1', waypointId: 'w1', customerId: '', sessionId: 's1', side: 'left',
      storagePath: 't1/2026-01-02/p1-left.jpg', capturedAt: '2026-01-02T10:00:00.000Z', replacedAt: '2026-01-02T10:01:00.000Z', driverId: 'd1', truckId: null,
    });
    assert.deepEqual(Object.entries(row), [
      ['id', 'p1'], ['team_id', 't1'], ['waypoint_id', 'w1'], ['customer_id', null], ['session_id', 's1'], ['pickup_event_id', null],
      ['side', 'left'], ['storage_path', 't1/2026-01-02/p1-left.jpg'], ['captured_at', '2026-01-02T10:00:00.000Z'],
      ['replaced_at', '2026-01-02T10:01:00.000Z'], ['driver_id', 'd1'], ['truck_id', null], ['admin_note', ''], ['image_expired_at', null],
    ]);
    assert.ok(Number.isFinite(Date.parse(buildProofPhotoRow({ id: 'x', side: 'right' }).captured_at)));
    assert.throws(() => buildProofPhotoRow({ id: 'x', side: 'front' }), /^Error: proof side must be left or right$/);
  });
});

describe('image retention', suiteLimit, () => {
  const now = Date.parse('2026-05-01T12:00:00.000Z');
  const row = (over) => ({ id: 'r', storage_path: 't/x.jpg', image_expired_at: null, captured_at: new Date(now - 30 * DAY).toISOString(), ...over });

  test('due at exactly 30 days; not a moment before, not once expired, not without a path or a time', testLimit, () => {
    assert.equal(PROOF_IMAGE_RETENTION_DAYS, 30);
    const cases = [
      [row(), true],
      [row({ captured_at: new Date(now - 30 * DAY + 1).toISOString() }), false],
      [row({ captured_at: new Date(now - 31 * DAY).toISOString() }), true],
      [row({ image_expired_at: '2026-04-30T00:00:00Z' }), false],
      [row({ storage_path: null }), false],
      [row({ captured_at: 'yesterday' }), false],
      [row({ captured_at: null }), false],
    ];
    for (const [r, due] of cases) assert.equal(isProofImageDueForPurge(r, now), due, JSON.stringify(r));
    assert.equal(selectProofsDueForPurge(cases.map(([r]) => r), now).length, 2);
  });

  test('the purge removes each due image, keeps the row and its note, and goes on after a failure', testLimit, async () => {
    const rows = [row({ id: 'a', admin_note: 'kept' }), row({ id: 'b', storage_path: 't/b.jpg' }), row({ id: 'c', captured_at: new Date(now).toISOString() })];
    const removed = [];
    const expired = [];
    const result = await purgeExpiredProofImages({
      listRows: async () => rows,
      removeObject: async (path) => {
        if (path === 't/b.jpg') throw new Error('storage down');
        removed.push(path);
      },
      expireRow: async (id, r) => expired.push([id, r]),
      now,
    });
    assert.deepEqual(result, { scanned: 2, deleted: 1, expired: 1, errors: [{ id: 'b', message: 'storage down' }] });
    assert.deepEqual(removed, ['t/x.jpg']);
    assert.deepEqual(expired, [['a', { ...rows[0], storage_path: null, image_expired_at: '2026-05-01T12:00:00.000Z' }]]);
    await assert.rejects(purgeExpiredProofImages({ listRows: async () => [] }), /requires listRows, removeObject, expireRow/);
  });
});

// The device store in memory, with the store's rules: queueing merges a retake into the
// open item, and the mark refuses an item whose capture is no longer the one sent.
function memoryStore(items = []) {
  let list = items;
  return {
    get items() {
      return list;
    },
    enqueue(partial) {
      const merged = upsertProofOutboxItem(list, partial);
      list = merged.items;
      return merged;
    },
    mark(id, expected) {
      const item = list.find((i) => i.id === id);
      if (!item || item.capturedAt !== expected.capturedAt || item.replacedAt !== expected.replacedAt) return false;
      list = list.filter((i) => i.id !== id);
      return true;
    },
  };
}

describe('upload pass', suiteLimit, () => {
  const item = (over) => prepareProofOutboxItem({ teamId: 't1', side: 'left', sessionId: 's', waypointId: 'w', capturedAt: '2026-01-02T10:00:00.000Z', blob: 'A', ...over });

  test('a retake during the upload leaves its item open; the next pass stores the retake over the same object and row', testLimit, async () => {
    const store = memoryStore([item()]);
    const objects = new Map();
    const rows = new Map();
    let retakeDuringUpload = true;
    const deps = {
      uploadBlob: async (path, blob) => {
        if (retakeDuringUpload) {
          retakeDuringUpload = false;
          store.enqueue({ teamId: 't1', side: 'left', sessionId: 's', waypointId: 'w', capturedAt: '2026-01-02T10:05:00.000Z', blob: 'B' });
        }
        objects.set(path, blob);
      },
      upsertRow: async (row) => rows.set(row.id, row),
      markUploaded: async (i) => store.mark(i.id, { capturedAt: i.capturedAt, replacedAt: i.replacedAt }),
    };
    const first = await drainProofOutbox({ items: store.items, ...deps });
    assert.deepEqual(first, { uploaded: 0, failed: 0, errors: [] });
    assert.equal(store.items.length, 1, 'the retake still waits');
    const second = await drainProofOutbox({ items: store.items, ...deps });
    assert.equal(second.uploaded, 1);
    assert.equal(store.items.length, 0);
    assert.deepEqual([...objects.values()], ['B'], 'one object, holding the retake');
    const [stored] = [...rows.values()];
    assert.equal(rows.size, 1);
    assert.deepEqual([stored.captured_at, stored.replaced_at], ['2026-01-02T10:05:00.000Z', '2026-01-02T10:05:00.000Z']);
  });

  test('one failing upload and one stored: counted apart, the failed one stays; other teams wait', testLimit, async () => {
    const bad = item({ id: 'bad', side: 'left' });
    const good = item({ id: 'good', side: 'right' });
    const other = item({ id: 'other', teamId: 't2' });
    const teamless = item({ id: 'none', teamId: null });
    const store = memoryStore([bad, good, other, teamless]);
    const uploads = [];
    const result = await drainProofOutbox({
      items: store.items,
      teamId: 't1',
      uploadBlob: async (path) => {
        uploads.push(path);
        if (path.includes('bad')) throw new Error('413 too large');
      },
      upsertRow: async () => {},
      markUploaded: async (i) => store.mark(i.id, i),
    });
    assert.deepEqual(result, { uploaded: 1, failed: 1, errors: [{ id: 'bad', message: '413 too large' }] });
    assert.deepEqual(uploads, ['t1/2026-01-02/bad-left.jpg', 't1/2026-01-02/good-right.jpg']);
    assert.deepEqual(store.items.map((i) => i.id), ['bad', 'other', 'none']);
    await assert.rejects(drainProofOutbox({ items: [], uploadBlob() {}, upsertRow() {} }), /^Error: drainProofOutbox requires uploadBlob, upsertRow, markUploaded$/);
  });

  test('a stored path is kept; uploaded items are skipped', testLimit, async () => {
    const paths = [];
    await drainProofOutbox({
      items: [item({ storagePath: 't1/2025-12-31/old-left.jpg' }), { ...item({ side: 'right' }), status: 'uploaded' }],
      uploadBlob: async (path) => paths.push(path),
      upsertRow: async (row) => assert.equal(row.storage_path, paths.at(-1)),
      markUploaded: async () => true,
    });
    assert.deepEqual(paths, ['t1/2025-12-31/old-left.jpg']);
  });
});
