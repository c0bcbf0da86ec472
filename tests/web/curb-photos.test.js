// Curb photos: Street View addresses, coverage answers, the Mapillary search and its
// mapping, image types by their first bytes, the fetch-and-store and upload paths over
// a storage stand-in, and the console's source line, bulk selection and zoom.
import { beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, suiteLimit, testLimit } from '../support/limits.js';
import {
  GOOGLE_MAPS_KEY_STORAGE,
  buildStreetViewUrl,
  checkStreetViewCoverage,
  getGoogleMapsKey,
  setGoogleMapsKey,
} from '../../desktop-dist/shared/google-streetview.js';
import {
  emptyPhotoMeta,
  fetchAndStoreWaypointPhoto,
  findMapillaryImageNear,
  getMapillaryToken,
  imageTypeOfBytes,
  mapillaryImageOfAnswer,
  removeWaypointPhotoObjects,
  setMapillaryToken,
  uploadManualWaypointPhoto,
} from '../../desktop-dist/shared/waypoint-photos.js';
import { bulkFetchStops, photoSourceLine, zoomAbout } from '../../desktop-dist/admin/curb-photo-rules.js';
import { CURB_JPEG, CURB_PNG, CURB_WEBP } from '../../tools/outside-services/curb-imagery.js';

fileLimit(import.meta);

const KEY = 'AIzaSyTESTKEY0123456789abcdefghijklmno';
const TOKEN = 'MLY|4242|secret-token';
const BASE = 'https://sv.test';

const store = new Map();
globalThis.localStorage = {
  getItem: (k) => (store.has(k) ? store.get(k) : null),
  setItem: (k, v) => store.set(k, String(v)),
  removeItem: (k) => store.delete(k),
};
beforeEach(() => store.clear());

// A fetch stand-in: answers from `reply(url, init)`, keeps every call.
function fakeFetch(reply) {
  const calls = [];
  const fn = async (url, init = {}) => {
    calls.push({ url: String(url), init });
    const answer = await reply(String(url), init);
    if (answer instanceof Error) throw answer;
    return answer;
  };
  fn.calls = calls;
  return fn;
}
const json = (body, status = 200) => new Response(JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } });
const silent = { warn: () => {} };

describe('Street View addresses', suiteLimit, () => {
  test('query keys in order, aimed or by panorama, empty without key or position', testLimit, () => {
    const cases = [
      [{ key: KEY, baseUrl: BASE, aimAtLocation: true }, 40.1, -75.2,
        `${BASE}/maps/api/streetview?size=640x400&location=40.1%2C-75.2&source=outdoor&fov=80&pitch=0&return_error_code=true&key=${KEY}`],
      [{ key: KEY, baseUrl: BASE, panoId: 'P1', heading: 90 }, NaN, NaN,
        `${BASE}/maps/api/streetview?size=640x400&pano=P1&fov=80&pitch=0&heading=90&return_error_code=true&key=${KEY}`],
      [{ key: KEY, baseUrl: BASE, panoId: 'P1', aimAtLocation: true, size: '320x200' }, 1, 2,
        `${BASE}/maps/api/streetview?size=320x200&location=1%2C2&source=outdoor&fov=80&pitch=0&return_error_code=true&key=${KEY}`],
      [{ key: KEY, baseUrl: BASE, aimAtLocation: true }, NaN, 2, ''],
      [{ key: '', baseUrl: BASE }, 1, 2, ''],
    ];
    for (const [options, lat, lon, want] of cases) assert.equal(buildStreetViewUrl(lat, lon, options), want, JSON.stringify(options));
  });

  test('the device key over the default, trimmed; cleared by an empty text', testLimit, () => {
    assert.equal(getGoogleMapsKey(), '');
    assert.equal(buildStreetViewUrl(1, 2, { aimAtLocation: true }), '', 'no key: no live address');
    setGoogleMapsKey(`  ${KEY} `);
    assert.equal(store.get(GOOGLE_MAPS_KEY_STORAGE), KEY);
    assert.match(buildStreetViewUrl(1, 2, { aimAtLocation: true, baseUrl: BASE }), new RegExp(`key=${KEY}$`));
    setGoogleMapsKey('   ');
    assert.equal(getGoogleMapsKey(), '');
  });
});

