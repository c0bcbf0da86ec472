// Storage deletes (the storage client's `remove`), confined to the caller's team like
// uploads; uploads checked by their bytes; objects served with nosniff.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { clientFor, startBackend } from './harness.js';
import { twoTeams } from './support.js';
import { fileLimit, hookLimit, suiteLimit, testLimit } from '../support/limits.js';
import { CURB_JPEG, CURB_PNG, CURB_WEBP } from '../../tools/outside-services/curb-imagery.js';

fileLimit(import.meta);

let backend, a, b;

before(async () => {
  backend = await startBackend();
  ({ a, b } = await twoTeams(backend));
}, hookLimit);
after(async () => {
  await backend?.stop();
}, hookLimit);

const blob = (bytes, type = '') => new Blob([bytes], { type });
const publicUrl = (path) => `${backend.url}/storage/v1/object/public/waypoint-photos/${path}`;
const waypoint = async (team, label) => (await team.client.from('map_waypoints').insert({ label }).select().single()).data.id;

describe('storage delete', suiteLimit, () => {
  test('removes the own team\'s objects only and answers what it removed', testLimit, async () => {
    const mine = await waypoint(a, 'mine');
    const theirs = await waypoint(b, 'theirs');
    const photos = a.client.storage.from('waypoint-photos');
    for (const [path, bytes] of [[`${mine}.jpg`, CURB_JPEG], [`${mine}.png`, CURB_PNG]]) {
      assert.equal((await photos.upload(path, blob(bytes), { upsert: true })).error, null, path);
    }
    assert.equal((await b.client.storage.from('waypoint-photos').upload(`${theirs}.jpg`, blob(CURB_JPEG), { upsert: true })).error, null);
    const proofPath = `${b.team.id}/2026-01-02/p-left.jpg`;
    assert.equal((await b.client.storage.from('stop-proof-photos').upload(proofPath, blob(CURB_JPEG), { upsert: true })).error, null);

    // Another team's object, a missing one and hostile paths are left out, not refused.
    const foreign = await photos.remove([`${theirs}.jpg`, `${mine}.webp`, '../x.jpg', `${mine}/../${theirs}.jpg`]);
    assert.equal(foreign.error, null);
    assert.deepEqual(foreign.data, []);
    assert.equal((await fetch(publicUrl(`${theirs}.jpg`))).status, 200, 'the other team\'s photo stays');
    const proofs = await a.client.storage.from('stop-proof-photos').remove([proofPath]);
    assert.deepEqual(proofs.data, []);
    assert.equal((await b.client.storage.from('stop-proof-photos').createSignedUrl(proofPath, 60)).error, null, 'their proof stays');

    const anon = await (await clientFor(backend)).storage.from('waypoint-photos').remove([`${mine}.jpg`]);
    assert.equal(anon.error?.statusCode ?? String(anon.error?.status), '401');

    const removed = await photos.remove([`${mine}.jpg`, `${mine}.png`, `${mine}.webp`]);
    assert.equal(removed.error, null);
    assert.deepEqual(removed.data.map((o) => o.name).sort(), [`${mine}.jpg`, `${mine}.png`]);
    for (const ext of ['jpg', 'png']) assert.equal((await fetch(publicUrl(`${mine}.${ext}`))).status, 404, ext);
    assert.equal((await b.client.storage.from('stop-proof-photos').remove([proofPath])).data.length, 1, 'a team removes its own proofs');
  });
});

