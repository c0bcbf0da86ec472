// The capture review's and drive proposal's pure rules: the return address, the panel's
// title, phase line and controls, the proposal's order (a stop added after the
// inference survives Accept) and texts, and the route save queue's per-draft outcome.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, suiteLimit, testLimit } from '../support/limits.js';
import {
  acceptedOrder,
  capturePanelHeadline,
  capturePanelPhaseClass,
  capturePanelTitle,
  capturePanelView,
  discardConfirmText,
  flagText,
  parseCaptureReturn,
  proposedOrderFrom,
  shouldPollCapture,
  tooFewFixesText,
  withoutCaptureKeys,
} from '../../desktop-dist/admin/capture-rules.js';
import { createRouteSaveQueue } from '../../desktop-dist/admin/save-queue.js';

fileLimit(import.meta);

const capture = (fields = {}) => ({ id: 'abcdef1234', session_type: 'order_capture', started_at: '2026-12-01T10:00:00Z', ...fields });
const ended = (fields = {}) => capture({ ended_at: '2026-12-01T11:00:00Z', end_reason: 'completed', ...fields });

describe('return address', suiteLimit, () => {
  test('a return needs captureReturn 1 and a session; the route is parsed as an integer', testLimit, () => {
    const cases = [
      ['?captureReturn=1&captureSession=s-1&route=7', { sessionId: 's-1', routeNumber: 7 }],
      ['?captureReturn=1&captureSession=s-1&route=7x', { sessionId: 's-1', routeNumber: 7 }],
      ['?captureReturn=1&captureSession=s-1', { sessionId: 's-1', routeNumber: null }],
      ['?captureReturn=1&captureSession=a%26b%27%3B', { sessionId: "a&b';", routeNumber: null }],
      ['?captureReturn=0&captureSession=s-1&route=7', null],
      ['?captureReturn=1&captureSession=&route=7', null],
      ['?route=7', null],
    ];
    for (const [search, want] of cases) assert.deepEqual(parseCaptureReturn(search), want, search);
  });

  test('the capture keys leave; path, other keys and fragment stay', testLimit, () => {
    assert.equal(withoutCaptureKeys('http://h/admin/?route=3&captureReturn=1&x=y&captureSession=s#tab'), '/admin/?route=3&x=y#tab');
    assert.equal(withoutCaptureKeys('http://h/admin/?captureReturn=1&captureSession=s'), '/admin/');
  });
});