describe('coverage answers', suiteLimit, () => {
  test('decided answers, undecided ones null, never the key in a log line', testLimit, async () => {
    const cases = [
      [json({ status: 'OK', pano_id: 'abc', date: '2021-06' }), { status: 'available', panoId: 'abc', date: '2021-06' }],
      [json({ status: 'OK' }), { status: 'available', panoId: '', date: '' }],
      [json({ status: 'ZERO_RESULTS' }), { status: 'none', panoId: '', date: '' }],
      [json({ status: 'NOT_FOUND' }), { status: 'none', panoId: '', date: '' }],
      [json({ status: 'OVER_QUERY_LIMIT' }), null],
      [json({ status: 'REQUEST_DENIED', error_message: 'bad key' }), null],
      [json({ status: 'INVALID_REQUEST' }), null],
      [json({ status: 'OK' }, 500), null],
      [new Response('<html>', { status: 200 }), null],
      [new TypeError(`fetch failed for ${BASE}/maps?key=${KEY}`), null],
    ];
    for (const [answer, want] of cases) {
      const lines = [];
      const fetchImpl = fakeFetch(() => answer.clone?.() ?? answer);
      const got = await checkStreetViewCoverage(40, -75, { key: KEY, fetchImpl, baseUrl: BASE, log: { warn: (...a) => lines.push(a.join(' ')) } });
      assert.deepEqual(got, want, JSON.stringify(want));
      const [call] = fetchImpl.calls;
      assert.equal(call.url, `${BASE}/maps/api/streetview/metadata?location=40%2C-75&source=outdoor&key=${KEY}`);
      for (const line of lines) assert.ok(!line.includes(KEY), line);
    }
  });

  test('no key or no position: null without a request', testLimit, async () => {
    const fetchImpl = fakeFetch(() => json({ status: 'OK' }));
    assert.equal(await checkStreetViewCoverage(40, -75, { fetchImpl, log: silent }), null);
    assert.equal(await checkStreetViewCoverage(NaN, -75, { key: KEY, fetchImpl, log: silent }), null);
    assert.equal(fetchImpl.calls.length, 0);
  });
});

describe('Mapillary search', suiteLimit, () => {
  test('mapping of the first entry', testLimit, () => {
    const cases = [
      [{ data: [{ id: 77, thumb_1024_url: 'https://t/1.jpg', captured_at: Date.UTC(2022, 2, 5), creator: { username: 'ann' } }] },
        { ref: '77', thumbUrl: 'https://t/1.jpg', capturedAt: '2022-03-05T00:00:00.000Z', attribution: '© @ann via Mapillary (CC BY-SA)' }],
      [{ data: [{ id: 'x', thumb_1024_url: 'u' }] }, { ref: 'x', thumbUrl: 'u', capturedAt: null, attribution: '© Mapillary contributor via Mapillary (CC BY-SA)' }],
      [{ data: [{ id: 'x' }] }, null],
      [{ data: [] }, null],
      [{}, null],
    ];
    for (const [body, want] of cases) assert.deepEqual(mapillaryImageOfAnswer(body), want);
  });

  test('the token goes in the header only; failures name the status', testLimit, async () => {
    const fetchImpl = fakeFetch(() => json({ data: [] }));
    assert.equal(await findMapillaryImageNear(40.5, -75.5, TOKEN, { fetchImpl, baseUrl: 'https://m.test' }), null);
    const [{ url, init }] = fetchImpl.calls;
    assert.equal(url, 'https://m.test/images?fields=id%2Cthumb_1024_url%2Ccaptured_at%2Ccompass_angle%2Ccreator&lat=40.5&lng=-75.5&radius=50&limit=1');
    assert.equal(init.headers.Authorization, `OAuth ${TOKEN}`);
    await assert.rejects(findMapillaryImageNear(1, 2, TOKEN, { fetchImpl: fakeFetch(() => json({}, 403)) }), { message: 'Mapillary search failed (HTTP 403)' });
    await assert.rejects(findMapillaryImageNear(1, 2, '', { fetchImpl }), { message: 'Mapillary token missing' });
    assert.equal(await findMapillaryImageNear(NaN, 2, '', { fetchImpl }), null);
    const offline = fakeFetch(() => new TypeError(`failed https://m.test/?access_token=${TOKEN}`));
    await assert.rejects(findMapillaryImageNear(1, 2, TOKEN, { fetchImpl: offline }), (e) => !e.message.includes(TOKEN));
  });

  test('the stored token, trimmed', testLimit, () => {
    assert.equal(getMapillaryToken(), '');
    setMapillaryToken(`  ${TOKEN}\n`);
    assert.equal(getMapillaryToken(), TOKEN);
  });
});

