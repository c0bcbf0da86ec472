// Stop-proof photos and the truck cameras in Chromium against the real local backend: a
// published route synced at the start gate and a run started, Chromium's two fake
// cameras as the truck's side cameras. The Photo key at a stop stores two JPEG objects
// under the team's folder with their rows; offline captures wait and go once; a retake
// taken while its first image is still uploading ends as the stored image; offline, the
// truck's cameras as read online, also on a device that never took a photo; the camera
// section of the CONFIG sheet picks, previews and saves; the mock provider.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { WAIT_MS, fileLimit, hookLimit, suiteLimit, testLimit, within } from '../support/limits.js';
import { driverWorld, must, signedIn, skipReason, vendorFromCheckout } from './driver/support.js';

fileLimit(import.meta);

const skip = skipReason({ built: true });
const WAIT = { timeout: WAIT_MS };
const BUCKET = 'stop-proof-photos';

const HOME = [43.7384, 7.4246];
const STOPS = [
  [43.7311, 7.4197],
  [43.7402, 7.427],
];
const ROUTE = 61;
const TRUCK = 'truck-proof-1';
const DRIVER = 'driver-proof-1';

const world = driverWorld();
let backend;
let browser;
let team;
let client;

before(async () => {
  if (skip) return;
  ({ backend, browser } = await world.start({
    browserArgs: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream=device-count=2'],
    map: true,
    osrm: true,
    teams: [['proofs', 'curb side 4', 'Proof depot']],
  }));
  const [signed] = world.teams;
  client = signed.client;
  team = { id: signed.id, token: signed.token, session: { teamId: signed.id, teamName: 'Proof depot', loginName: 'proofs' } };
  await must(client.from('map_trucks').insert({ id: TRUCK, name: 'Truck 9', cam_provider: 'usb', cam_left_device_id: '', cam_right_device_id: '' }), 'truck');
  await must(client.from('map_routes').insert({ route_number: ROUTE, name: 'Curb proofs', is_active: true }), 'route');
  await must(
    client.from('map_published_waypoints').insert(
      [HOME, ...STOPS].map(([lat, lon], i) => ({
        route_number: ROUTE,
        sort_order: i,
        is_home: i === 0,
        address: i === 0 ? 'Depot, Quai Antoine' : `${i} Rue Grimaldi`,
        waypoint_id: i === 0 ? null : `wp-${i}`,
        customer_id: i === 0 ? null : `cust-${i}`,
        lat,
        lon,
      })),
    ),
    'published stops',
  );
}, hookLimit);

after(() => world.stop(), hookLimit);

// Uploads to the proof bucket, each logged; `hold` may delay one before it goes on.
function watchUploads(context) {
  const uploads = { paths: [], hold: null };
  return context
    .route(new RegExp(`/storage/v1/object/${BUCKET}/`), async (route) => {
      const request = route.request();
      if (request.method() === 'POST') {
        uploads.paths.push(decodeURIComponent(new URL(request.url()).pathname.split(`/object/${BUCKET}/`)[1]));
        const hold = uploads.hold;
        if (hold) {
          uploads.hold = null;
          hold.started();
          await hold.released;
        }
      }
      return route.continue();
    })
    .then(() => uploads);
}

// One page for the file, like one truck's machine on one run: the route is synced at
// the gate and the run started once; each test then works at the run's current stop.
let shared = null;

