// Proof photos in the real desktop window (WebKitGTK under Xvfb, driven by
// WebKitWebDriver) with WebKit's two mock cameras switched on for automation: the Photo
// key takes both stills through the video-frame path (the web view has no photo
// capture) and the team's private bucket receives two JPEG images with their rows.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { fileLimit, hookLimit, within } from '../support/limits.js';
import { startBackend } from '../backend/harness.js';
import { closeWindow, openWindow, signedInTeam, startShell, waitFor, windowSkip } from './shell/app-env.js';

const skip = windowSkip({ backend: true });
fileLimit(import.meta);

let shell;
let session;
let backend;
let origin;
let signed;

before(async () => {
  if (skip) return;
  backend = await startBackend();
  signed = await signedInTeam(backend, 'kerb', 'kerb stone 3');
  shell = await startShell({ name: 'proof-shell', backend, recordStatus: true });
  ({ origin } = shell);
  session = await openWindow(shell, {
    args: ['--automation', '--mock-capture-devices'], timeouts: { script: 30000, pageLoad: 20000 }, team: signed,
  });
}, hookLimit);

after(async () => {
  await closeWindow({ session, ...shell });
  await backend?.stop();
}, hookLimit);

// Width and height of a baseline or progressive JPEG, from its frame header.
function jpegSize(bytes) {
  for (let i = 2; i + 9 < bytes.length; ) {
    if (bytes[i] !== 0xff) return null;
    const marker = bytes[i + 1];
    const length = bytes.readUInt16BE(i + 2);
    if (marker === 0xc0 || marker === 0xc2) return [bytes.readUInt16BE(i + 7), bytes.readUInt16BE(i + 5)];
    i += 2 + length;
  }
  return null;
}

// A capture and its upload on a machine whose cores are all taken: the capture's own
// wait and the rows' are each longer than one test's usual share.
test('the Photo key takes both mock cameras through the video frame and stores two JPEGs', { skip, timeout: 240000 }, async () => {
  await session.navigate(`${origin}/apps/quorvanel/webapp/index.html?route=1`);
  await waitFor(async () => (await session.execute('return document.readyState')) === 'complete', 'the driver app');
  // Each toast the app shows is noted as it comes: a toast is gone a few seconds later,
  // and on a busy machine a capture takes longer than that.
  const pressed = await session.run(`
    window.__proofToasts = [];
    new MutationObserver((records) => {
      for (const node of records.flatMap((r) => [...r.addedNodes])) {
        if (node.id === 'driver-toast') window.__proofToasts.push({ text: node.textContent, failed: node.classList.contains('driver-toast--err') });
      }
    }).observe(document.body, { childList: true });
    const { hooks } = await import('/apps/quorvanel/webapp/hooks.js');
    const pad = await import('/shared/driver-keypad.js').then((m) => typeof m.attachDriverKeypad === 'function', () => false);
    if (pad) document.dispatchEvent(new KeyboardEvent('keydown', { key: 'F13', bubbles: true }));
    else void hooks.handleKeypadPhoto();
    return true;`);
  assert.deepEqual(pressed, { value: true });
  const toasts = () => session.execute('return window.__proofToasts');
  const outcome = await waitFor(
    async () => (await toasts()).find((t) => t.failed || t.text === 'Photo saved (both sides)'),
    async () => `the capture's last toast; shown: ${JSON.stringify(await toasts().catch((e) => e.message))}`,
    90000,
  );
  assert.deepEqual(outcome, { text: 'Photo saved (both sides)', failed: false });
  // Listed after the capture: before camera access the web view shows one anonymous input.
  const seen = await session.run(`
    const devices = (await navigator.mediaDevices.enumerateDevices()).filter((d) => d.kind === 'videoinput');
    return { imageCapture: typeof ImageCapture, inputs: devices.length };`);
  assert.deepEqual(seen, { value: { imageCapture: 'undefined', inputs: 2 } });

  const rows = await waitFor(async () => {
    const { data } = await signed.client.from('map_stop_proof_photos').select('id,side,storage_path,team_id,waypoint_id').order('side');
    return data?.length === 2 ? data : null;
  }, 'two proof rows', 60000);
  assert.deepEqual(rows.map((r) => [r.side, r.team_id, r.waypoint_id]), [['left', signed.team.id, null], ['right', signed.team.id, null]]);
  for (const row of rows) {
    assert.ok(row.storage_path.startsWith(`${signed.team.id}/`), row.storage_path);
    const { data, error } = await signed.client.storage.from('stop-proof-photos').createSignedUrl(row.storage_path, 60);
    assert.equal(error, null);
    const url = data.signedUrl.startsWith('http') ? data.signedUrl : `${backend.url}/storage/v1${data.signedUrl}`;
    const bytes = Buffer.from(await (await within(fetch(url), 'the stored image')).arrayBuffer());
    assert.deepEqual([...bytes.subarray(0, 3)], [0xff, 0xd8, 0xff], `${row.side} is a JPEG`);
    assert.deepEqual(jpegSize(bytes), [640, 480], 'a whole frame of the mock camera');
  }
  // The page drops an item from its outbox after the item's row is stored.
  await waitFor(async () => (await session.run(`
    const { getProofOutboxItems } = await import('/apps/quorvanel/webapp/offline-store.js');
    return (await getProofOutboxItems()).length === 0;`)).value, 'an empty proof outbox');
});