describe('type by bytes', suiteLimit, () => {
  test('JPEG, PNG and WebP by magic; anything else refused', testLimit, () => {
    const cases = [
      [CURB_JPEG, { type: 'image/jpeg', ext: 'jpg' }],
      [CURB_PNG, { type: 'image/png', ext: 'png' }],
      [CURB_WEBP, { type: 'image/webp', ext: 'webp' }],
      [Buffer.from('<svg xmlns="http://www.w3.org/2000/svg"/>'), null],
      [Buffer.from('RIFF\0\0\0\0WAVE'), null],
      [Buffer.from([0xff, 0xd8]), null],
      [Buffer.alloc(0), null],
    ];
    for (const [bytes, want] of cases) assert.deepEqual(imageTypeOfBytes(new Uint8Array(bytes)), want);
  });
});

// The storage part of the backend client, recording uploads and deletes.
function fakeClient({ uploadError = null } = {}) {
  const log = { uploads: [], removed: [] };
  const client = {
    storage: {
      from: (bucket) => ({
        upload: async (path, body, options) => {
          log.uploads.push({ bucket, path, type: body.type, options });
          return { data: uploadError ? null : { path }, error: uploadError };
        },
        getPublicUrl: (path) => ({ data: { publicUrl: `https://b.test/storage/v1/object/public/${bucket}/${path}` } }),
        remove: async (paths) => {
          log.removed.push(...paths);
          return { data: [], error: null };
        },
      }),
    },
  };
  return { client, log };
}
const at = new Date('2025-04-09T10:00:00Z');

describe('storing photos', suiteLimit, () => {
  test('upload: extension and type from the bytes, whatever the file claims', testLimit, async () => {
    const cases = [
      [new Blob([CURB_PNG], { type: 'image/jpeg' }), 'w1.png', 'image/png'],
      [new Blob([CURB_WEBP]), 'w1.webp', 'image/webp'],
      [new Blob([CURB_JPEG], { type: 'image/png' }), 'w1.jpg', 'image/jpeg'],
    ];
    for (const [file, path, type] of cases) {
      const { client, log } = fakeClient();
      const meta = await uploadManualWaypointPhoto(client, { waypointId: 'w1', file, now: () => at });
      assert.deepEqual(log.uploads, [{ bucket: 'waypoint-photos', path, type, options: { upsert: true, contentType: type, cacheControl: '31536000' } }]);
      assert.deepEqual(meta, {
        photo_url: `https://b.test/storage/v1/object/public/waypoint-photos/${path}?v=${at.getTime()}`,
        photo_provider: 'manual', photo_ref: '', photo_attribution: 'Uploaded photo',
        photo_captured_at: at.toISOString(), photo_status: 'manual', photo_updated_at: at.toISOString(), storedPath: path,
      });
    }
  });

  test('refused before any request: no file, bytes that are no image', testLimit, async () => {
    const { client, log } = fakeClient();
    await assert.rejects(uploadManualWaypointPhoto(client, { waypointId: 'w1', file: null }), { message: 'No file provided' });
    await assert.rejects(uploadManualWaypointPhoto(client, { waypointId: 'w1', file: new Blob(['<html>'], { type: 'image/jpeg' }) }), /not a JPEG, PNG or WebP/);
    assert.equal(log.uploads.length, 0);
    const { client: failing } = fakeClient({ uploadError: { message: 'new row violates row-level security policy' } });
    await assert.rejects(uploadManualWaypointPhoto(failing, { waypointId: 'w1', file: new Blob([CURB_JPEG]) }), /row-level security/);
  });

  test('fetch and store: search, download, store; none; failed and refused downloads', testLimit, async () => {
    const found = { data: [{ id: 9, thumb_1024_url: 'https://cdn.test/9.jpg', captured_at: Date.UTC(2023, 0, 2), creator: { username: 'bo' } }] };
    const serve = (thumb) => fakeFetch((url) => (url.startsWith('https://m.test/images') ? json(found) : thumb));
    const ok = fakeClient();
    const fetchImpl = serve(new Response(CURB_JPEG, { status: 200 }));
    const meta = await fetchAndStoreWaypointPhoto(ok.client, { waypointId: 'w2', lat: 1, lon: 2, token: TOKEN, fetchImpl, baseUrl: 'https://m.test', now: () => at });
    assert.deepEqual(meta, {
      photo_url: `https://b.test/storage/v1/object/public/waypoint-photos/w2.jpg?v=${at.getTime()}`,
      photo_provider: 'mapillary', photo_ref: '9', photo_attribution: '© @bo via Mapillary (CC BY-SA)',
      photo_captured_at: '2023-01-02T00:00:00.000Z', photo_status: 'found', photo_updated_at: at.toISOString(), storedPath: 'w2.jpg',
    });
    assert.equal(fetchImpl.calls[1].url, 'https://cdn.test/9.jpg');
    assert.equal(fetchImpl.calls[1].init.headers, undefined, 'the download carries no token');

    const none = await fetchAndStoreWaypointPhoto(fakeClient().client, {
      waypointId: 'w2', lat: 1, lon: 2, token: TOKEN, baseUrl: 'https://m.test', now: () => at, fetchImpl: fakeFetch(() => json({ data: [] })),
    });
    assert.deepEqual(none, emptyPhotoMeta('none', at));

    for (const [thumb, message] of [[new Response('gone', { status: 410 }), 'Image download failed (HTTP 410)'], [new Response('<svg/>'), /not a JPEG, PNG or WebP/]]) {
      const refused = fakeClient();
      await assert.rejects(fetchAndStoreWaypointPhoto(refused.client, { waypointId: 'w2', lat: 1, lon: 2, token: TOKEN, fetchImpl: serve(thumb), baseUrl: 'https://m.test' }), typeof message === 'string' ? { message } : message);
      assert.equal(refused.log.uploads.length, 0);
    }
    await assert.rejects(fetchAndStoreWaypointPhoto(ok.client, { waypointId: 'w2', lat: 1, lon: 2, fetchImpl }), { message: 'Mapillary token missing' });
  });

  test('removing: every extension, or all but the one kept', testLimit, async () => {
    const { client, log } = fakeClient();
    await removeWaypointPhotoObjects(client, 'w3');
    await removeWaypointPhotoObjects(client, 'w4', { keep: 'w4.png' });
    assert.deepEqual(log.removed, ['w3.jpg', 'w3.png', 'w3.webp', 'w4.jpg', 'w4.webp']);
  });
});