async function openRun() {
  if (shared) {
    shared.uploads.paths.length = 0;
    return shared;
  }
  const opened = await browser.newPage({ contextOptions: { permissions: ['camera'] } });
  const { context, page } = opened;
  await vendorFromCheckout(context);
  const uploads = await watchUploads(context);
  await signedIn(context, team.session, team.token);
  const app = { context, page, uploads, seen: new Set() };
  // A test's end: its rows count as seen, so the next test waits for its own.
  app.close = async () => {
    for (const row of await proofRows({ session_id: app.sessionId })) app.seen.add(row.id);
  };
  if (process.env.QV_DEBUG) page.on('console', (m) => console.log('[page]', m.text()));
  await page.goto(`${backend.url}/apps/quorvanel/webapp/?route=${ROUTE}&driver=${DRIVER}&truck=${TRUCK}`, { waitUntil: 'domcontentloaded' });
  const go = page.locator('#route-go-btn');
  await page.waitForFunction(() => ['SYNC', 'GO →'].includes(document.getElementById('route-go-btn')?.textContent), null, WAIT);
  if ((await go.textContent()) === 'SYNC') {
    await go.click();
    // The sync downloads the route's tiles: on a loaded machine that takes a while.
    await page.waitForFunction(() => document.getElementById('route-go-btn')?.textContent === 'GO →', null, { timeout: 3 * WAIT_MS });
  }
  await go.click();
  await page.waitForFunction(() => window.__quorvanelRouteActive === true && Boolean(window.__quorvanelSessionId), null, WAIT);
  app.sessionId = await page.evaluate(() => window.__quorvanelSessionId);
  shared = app;
  return app;
}

// The Photo key: F13 as a trusted key event when the keypad is on the page (a synthetic
// event would not count as the key), else the action it calls.
async function pressPhoto(app) {
  const hasPad = await app.page.evaluate(() => import('/shared/driver-keypad.js').then((m) => typeof m.attachDriverKeypad === 'function', () => false));
  if (!hasPad) {
    await app.page.evaluate(async () => (await import('./hooks.js')).hooks.handleKeypadPhoto());
    return;
  }
  app.cdp ??= await app.context.newCDPSession(app.page);
  for (const type of ['rawKeyDown', 'keyUp']) {
    await app.cdp.send('Input.dispatchKeyEvent', { type, key: 'F13', code: 'F13', windowsVirtualKeyCode: 124, nativeVirtualKeyCode: 124 });
  }
}

const toast = (page, text) =>
  page.waitForFunction((t) => [...document.querySelectorAll('.driver-toast')].some((n) => n.textContent === t), text, WAIT);

const queued = (page) =>
  page.evaluate(async () => {
    const { getProofOutboxItems } = await import('./offline-store.js');
    const items = await getProofOutboxItems();
    return Promise.all(
      items.map(async ({ blob, ...rest }) => ({ ...rest, bytes: btoa(String.fromCharCode(...new Uint8Array(await blob.arrayBuffer()))) })),
    );
  });

function proofRows(where) {
  return must(client.from('map_stop_proof_photos').select('*').match(where).order('side'), 'proof rows');
}