describe('panel', suiteLimit, () => {
  test('title and phase class by the drive row and its summary', testLimit, () => {
    const complete = { phase: 'complete', serverUploaded: 120, inferReady: true };
    const cases = [
      [null, null, 'Drive for ordering', 'capture-return-phase'],
      [{ session_type: 'normal', ended_at: 'x' }, complete, 'Drive for ordering', 'capture-return-phase capture-return-phase--complete'],
      [capture(), { phase: 'uploading' }, 'Capture in progress', 'capture-return-phase capture-return-phase--recording'],
      [ended({ end_reason: 'abandoned' }), complete, 'Capture abandoned', 'capture-return-phase capture-return-phase--abandoned'],
      [ended(), complete, 'Capture ready', 'capture-return-phase capture-return-phase--complete'],
      [ended(), { phase: 'waiting_server', serverUploaded: 2 }, 'Capture ready', 'capture-return-phase capture-return-phase--complete'],
      [ended(), { phase: 'waiting_server', serverUploaded: 1 }, 'Capture drive finished', 'capture-return-phase capture-return-phase--pending'],
      [ended(), { phase: 'empty', serverUploaded: 0 }, 'Capture drive finished', 'capture-return-phase'],
    ];
    for (const [row, summary, title, cls] of cases) {
      assert.equal(capturePanelTitle(row, summary), title, JSON.stringify([row, summary]));
      assert.equal(capturePanelPhaseClass(row, summary), cls, JSON.stringify([row, summary]));
    }
  });

  test('phase line', testLimit, () => {
    const cases = [
      [{ session_type: 'normal' }, { serverUploaded: 3000 }, '3000 GPS fixes on this drive — ready to infer stop order.'],
      [{ session_type: 'normal' }, { serverUploaded: 1 }, 'Select a recorded drive with enough GPS to infer stop order.'],
      [capture({ gps_fix_count: 1 }), { serverUploaded: 0, logged: 0 }, 'Driver is recording — 1 GPS fix so far.'],
      [capture(), { serverUploaded: 40, logged: 45 }, 'Driver is recording — 45 GPS fixes so far.'],
      [capture(), {}, 'Driver is recording this route in Capture Order mode.'],
      [ended({ end_reason: 'abandoned' }), {}, 'This capture was abandoned before completion.'],
      [ended(), { phase: 'waiting_server', serverUploaded: 90, headline: 'h' }, '90 GPS fixes on the server — ready to infer (session counter may still be catching up).'],
      [ended(), { phase: 'complete', serverUploaded: 90, headline: 'done' }, 'done'],
    ];
    for (const [row, summary, want] of cases) assert.equal(capturePanelHeadline(row, summary), want);
  });

  test('controls: path, upload, clear and infer by counts', testLimit, () => {
    const none = capturePanelView({ row: ended(), summary: { serverUploaded: 0 }, knownFixes: 0 });
    assert.deepEqual([none.showPath, none.showUpload, none.clearCount, none.inferEnabled, none.fixText], [false, false, 0, false, '']);
    const queued = capturePanelView({
      row: ended({ gps_fix_count: 1 }), summary: { serverUploaded: 0, sessionPending: 3, orphanPending: 5 }, olderPending: 2,
    });
    assert.deepEqual([queued.showPath, queued.showUpload, queued.clearCount, queued.queueWarning, queued.fixText], [true, true, 2, 2, '1 GPS fix']);
    // A run open in another tab makes up the whole backlog: nothing may be cleared.
    const keptRun = capturePanelView({ row: ended(), summary: { orphanPending: 4 }, olderPending: 0 });
    assert.deepEqual([keptRun.showUpload, keptRun.clearCount, keptRun.queueWarning], [true, 0, 0]);
    // An ordinary run's counter at 0 with its fixes on the server still infers.
    const normal = capturePanelView({ row: { session_type: 'normal', gps_fix_count: 0 }, summary: { serverUploaded: 0 }, knownFixes: 60, olderPending: 3 });
    assert.deepEqual([normal.fixCount, normal.inferEnabled, normal.showUpload, normal.clearCount], [60, true, false, 0]);
  });

  test('the poll runs only for a capture that records, uploads or is queued here', testLimit, () => {
    const cases = [
      [capture(), { serverComplete: true }, true],
      [ended(), { serverComplete: false }, true],
      [ended(), { serverComplete: true, sessionPending: 1 }, true],
      [ended(), { serverComplete: true, sessionPending: 0 }, false],
      [{ session_type: 'normal' }, { serverComplete: false }, false],
    ];
    for (const [row, summary, want] of cases) assert.equal(shouldPollCapture(row, summary), want, JSON.stringify([row, summary]));
  });

  test('the discard confirm names the pickups it drops', testLimit, () => {
    assert.match(discardConfirmText(3, 0), /^Discard 3 queued items from earlier runs on this browser\?\n\nThis capture's own/);
    assert.match(discardConfirmText(1, 1), /^Discard 1 queued item from earlier runs on this browser\?\n1 of them is a pickup record, which will be lost\.\n\n/);
    assert.match(discardConfirmText(5, 2), /\n2 of them are pickup records, which will be lost\./);
  });
});

describe('proposal', suiteLimit, () => {
  test('the proposal appends the stops the inference left out, in draft order', testLimit, () => {
    assert.deepEqual(proposedOrderFrom(['c', 'a'], ['a', 'x', 'c', 'y']), ['c', 'a', 'x', 'y']);
  });

  test('Accept keeps the proposal order of stops still in the draft, then stops added since', testLimit, () => {
    const cases = [
      [['c', 'a', 'b'], ['a', 'b', 'c'], ['c', 'a', 'b']],
      [['c', 'a', 'b'], ['a', 'new', 'b', 'c'], ['c', 'a', 'b', 'new']],
      [['c', 'a', 'b'], ['a', 'c'], ['c', 'a']],
      [['c', 'a', 'b'], ['z', 'b', 'y'], ['b', 'z', 'y']],
      [[], ['a'], ['a']],
    ];
    for (const [proposed, draft, want] of cases) assert.deepEqual(acceptedOrder(proposed, draft), want, JSON.stringify([proposed, draft]));
  });

  test('flag lines and the refusal for too few fixes', testLimit, () => {
    const labelOf = (id) => `<${id}>`;
    const cases = [
      [{ type: 'never_visited', waypointId: 'a' }, 'Never visited: <a>'],
      [{ type: 'drove_past', waypointId: 'a', nearestApproachM: 61 }, 'Drove past (~61m, not stopped): <a>'],
      [{ type: 'revisited', waypointId: 'a', entryCount: 3 }, 'Revisited 3×: <a>'],
      [{ type: 'ambiguous', waypointIds: ['a', 'b'], deltaMs: 30000 }, 'Ambiguous order: <a> ↔ <b>'],
    ];
    for (const [flag, want] of cases) assert.equal(flagText(flag, labelOf), want);
    assert.equal(tooFewFixesText(1, 30), 'Drive has 1 uploaded fix(es) of 30 — still syncing from the device. Wait for sync to finish, then try again.');
    assert.equal(tooFewFixesText(0, 0), 'Drive has 0 uploaded fix(es). Wait for sync to finish, then try again.');
  });
});

describe('route save outcome', suiteLimit, () => {
  test('submit answers whether that very draft was stored', testLimit, async () => {
    let release;
    const held = new Promise((r) => (release = r));
    const saved = [];
    const queue = createRouteSaveQueue(async (req) => {
      saved.push(req.order.join(''));
      if (saved.length === 1) await held;
      return req.order[0] !== 'F';
    });
    const first = queue.submit({ routeNumber: 1, order: ['A'] });
    const replaced = queue.submit({ routeNumber: 1, order: ['B'] });
    const kept = queue.submit({ routeNumber: 1, order: ['C'] });
    const failed = queue.submit({ routeNumber: 2, order: ['F'] });
    assert.equal(await replaced, false);
    release();
    assert.deepEqual(await Promise.all([first, kept, failed]), [true, true, false]);
    assert.deepEqual(saved, ['A', 'C', 'F']);
  });
});