describe('uploads checked by their bytes', suiteLimit, () => {
  test('images stored with the type their bytes announce, anything else refused; nosniff', testLimit, async () => {
    const id = await waypoint(a, 'typed');
    const photos = a.client.storage.from('waypoint-photos');
    const cases = [
      [`${id}.jpg`, blob(CURB_JPEG), null, 'image/jpeg'],
      [`${id}.png`, blob(CURB_PNG, 'image/jpeg'), null, 'image/png'],
      [`${id}.webp`, blob(CURB_WEBP, 'image/webp'), null, 'image/webp'],
      [`${id}.jpg`, blob('<script>alert(1)</script>'), '415'],
      [`${id}.jpg`, blob('<svg xmlns="http://www.w3.org/2000/svg"/>', 'image/jpeg'), '415'],
      [`${id}.png`, blob(CURB_JPEG, 'image/jpeg'), '415'],
      [`${id}.jpg`, blob(CURB_JPEG, 'text/html'), '415'],
    ];
    for (const [path, body, refused, served] of cases) {
      const { error } = await photos.upload(path, body, { upsert: true });
      assert.equal(error?.statusCode ?? null, refused, `${path} ${body.type}`);
      if (refused) continue;
      const res = await fetch(`${publicUrl(path)}?v=1`);
      assert.equal(res.headers.get('content-type'), served, path);
      assert.equal(res.headers.get('x-content-type-options'), 'nosniff', path);
    }
    const stillJpeg = await fetch(publicUrl(`${id}.jpg`));
    assert.deepEqual(Buffer.from(await stillJpeg.arrayBuffer()), CURB_JPEG, 'a refused upload leaves the object as it was');
    const proof = await a.client.storage.from('stop-proof-photos').upload(`${a.team.id}/x/bad.jpg`, blob('GIF89a'), { upsert: true });
    assert.equal(proof.error?.statusCode, '415', 'the private bucket checks the bytes too');
  });

  test('an upload without the key or the team\'s token is refused before its bytes are judged', testLimit, async () => {
    const id = await waypoint(a, 'keyless');
    const upload = (path, headers, body = '<script>alert(1)</script>') =>
      fetch(`${backend.url}/storage/v1/object/${path}`, { method: 'POST', body, headers: { 'x-upsert': 'true', ...headers }, signal: AbortSignal.timeout(20_000) })
        .then(async (res) => (await res.arrayBuffer(), res.status));
    const keyOnly = { apikey: backend.key };
    const signedIn = { apikey: backend.key, 'x-team-token': a.token };
    const cases = [
      ['no key, a page as a page', {}, 'text/html', 401],
      ['no key, a page as a JPEG', {}, 'image/jpeg', 401],
      ['no key, text as text', {}, 'text/plain', 401],
      ['the key without a token, a page as a page', keyOnly, 'text/html', 401],
      ['the key without a token, a page as a JPEG', keyOnly, 'image/jpeg', 401],
      ['a revoked token, a page as a JPEG', { ...keyOnly, 'x-team-token': 'not-a-token' }, 'image/jpeg', 401],
      ['signed in, a page as a JPEG', signedIn, 'image/jpeg', 415],
    ];
    for (const path of [`waypoint-photos/${id}.jpg`, `stop-proof-photos/${a.team.id}/keyless.jpg`]) {
      for (const [name, headers, type, status] of cases) {
        assert.equal(await upload(path, { ...headers, 'content-type': type }), status, `${path}: ${name}`);
      }
    }
  });

  test('a sign or a remove without the key or the team\'s token is refused as an upload is, before its JSON is read', testLimit, async () => {
    const id = await waypoint(a, 'unsigned');
    const send = (method, path, headers, body) =>
      fetch(`${backend.url}/storage/v1/object/${path}`, { method, body, headers, signal: AbortSignal.timeout(20_000) })
        .then(async (res) => [res.status, await res.json()]);
    const keyOnly = { apikey: backend.key };
    const credentials = [
      ['no key', {}, 401],
      ['the key without a token', keyOnly, 401],
      ['a revoked token', { ...keyOnly, 'x-team-token': 'not-a-token' }, 401],
      ['signed in', { ...keyOnly, 'x-team-token': a.token }, 400],
    ];
    const bodies = [
      ['cut short', '{"expiresIn": 60, "paths": ["a.jpg", '],
      ['nested past the limit', `${'['.repeat(300)}${']'.repeat(300)}`],
      ['of 2 MB with more values than the limit', `{"expiresIn": 60, "paths": [${'0,'.repeat(1_000_000)}0]}`],
    ];
    const routes = [
      ['sign a list', 'POST', 'sign/stop-proof-photos'],
      ['sign one', 'POST', `sign/waypoint-photos/${id}.jpg`],
      ['remove', 'DELETE', 'waypoint-photos'],
    ];
    for (const [who, headers, status] of credentials) {
      const upload = await send('POST', `waypoint-photos/${id}.jpg`, { ...headers, 'content-type': 'image/jpeg', 'x-upsert': 'true' }, 'GIF89a');
      for (const [route, method, path] of routes) {
        for (const [what, body] of bodies) {
          const name = `${who}, ${route}, a body ${what}`;
          const answer = await send(method, path, { ...headers, 'content-type': 'application/json' }, body);
          assert.equal(answer[0], status, name);
          if (status === 401) assert.deepEqual(answer, upload, `${name}: the upload's answer`);
        }
      }
    }
  });
});