// The rows of the run's proofs that no earlier test has seen yet.
async function waitRows(app, count) {
  const end = Date.now() + WAIT_MS;
  for (;;) {
    const rows = (await proofRows({ session_id: app.sessionId })).filter((r) => !app.seen.has(r.id));
    if (rows.length === count) return rows;
    if (Date.now() > end) throw new Error(`expected ${count} new proof rows, found ${rows.length}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

async function storedBytes(storagePath) {
  const { data, error } = await client.storage.from(BUCKET).createSignedUrl(storagePath, 60);
  if (error) throw new Error(error.message);
  const url = data.signedUrl.startsWith('http') ? data.signedUrl : `${backend.url}/storage/v1${data.signedUrl}`;
  const res = await within(fetch(url), `the object ${storagePath}`);
  assert.equal(res.status, 200, storagePath);
  return Buffer.from(await res.arrayBuffer());
}

const isJpeg = (bytes) => bytes[0] === 0xff && bytes[1] === 0xd8 && bytes[2] === 0xff;
async function waitQueueEmpty(page) {
  const end = Date.now() + WAIT_MS;
  while ((await queued(page)).length > 0) {
    if (Date.now() > end) throw new Error('the proof queue did not empty');
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

describe('stop-proof photos', { ...suiteLimit, skip }, () => {
  test('the Photo key at a stop stores both sides as JPEG under the team folder, with their rows', testLimit, async () => {
    const app = await openRun();
    await pressPhoto(app);
    await toast(app.page, 'Photo saved (both sides)');
    const rows = await waitRows(app, 2);
    assert.deepEqual(rows.map((r) => r.side), ['left', 'right']);
    for (const row of rows) {
      assert.deepEqual(
        [row.waypoint_id, row.customer_id, row.driver_id, row.truck_id, row.team_id, row.replaced_at, row.admin_note],
        ['wp-1', 'cust-1', DRIVER, TRUCK, team.id, null, ''],
      );
      assert.match(row.storage_path, new RegExp(`^${team.id}/\\d{4}-\\d{2}-\\d{2}/${row.id}-${row.side}\\.jpg$`));
      // Chromium's photo capture answers PNG: what is stored must be JPEG all the same.
      assert.ok(isJpeg(await storedBytes(row.storage_path)), `${row.side} is a JPEG`);
    }
    await waitQueueEmpty(app.page);
    assert.equal(app.uploads.paths.length, 2);
    await app.close();
  });

  test('offline, a retake replaces the queued pair; back online it goes once, with replaced_at', testLimit, async () => {
    const app = await openRun();
    await app.context.setOffline(true);
    await pressPhoto(app);
    await toast(app.page, 'Photo saved (both sides)');
    const first = await queued(app.page);
    await pressPhoto(app);
    await toast(app.page, 'Retake saved (both sides)');
    const items = await queued(app.page);
    assert.equal(items.length, 2);
    assert.deepEqual(items.map((i) => i.id).sort(), first.map((i) => i.id).sort(), 'the retake keeps the ids');
    assert.deepEqual(items.map((i) => [i.openKey, i.replacedAt === i.capturedAt]).sort(), [[`${app.sessionId}:wp-1:left`, true], [`${app.sessionId}:wp-1:right`, true]]);
    assert.equal(app.uploads.paths.length, 0);

    await app.context.setOffline(false);
    const rows = await waitRows(app, 2);
    await waitQueueEmpty(app.page);
    for (const row of rows) {
      const item = items.find((i) => i.id === row.id);
      assert.ok(item, 'the row has the queued id');
      assert.equal(Date.parse(row.replaced_at), Date.parse(item.capturedAt));
      assert.deepEqual(await storedBytes(row.storage_path), Buffer.from(item.bytes, 'base64'));
    }
    assert.equal(app.uploads.paths.length, 2, 'each side uploaded once');
    await app.close();
  });

  test('a retake while the first image is still uploading ends as the stored image', testLimit, async () => {
    const app = await openRun();
    let release;
    const hold = { started: null, released: new Promise((resolve) => (release = resolve)) };
    const uploadStarted = new Promise((resolve) => (hold.started = resolve));
    app.uploads.hold = hold;
    await pressPhoto(app);
    await within(uploadStarted, 'the first upload');
    await pressPhoto(app);
    await toast(app.page, 'Retake saved (both sides)');
    const retake = await queued(app.page);
    assert.equal(retake.length, 2);
    release();
    await waitQueueEmpty(app.page);
    for (const row of await waitRows(app, 2)) {
      const item = retake.find((i) => i.id === row.id);
      assert.ok(item, 'one row per proof id');
      assert.equal(Date.parse(row.replaced_at), Date.parse(item.capturedAt), `${row.side} row names the retake`);
      assert.deepEqual(await storedBytes(row.storage_path), Buffer.from(item.bytes, 'base64'), `${row.side} object is the retake`);
    }
    await app.close();
  });

  // The truck's assignment as last read online also holds offline: neither the first two
  // inputs in their order nor the USB provider stand in for it.
  const assignments = [
    { name: 'the two cameras swapped', row: (videos) => ({ cam_provider: 'usb', cam_left_device_id: videos[1], cam_right_device_id: videos[0] }), used: (videos) => [videos[1], videos[0]] },
    { name: 'the mock provider', row: () => ({ cam_provider: 'mock', cam_left_device_id: '', cam_right_device_id: '' }), used: () => ['mock-left', 'mock-right'] },
  ];
  for (const { name, row, used } of assignments) {
    test(`offline, the truck's cameras as last read: ${name}`, testLimit, async () => {
      const app = await openRun();
      const videos = await app.page.evaluate(async () =>
        (await navigator.mediaDevices.enumerateDevices()).filter((d) => d.kind === 'videoinput').map((d) => d.deviceId),
      );
      assert.equal(videos.length, 2);
      await must(client.from('map_trucks').update(row(videos)).eq('id', TRUCK), 'the truck\'s cameras');
      try {
        await pressPhoto(app);
        await toast(app.page, 'Photo saved (both sides)');
        await waitRows(app, 2);
        await waitQueueEmpty(app.page);
        await app.close();
        await app.context.setOffline(true);
        await pressPhoto(app);
        await toast(app.page, 'Photo saved (both sides)');
        const items = await queued(app.page);
        assert.deepEqual(['left', 'right'].map((side) => items.find((i) => i.side === side)?.deviceId), used(videos));
      } finally {
        // Reset before the page is back online: coming online redraws the camera
        // section from the truck's row, and the later tests start from an empty one.
        await must(client.from('map_trucks').update({ cam_provider: 'usb', cam_left_device_id: '', cam_right_device_id: '' }).eq('id', TRUCK), 'truck reset');
        await app.context.setOffline(false);
      }
      await waitRows(app, 2);
      await waitQueueEmpty(app.page);
      await app.close();
    });
  }

  // A device that has never taken a photo: the truck's cameras come with the route's
  // load, so its first capture offline already uses them. The row names the cameras by
  // their labels, which this new profile shares with every other.
  test('a new device opened online takes its first photo offline with the truck\'s cameras', testLimit, async () => {
    const truck = 'truck-proof-fresh';
    await must(
      client.from('map_trucks').insert({ id: truck, name: 'Truck 12', cam_provider: 'usb', cam_left_device_id: 'fake_device_1', cam_right_device_id: 'fake_device_0' }),
      'the swapped truck',
    );
    const { context, page } = await browser.newPage({ contextOptions: { permissions: ['camera'] } });
    try {
      await vendorFromCheckout(context);
      await signedIn(context, team.session, team.token);
      await page.goto(`${backend.url}/apps/quorvanel/webapp/?route=${ROUTE}&driver=${DRIVER}&truck=${truck}`, { waitUntil: 'domcontentloaded' });
      await page.waitForFunction(() => document.getElementById('driver-truck-info')?.textContent.includes('Truck 12'), null, WAIT);
      await context.setOffline(true);
      await pressPhoto({ context, page });
      await toast(page, 'Photo saved (both sides)');
      const items = await queued(page);
      const labels = await page.evaluate(async () =>
        Object.fromEntries((await navigator.mediaDevices.enumerateDevices()).filter((d) => d.kind === 'videoinput').map((d) => [d.deviceId, d.label])),
      );
      assert.deepEqual(['left', 'right'].map((side) => labels[items.find((i) => i.side === side)?.deviceId]), ['fake_device_1', 'fake_device_0']);
    } finally {
      await context.close();
    }
  });

  test('without a signed-in team a capture is refused and nothing is queued', testLimit, async () => {
    const app = await openRun();
    const stored = await app.page.evaluate(() => localStorage.getItem('quorvanel_team_session'));
    await app.page.evaluate(() => localStorage.removeItem('quorvanel_team_session'));
    try {
      await pressPhoto(app);
      await toast(app.page, 'Sign this device in to a team before taking proof photos');
      assert.equal(await app.page.locator('.driver-toast--err').count(), 1);
      assert.deepEqual(await queued(app.page), []);
    } finally {
      await app.page.evaluate((value) => localStorage.setItem('quorvanel_team_session', value), stored);
    }
    await app.close();
  });
});

