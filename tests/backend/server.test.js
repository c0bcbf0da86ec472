// Storage (uploads, public objects, signed URLs, retention), the API key, CORS and
// the pages served with their settings.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { clientFor, startBackend } from './harness.js';
import { twoTeams } from './support.js';
import { fileLimit, hookLimit, suiteLimit, testLimit } from '../support/limits.js';

fileLimit(import.meta);

let backend, a, b, dist;
const JPEG = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 1, 2, 3, 4, 0xff, 0xd9]);

before(async () => {
  dist = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-dist-'));
  fs.mkdirSync(path.join(dist, 'shared'));
  fs.mkdirSync(path.join(dist, 'admin'));
  fs.writeFileSync(path.join(dist, 'index.html'), '<title>launcher</title>');
  fs.writeFileSync(path.join(dist, 'admin', 'index.html'), '<title>admin</title>');
  fs.writeFileSync(path.join(dist, 'shared', 'settings.js'), [
    '// settings',
    'export const BACKEND_URL = "http://example.invalid";',
    'export const BACKEND_KEY = "placeholder";',
    'export const TEAM_TOKEN_HEADER = "x-team-token";',
    'export const WEATHER_BASE_URL = "https://weather.invalid";',
    '',
  ].join('\n'));
  // A file beside the pages' folder, which no page address may reach.
  fs.writeFileSync(path.join(dist, '..', `${path.basename(dist)}-outside.txt`), 'outside');
  // Any one-line setting may be aimed elsewhere from the server's environment.
  process.env.QUORVANEL_SETTING_WEATHER_BASE_URL = 'http://127.0.0.1:9/"w\\';
  backend = await startBackend({ dist });
  delete process.env.QUORVANEL_SETTING_WEATHER_BASE_URL;
  ({ a, b } = await twoTeams(backend));
}, hookLimit);
after(async () => {
  await backend?.stop();
  fs.rmSync(dist, { recursive: true, force: true });
  fs.rmSync(`${dist}-outside.txt`, { force: true });
}, hookLimit);

function rawStatus(method, rawPath, body, headers = {}) {
  const { port } = new URL(backend.url);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: rawPath, headers }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end(body);
  });
}

function rawText(rawPath) {
  const { port } = new URL(backend.url);
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: rawPath }, (res) => {
      let text = '';
      res.on('data', (chunk) => (text += chunk));
      res.on('end', () => resolve(text));
    }).on('error', reject);
  });
}

const jpeg = (type = 'image/jpeg') => new Blob([JPEG], { type });

