// The rules of a customer's recent-pickups and stop-proof panels.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, suiteLimit, testLimit } from '../support/limits.js';
import {
  attachSignedUrls,
  formatProofTime,
  formatShortDate,
  pickupBadge,
  pickupRowText,
  safeImageUrl,
  signablePaths,
  thirtyDayExtraGallons,
} from '../../desktop-dist/admin/pickup-rules.js';

fileLimit(import.meta);

describe('pickup and proof panels', suiteLimit, () => {
  test('dates and times in local time; unreadable ones as a dash', testLimit, () => {
    assert.equal(formatShortDate(new Date(2026, 0, 5, 7, 4)), 'Jan 5, 2026');
    assert.equal(formatProofTime(new Date(2026, 11, 31, 23, 9)), 'Dec 31, 2026 23:09');
    assert.equal(formatProofTime('not a date'), '—');
    assert.equal(formatShortDate(null), '—');
  });

  test('the 30-day sum: the edge is in, a moment older is out, nothing-out adds its gallons', testLimit, () => {
    const now = Date.parse('2026-03-31T12:00:00Z');
    const day = 24 * 3600 * 1000;
    const rows = [
      { recorded_at: new Date(now - 30 * day).toISOString(), extra_gallons: 10 },
      { recorded_at: new Date(now - 30 * day - 1).toISOString(), extra_gallons: 100 },
      { recorded_at: new Date(now - day).toISOString(), extra_gallons: '2.5' },
      { recorded_at: new Date(now - day).toISOString(), extra_gallons: 0, pickup_outcome: 'nothing_out' },
      { recorded_at: 'garbage', extra_gallons: 1000 },
      { recorded_at: new Date(now - day).toISOString(), extra_gallons: null },
    ];
    assert.equal(thirtyDayExtraGallons(rows, now), 12.5);
  });

  test('badges', testLimit, () => {
    const label = (cans) => (cans === 1.5 ? '1½' : String(cans));
    const cases = [
      [{ pickup_outcome: 'nothing_out', extra_gallons: 30, extra_cans: 1 }, 'Nothing out', false],
      [{ extra_cans: 1, extra_gallons: 30 }, '+1 can (30 gal)', true],
      [{ extra_cans: 1.5, extra_gallons: 45 }, '+1½ cans (45 gal)', true],
      [{ extra_cans: 0, extra_gallons: 12 }, '+12 gal', true],
      [{ extra_cans: null, extra_gallons: 0 }, '+0 gal', false],
    ];
    for (const [row, text, extra] of cases) assert.deepEqual(pickupBadge(row, label), { text, extra }, text);
    assert.deepEqual(pickupRowText({ route_number: null, note: ' gate ', recorded_at: null }), { date: '—', route: 'Rt ?', note: 'gate' });
    assert.equal(pickupRowText({ route_number: 0 }).route, 'Rt 0');
  });

  test('signing: only live images, one path once; unanswered paths show as expired', testLimit, () => {
    const rows = [
      { id: 1, storage_path: 't/a.jpg' },
      { id: 2, storage_path: 't/b.jpg', image_expired_at: '2026-01-01' },
      { id: 3, storage_path: null },
      { id: 4, storage_path: 't/a.jpg' },
      { id: 5, storage_path: 't/c.jpg' },
    ];
    assert.deepEqual(signablePaths(rows), ['t/a.jpg', 't/c.jpg']);
    const signed = attachSignedUrls(rows, [{ path: 't/a.jpg', signedUrl: 'http://h/a' }, { path: 't/c.jpg', error: 'missing', signedUrl: null }]);
    assert.deepEqual(signed.map((r) => r.signedUrl), ['http://h/a', '', '', 'http://h/a', '']);
    assert.equal(safeImageUrl('javascript:alert(1)'), '');
    assert.equal(safeImageUrl('http://127.0.0.1:9/x?token=a'), 'http://127.0.0.1:9/x?token=a');
  });
});