const camPart = (page, name) => page.locator(`#offline-footer [data-cam="${name}"]`);
const camText = (page, name, text) =>
  page.waitForFunction(([n, t]) => document.querySelector(`#offline-footer [data-cam="${n}"]`)?.textContent === t, [name, text], WAIT);

async function openSheet(page) {
  await page.evaluate(() => {
    if (document.getElementById('offline-footer').hidden) document.getElementById('nav-config-toggle').click();
  });
  await page.waitForFunction(() => document.getElementById('offline-footer')?.hidden === false, null, WAIT);
}

describe('camera section and providers', { ...suiteLimit, skip }, () => {
  test('pick both fake cameras, health and live previews, previews stopped on hide, saved to the truck row', testLimit, async () => {
    const app = await openRun();
    const { page } = app;
    await openSheet(page);
    await page.waitForFunction(() => (document.querySelector('#cfg-cam-detected')?.textContent ?? '').split(', ').length === 2, null, WAIT);
    await camText(page, 'permission', 'Granted');
    await camText(page, 'left-health', 'Not mapped');
    assert.match(await camPart(page, 'left-health').getAttribute('class'), /gps-val-warn/);
    await camText(page, 'connection', 'L Not mapped · R Not mapped');
    const [left, right] = await page.evaluate(() =>
      [...document.querySelectorAll('#cfg-cam-left option')].slice(1).map((o) => o.value),
    );
    await camPart(page, 'left-select').selectOption(left);
    await camPart(page, 'right-select').selectOption(right);
    await camText(page, 'connection', 'Both sides present');
    await camText(page, 'left-health', 'Present');
    await camText(page, 'right-health', 'Present');
    await camText(page, 'left-caption', 'Left · live');
    await camText(page, 'right-caption', 'Right · live');
    await page.evaluate(() => {
      window.__previewStreams = [...document.querySelectorAll('#offline-footer video')].map((v) => v.srcObject);
    });
    assert.equal(await page.evaluate(() => window.__previewStreams.filter((s) => s?.getTracks()[0]?.readyState === 'live').length), 2);

    await page.locator('#offline-footer .config-done').click();
    await page.waitForFunction(() => window.__previewStreams.every((s) => s.getTracks().every((t) => t.readyState === 'ended')), null, WAIT);
    assert.equal(await page.evaluate(() => [...document.querySelectorAll('#offline-footer video')].filter((v) => v.srcObject).length), 0);

    await openSheet(page);
    await camText(page, 'connection', 'Both sides present');
    await camPart(page, 'save').click();
    await toast(page, 'Cam map saved to this truck');
    const [truck] = await must(client.from('map_trucks').select('cam_provider,cam_left_device_id,cam_right_device_id').eq('id', TRUCK), 'truck row');
    assert.deepEqual(truck, { cam_provider: 'usb', cam_left_device_id: left, cam_right_device_id: right });
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('quorvanel:truck-cam-config'))), { provider: 'usb', leftDeviceId: left, rightDeviceId: right });

    // Drawn again (a sync status refresh) while the previews run: they stop, and the
    // section comes back with the saved assignment.
    await camText(page, 'left-caption', 'Left · live');
    await page.evaluate(() => {
      window.__previewStreams = [...document.querySelectorAll('#offline-footer video')].map((v) => v.srcObject).filter(Boolean);
    });
    await page.evaluate(async () => (await import('./offline-status.js')).updateOfflineStatusPanel());
    await page.waitForFunction(() => window.__previewStreams.length > 0 && window.__previewStreams.every((s) => s.getTracks().every((t) => t.readyState === 'ended')), null, WAIT);
    await camText(page, 'connection', 'Both sides present');

    // The saved assignment is what the next capture uses.
    await pressPhoto(app);
    await toast(page, 'Photo saved (both sides)');
    const rows = await waitRows(app, 2);
    assert.deepEqual(rows.map((r) => r.side), ['left', 'right']);
    await app.close();
    await must(client.from('map_trucks').update({ cam_left_device_id: '', cam_right_device_id: '' }).eq('id', TRUCK), 'truck reset');
  });

  test('the mock provider: healthy sides, mock previews, and its 1 × 1 JPEG uploaded as the proof', testLimit, async () => {
    const app = await openRun();
    const { page } = app;
    await openSheet(page);
    await camText(page, 'permission', 'Granted');
    await camPart(page, 'provider').selectOption('mock');
    await camText(page, 'connection', 'Mock provider (no hardware)');
    await camText(page, 'left-health', 'Mock (healthy)');
    await camText(page, 'right-health', 'Mock (healthy)');
    await camText(page, 'detected', 'Mock left, Mock right');
    await camText(page, 'right-caption', 'Right · mock');
    const decoded = await page.evaluate(async () => {
      const img = document.querySelector('#offline-footer [data-cam="left-still"]');
      await img.decode();
      return [img.hidden, img.naturalWidth, img.naturalHeight];
    });
    assert.deepEqual(decoded, [false, 1, 1]);
    await camPart(page, 'save').click();
    await toast(page, 'Cam map saved to this truck');
    const [truck] = await must(client.from('map_trucks').select('cam_provider').eq('id', TRUCK), 'truck row');
    assert.equal(truck.cam_provider, 'mock');

    await pressPhoto(app);
    await toast(page, 'Photo saved (both sides)');
    const rows = await waitRows(app, 2);
    const mock = await page.evaluate(async () => (await import('../../../shared/cam-provider.js')).MOCK_JPEG_BYTES);
    for (const row of rows) assert.deepEqual(await storedBytes(row.storage_path), Buffer.from(mock, 'base64'));
    await app.close();
    await must(client.from('map_trucks').update({ cam_provider: 'usb' }).eq('id', TRUCK), 'truck reset');
  });

  test('the truck editor picker lists labels as text and answers the chosen camera or null', testLimit, async () => {
    const app = await openRun();
    const answers = await app.page.evaluate(async () => {
      const { pickCamDevice } = await import('../../../shared/cam-config-ui.js');
      const videos = [
        { deviceId: 'cam-a', label: '<img src=x onerror="window.__owned=1">' },
        { deviceId: 'cam-b', label: 'Arducam (USB\\VID_0C45&PID_6366\\7&1)' },
      ];
      const chosen = pickCamDevice({ videos, selectedId: 'cam-b', title: 'Left camera for this truck', side: 'left' });
      const entries = [...document.querySelectorAll('.qv-cam-picker-entry')];
      const seen = entries.map((e) => [e.querySelector('.qv-cam-picker-name').textContent, e.querySelector('small').textContent, e.classList.contains('is-current')]);
      const help = document.querySelector('.qv-cam-picker-help').textContent;
      entries[1].click();
      const first = await chosen;
      const cancelled = pickCamDevice({ videos, side: 'right' });
      document.querySelector('.qv-cam-picker-cancel').click();
      return { seen, help, first: first.deviceId, cancelled: await cancelled, images: document.querySelectorAll('.qv-cam-picker img').length, owned: window.__owned ?? 0 };
    });
    assert.deepEqual(answers.seen, [
      ['<img src=x onerror="window.__owned=1">', 'cam-a', false],
      ['Arducam (USB\\VID_0C45&PID_6366\\7&1)', 'USB\\VID_0C45&PID_6366\\7&1', true],
    ]);
    assert.equal(answers.help, 'Wired USB/UVC only. Pick the left Arducam (or other UVC) for this truck.');
    assert.deepEqual([answers.first, answers.cancelled, answers.images, answers.owned], ['cam-b', null, 0, 0]);
    await app.close();
  });
});