describe('proof photos (private bucket)', suiteLimit, () => {
  test('upload within the own team, signed URLs that read back and expire by token', testLimit, async () => {
    const bucket = a.client.storage.from('stop-proof-photos');
    const p = `${a.team.id}/2026-01-02/proof-1-left.jpg`;
    const up = await bucket.upload(p, jpeg(), { upsert: true, contentType: 'image/jpeg' });
    assert.equal(up.error, null);
    assert.deepEqual([up.data.path, up.data.fullPath], [p, `stop-proof-photos/${p}`]);
    assert.equal((await bucket.upload(p, jpeg(), { upsert: true })).error, null, 'an upsert replaces');
    assert.equal((await bucket.upload(p, jpeg(), { upsert: false })).error?.statusCode, '409');

    const signed = await bucket.createSignedUrls([p, `${a.team.id}/missing.jpg`, `${b.team.id}/x.jpg`], 3600);
    assert.equal(signed.error, null);
    assert.deepEqual(signed.data.map((s) => s.error === null), [true, false, false]);
    const res = await fetch(signed.data[0].signedUrl);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'image/jpeg');
    assert.deepEqual(Buffer.from(await res.arrayBuffer()), JPEG);

    const tampered = signed.data[0].signedUrl.replace('proof-1-left', 'proof-2-left');
    assert.notEqual((await fetch(tampered)).status, 200);
    const [shortLived] = (await bucket.createSignedUrls([p], 1)).data;
    await sleep(2100);
    assert.equal((await fetch(shortLived.signedUrl)).status, 400, 'an expired link no longer reads');
    const unsignedRead = await fetch(`${backend.url}/storage/v1/object/public/stop-proof-photos/${p}`);
    assert.notEqual(unsignedRead.status, 200, 'the proof bucket is not public');
  });

  test('paths of another team, unsigned devices and non-image types are refused', testLimit, async () => {
    const bucket = b.client.storage.from('stop-proof-photos');
    assert.equal((await bucket.upload(`${a.team.id}/2026-01-02/x-left.jpg`, jpeg(), { upsert: true })).error?.statusCode, '403');
    const other = await bucket.createSignedUrls([`${a.team.id}/2026-01-02/proof-1-left.jpg`], 60);
    assert.equal(other.data[0].signedUrl, null);
    const anon = (await clientFor(backend)).storage.from('stop-proof-photos');
    assert.equal((await anon.upload(`${a.team.id}/y.jpg`, jpeg(), { upsert: true })).error?.statusCode, '401');
    const html = await a.client.storage.from('stop-proof-photos').upload(`${a.team.id}/z.jpg`, jpeg('text/html'), { upsert: true });
    assert.equal(html.error?.statusCode, '415');
    // Sent raw: fetch would resolve the dot segments before they reach the server.
    for (const bad of ['/../', '/%2e%2e/', '/./', '//', '/.hidden/', `/${'a'.repeat(256)}/`]) {
      const status = await rawStatus('POST', `/storage/v1/object/stop-proof-photos/${a.team.id}${bad}k.jpg`, JPEG,
        { apikey: backend.key, 'x-team-token': a.token, 'content-type': 'image/jpeg' });
      assert.equal(status, 400, bad);
    }
  });

  test('retention removes images older than 30 days and keeps the rows', testLimit, async () => {
    const bucket = a.client.storage.from('stop-proof-photos');
    const oldPath = `${a.team.id}/2025-01-01/old-left.jpg`;
    const newPath = `${a.team.id}/2026-01-03/new-left.jpg`;
    for (const p of [oldPath, newPath]) await bucket.upload(p, jpeg(), { upsert: true });
    const day = 24 * 3600e3;
    await a.client.from('map_stop_proof_photos').upsert([
      { id: 'old', side: 'left', storage_path: oldPath, captured_at: new Date(Date.now() - 31 * day).toISOString(), admin_note: 'kept' },
      { id: 'new', side: 'left', storage_path: newPath, captured_at: new Date(Date.now() - 29 * day).toISOString() },
    ], { onConflict: 'id' });
    assert.match(await backend.run(['retention']), /^1 proof images expired/);
    const rows = (await a.client.from('map_stop_proof_photos').select('id, storage_path, image_expired_at, admin_note').order('id')).data;
    assert.equal(rows[0].storage_path, newPath);
    assert.deepEqual([rows[1].storage_path, rows[1].admin_note], [null, 'kept']);
    assert.ok(Date.parse(rows[1].image_expired_at));
    const signed = await bucket.createSignedUrls([oldPath, newPath], 60);
    assert.deepEqual(signed.data.map((s) => s.error === null), [false, true]);
  });
});

describe('waypoint photos (public bucket)', suiteLimit, () => {
  test('only for a waypoint of the own team; read by anyone at the public URL', testLimit, async () => {
    const wp = (await a.client.from('map_waypoints').insert({ label: 'curb' }).select().single()).data;
    const bucket = a.client.storage.from('waypoint-photos');
    const typeless = await bucket.upload(`${wp.id}.jpg`, new Blob([JPEG]), { upsert: true, cacheControl: '31536000' });
    assert.equal(typeless.error, null);
    const url = bucket.getPublicUrl(`${wp.id}.jpg`).data.publicUrl;
    const res = await fetch(`${url}?v=${Date.now()}`);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'image/jpeg', 'a typeless upload is taken as JPEG');
    assert.equal(res.headers.get('cache-control'), 'max-age=31536000');

    const foreign = await b.client.storage.from('waypoint-photos').upload(`${wp.id}.jpg`, jpeg(), { upsert: true });
    assert.equal(foreign.error?.statusCode, '403');
    assert.equal((await bucket.upload('no-such-waypoint.jpg', jpeg(), { upsert: true })).error?.statusCode, '403');
    assert.equal((await bucket.upload(`${wp.id}.gif`, jpeg(), { upsert: true })).error?.statusCode, '403');
  });
});

describe('the public API key', suiteLimit, () => {
  test('is required on REST, procedures and storage', testLimit, async () => {
    const requests = [
      [`${backend.url}/rest/v1/map_users`, {}],
      [`${backend.url}/rest/v1/rpc/map_team_login`, { method: 'POST', body: '{}' }],
      [`${backend.url}/storage/v1/object/sign/stop-proof-photos`, { method: 'POST', body: '{"expiresIn":60,"paths":[]}' }],
    ];
    const signature = backend.key.split('.')[2];
    const flip = (c) => (c === 'A' ? 'B' : 'A');
    const forged = [
      backend.key.slice(0, -signature.length) + flip(signature[0]) + signature.slice(1),
      backend.key.slice(0, -1) + flip(backend.key.at(-1)), // same bytes only if the tail were not checked
    ];
    for (const [url, init] of requests) {
      for (const headers of [{}, ...forged.map((apikey) => ({ apikey })), { apikey: 'not-a-jwt' }]) {
        const r = await fetch(url, { ...init, headers: { ...headers, 'content-type': 'application/json', 'x-team-token': a.token } });
        assert.equal(r.status, 401, `${url} ${JSON.stringify(headers)}`);
      }
    }
  });
});