describe('console rules', suiteLimit, () => {
  const photo = { photo_url: 'https://b/w.jpg?v=1', photo_status: 'found', photo_provider: 'mapillary', photo_captured_at: '2023-07-14T00:00:00Z', photo_attribution: '© @a via Mapillary (CC BY-SA)' };
  test('source line', testLimit, () => {
    const cases = [
      [{ ...photo, street_view_status: 'available' }, { live: false, hasKey: false }, 'Mapillary · Street View available · Jul 2023 — © @a via Mapillary (CC BY-SA)'],
      [{ ...photo, street_view_status: 'available' }, { live: true, hasKey: true }, 'Google Street View (live)'],
      [{ ...photo, photo_provider: 'manual', photo_attribution: 'Uploaded photo', street_view_status: 'none' }, { live: false, hasKey: true }, 'Uploaded photo · No Street View here · Jul 2023 — Uploaded photo'],
      [{ photo_url: '', photo_status: 'pending', street_view_status: 'unknown' }, { live: false, hasKey: true }, ''],
      [{ ...photo, photo_status: 'pending', street_view_status: 'available' }, { live: false, hasKey: false }, 'Street View available'],
    ];
    for (const [wp, options, want] of cases) assert.equal(photoSourceLine(wp, options), want);
  });

  test('bulk fetch skips unplaced stops and those with a photo and a decided coverage', testLimit, () => {
    const waypoints = [
      { id: 'a', lat: 1, lon: 1, ...photo, street_view_status: 'available' },
      { id: 'b', lat: 1, lon: 1, ...photo, street_view_status: 'unknown' },
      { id: 'c', lat: 1, lon: 1, photo_status: 'pending', street_view_status: 'none' },
      { id: 'd', lat: null, lon: null, photo_status: 'pending' },
      { id: 'e', lat: 2, lon: 2, ...photo, street_view_status: 'none' },
    ];
    assert.deepEqual(bulkFetchStops(['e', 'd', 'c', 'b', 'a', 'gone'], waypoints).map((w) => w.id), ['c', 'b']);
  });

  test('zoom keeps the point under the pointer, clamps to 1..5 and recentres at 1', testLimit, () => {
    assert.deepEqual(zoomAbout({ scale: 1, x: 0, y: 0 }, 2, 100, 50), { scale: 2, x: -100, y: -50 });
    assert.deepEqual(zoomAbout({ scale: 2, x: -100, y: -50 }, 4, 100, 50), { scale: 4, x: -300, y: -150 });
    assert.deepEqual(zoomAbout({ scale: 4, x: 10, y: 10 }, 9, 0, 0), { scale: 5, x: 12.5, y: 12.5 });
    assert.deepEqual(zoomAbout({ scale: 1.1, x: 30, y: -20 }, 0.9, 5, 5), { scale: 1, x: 0, y: 0 });
  });
});