describe('pages and CORS', suiteLimit, () => {
  test('settings.js carries this server and key; pages resolve with fallbacks and stay in their folder', testLimit, async () => {
    const settings = await (await fetch(`${backend.url}/shared/settings.js`)).text();
    assert.match(settings, new RegExp(`^export const BACKEND_URL = "${backend.url}";$`, 'm'));
    assert.match(settings, new RegExp(`^export const BACKEND_KEY = "${backend.key.replace(/\./g, '\\.')}";$`, 'm'));
    assert.match(settings, /^export const TEAM_TOKEN_HEADER = "x-team-token";$/m);
    assert.ok(settings.includes('export const WEATHER_BASE_URL = "http://127.0.0.1:9/\\"w\\\\";\n'), settings);

    assert.match(await (await fetch(`${backend.url}/admin/`)).text(), /admin/);
    assert.match(await (await fetch(`${backend.url}/admin`)).text(), /admin/);
    assert.match(await (await fetch(`${backend.url}/no/such/page`)).text(), /launcher/);
    assert.equal((await fetch(`${backend.url}/rest/v1/not-a-table`)).status, 404, 'protocol paths never fall back');
    const outside = `${path.basename(dist)}-outside.txt`;
    for (const escape of [`/../${outside}`, `/%2e%2e/${outside}`, `/shared/..%2f..%2f${outside}`]) {
      const text = await rawText(escape);
      assert.doesNotMatch(text, /^outside$/, escape);
    }
  });

  test('loopback origins get CORS with the pages headers; others do not', testLimit, async () => {
    const pre = await fetch(`${backend.url}/rest/v1/map_users`, {
      method: 'OPTIONS',
      headers: { origin: 'http://127.0.0.1:47613', 'access-control-request-method': 'GET', 'access-control-request-headers': 'x-team-token' },
    });
    assert.equal(pre.headers.get('access-control-allow-origin'), 'http://127.0.0.1:47613');
    for (const h of ['apikey', 'prefer', 'range', 'x-upsert', 'x-team-token'])
      assert.match(pre.headers.get('access-control-allow-headers'), new RegExp(`\\b${h}\\b`));
    const get = await fetch(`${backend.url}/rest/v1/map_users`, {
      headers: { origin: 'http://localhost:9000', apikey: backend.key, 'x-team-token': a.token },
    });
    assert.equal(get.headers.get('access-control-allow-origin'), 'http://localhost:9000');
    assert.match(get.headers.get('access-control-expose-headers'), /Content-Range/i);
    const evil = await fetch(`${backend.url}/rest/v1/map_users`, { headers: { origin: 'http://evil.example', apikey: backend.key } });
    assert.equal(evil.headers.get('access-control-allow-origin'), null);
  });
});

describe('a database restart', suiteLimit, () => {
  test('costs no request: every pooled connection finds its way back', testLimit, async () => {
    // Fill the pool so that every connection has a link to the old server.
    const warm = await Promise.all(Array.from({ length: 16 }, () => a.client.from('map_users').select('id')));
    assert.deepEqual([...new Set(warm.map((r) => r.status))], [200]);
    await backend.restartDatabase();
    const after = await Promise.all(Array.from({ length: 16 }, () => a.client.from('map_users').select('id')));
    assert.deepEqual([...new Set(after.map((r) => r.status))], [200]);
  });
});

describe('backend/dev.sh as root', suiteLimit, () => {
  test('names the setting when postgres cannot reach the state folder', { ...testLimit, skip: process.getuid() !== 0 && 'needs root' }, async () => {
    const closed = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-closed-'));
    fs.chmodSync(closed, 0o700);
    try {
      const run = new Promise((resolve) => {
        execFile('bash', [fileURLToPath(new URL('../../backend/dev.sh', import.meta.url)), 'start'],
          { env: { ...process.env, QV_BACKEND_DIR: path.join(closed, 'state') } }, (error, stdout, stderr) => resolve({ error, stderr }));
      });
      const { error, stderr } = await run;
      assert.ok(error, 'the start fails');
      assert.match(stderr, /postgres user cannot reach .*QV_BACKEND_DIR/);
    } finally {
      fs.rmSync(closed, { recursive: true, force: true });
    }
  });
});
