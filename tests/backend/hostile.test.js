// qv-backend under hostile input, against the real server: each case sends what an
// attacker would, expects the refusal (or the sound answer), and then checks that
// the server still answers a normal request at once.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { fileLimit, hookLimit, suiteLimit, testLimit } from '../support/limits.js';
import { startBackend } from './harness.js';
import { twoTeams } from './support.js';

fileLimit(import.meta);

// The server's whole-request deadline for this file: short, so the stall tests end
// soon, but long enough for the 16 MiB body to arrive and be refused on a busy machine.
const REQUEST_SECONDS = 4;
let backend, a, b, dist, port;
const BIG = Buffer.alloc(1 << 20, 'x');

before(async () => {
  dist = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-hostile-dist-'));
  fs.writeFileSync(path.join(dist, 'index.html'), '<title>launcher</title>');
  fs.writeFileSync(path.join(dist, 'vendor.js'), BIG);
  process.env.QV_REQUEST_SECONDS = String(REQUEST_SECONDS);
  backend = await startBackend({ dist });
  port = Number(new URL(backend.url).port);
  ({ a, b } = await twoTeams(backend));
}, hookLimit);

after(async () => {
  await backend?.stop();
  fs.rmSync(dist, { recursive: true, force: true });
}, hookLimit);

// Sends `chunks` (strings or buffers) on one connection and answers what came back:
// { status, headers, body, closed }. `status` is 0 when the server closed without
// answering. Each wait is bounded; the socket is always destroyed.
function raw(chunks, { waitMs = 10_000 } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    const parts = [];
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`no answer within ${waitMs} ms`));
    }, waitMs);
    const finish = () => {
      clearTimeout(timer);
      const all = Buffer.concat(parts);
      const split = all.indexOf('\r\n\r\n');
      const head = (split < 0 ? all : all.subarray(0, split)).toString('latin1');
      const [statusLine, ...lines] = head.split('\r\n');
      const headers = {};
      for (const line of lines) {
        const colon = line.indexOf(':');
        if (colon > 0) headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
      }
      const status = Number(/^HTTP\/1\.[01] (\d{3})/.exec(statusLine)?.[1] ?? 0);
      resolve({ status, headers, body: split < 0 ? '' : all.subarray(split + 4).toString('utf8') });
      socket.destroy();
    };
    socket.on('data', (d) => parts.push(d));
    socket.on('end', finish);
    socket.on('close', finish);
    socket.on('error', (e) => (e.code === 'ECONNRESET' ? finish() : reject(e)));
    socket.on('connect', () => {
      for (const c of chunks) socket.write(c);
    });
  });
}

const head = (lines) => `${lines.join('\r\n')}\r\n\r\n`;
const keyHeaders = () => [`Host: 127.0.0.1:${port}`, `apikey: ${backend.key}`, 'Connection: close'];

// A normal signed-in read, answered promptly.
async function answersAtOnce() {
  const started = Date.now();
  const res = await fetch(`${backend.url}/rest/v1/map_users?select=id`, {
    headers: { apikey: backend.key, 'x-team-token': a.token },
    signal: AbortSignal.timeout(5_000),
  });
  assert.equal(res.status, 200);
  assert.ok(Array.isArray(await res.json()));
  return Date.now() - started;
}

const nested = (n) => '['.repeat(n) + ']'.repeat(n);
const wideObject = (n) => `{${Array.from({ length: n }, (_, i) => `"m${i}":${i}`).join(',')}}`;

describe('requests refused before they run', suiteLimit, () => {
  // [name, request bytes, expected status, check of the answer]
  const cases = () => [
    ['a credential procedure by GET', head([`GET /rest/v1/rpc/map_team_login?p_login_name=ghost&p_password=x HTTP/1.1`, ...keyHeaders()]), 405,
      (r) => assert.equal(JSON.parse(r.body).code, 'PGRST117')],
    ['a credential procedure by HEAD', head([`HEAD /rest/v1/rpc/map_verify_user_password?p_user_id=u&p_password=x HTTP/1.1`, ...keyHeaders()]), 405],
    ['a procedure that writes by GET', head([`GET /rest/v1/rpc/map_close_stale_route_sessions?p_idle_hours=1 HTTP/1.1`, ...keyHeaders()]), 405],
    ['a body nested too deep', head([`POST /rest/v1/rpc/map_team_login HTTP/1.1`, ...keyHeaders(), 'Content-Type: application/json', `Content-Length: ${nested(300).length}`]) + nested(300), 400],
    ['160,000 empty objects', (() => {
      const body = `[${Array(160_000).fill('{}').join(',')}]`;
      return head([`POST /rest/v1/rpc/map_team_login HTTP/1.1`, ...keyHeaders(), 'Content-Type: application/json', `Content-Length: ${body.length}`]) + body;
    })(), 400, (r) => assert.match(JSON.parse(r.body).message, /JSON object/)],
    ['a 16 MiB body of empty objects', () => {
      const body = `[${Array(Math.floor((16 << 20) / 3) - 1).fill('{}').join(',')}]`;
      return head([`POST /rest/v1/rpc/map_team_login HTTP/1.1`, ...keyHeaders(), 'Content-Type: application/json', `Content-Length: ${body.length}`]) + body;
    }, 400, (r) => assert.match(JSON.parse(r.body).message, /more than 1000000 values/)],
    ['an object of 10,001 members', () => {
      const body = wideObject(10_001);
      return head([`POST /rest/v1/rpc/map_team_login HTTP/1.1`, ...keyHeaders(), 'Content-Type: application/json', `Content-Length: ${body.length}`]) + body;
    }, 400, (r) => {
      const error = JSON.parse(r.body);
      assert.deepEqual(Object.keys(error), ['code', 'message', 'details', 'hint']);
      assert.equal(error.code, 'PGRST102');
      assert.match(error.message, /object in the body has more than 10000 members/);
    }],
    ['an object of 10,000 members', () => {
      const body = wideObject(10_000);
      return head([`POST /rest/v1/rpc/map_team_login HTTP/1.1`, ...keyHeaders(), 'Content-Type: application/json', `Content-Length: ${body.length}`]) + body;
    }, 404, (r) => assert.equal(JSON.parse(r.body).code, 'PGRST202')],
    ['two different Content-Length', head([`POST /rest/v1/rpc/map_team_login HTTP/1.1`, ...keyHeaders(), 'Content-Type: application/json', 'Content-Length: 2', 'Content-Length: 40']) + '{}', 400],
    ['a body without a length', head([`POST /rest/v1/rpc/map_team_login HTTP/1.1`, ...keyHeaders(), 'Transfer-Encoding: chunked']) + '2\r\n{}\r\n0\r\n\r\n', 411],
    ['a chunked body on a read', head([`GET /index.html HTTP/1.1`, ...keyHeaders(), 'Transfer-Encoding: chunked']) + '2\r\n{}\r\n0\r\n\r\n', 411],
    ['a body over the limit', head([`POST /rest/v1/rpc/map_team_login HTTP/1.1`, ...keyHeaders(), `Content-Length: ${(16 << 20) + 1}`]), 413],
    ['64 KiB of header lines', head([`GET /index.html HTTP/1.1`, ...keyHeaders(), ...Array.from({ length: 2000 }, (_, i) => `X-Filler-${i}: ${'y'.repeat(30)}`)]), 431],
    ['one header line of 70 KB', head([`GET /index.html HTTP/1.1`, ...keyHeaders(), `X-Big: ${'z'.repeat(70_000)}`]), 431],
    ['50 byte ranges of a 1 MB file', head([`GET /vendor.js HTTP/1.1`, ...keyHeaders(), `Range: bytes=${Array(50).fill('0-').join(',')}`]), 416,
      (r) => { assert.equal(r.body.length, 0); assert.equal(r.headers['content-range'], `bytes */${BIG.length}`); }],
    ['a range past the end of a file', head([`GET /vendor.js HTTP/1.1`, ...keyHeaders(), `Range: bytes=${BIG.length}-`]), 416],
    ['one byte range of a file', head([`GET /vendor.js HTTP/1.1`, ...keyHeaders(), 'Range: bytes=10-15']), 206,
      (r) => { assert.equal(r.body, 'xxxxxx'); assert.equal(r.headers['content-range'], `bytes 10-15/${BIG.length}`); }],
    ['a byte range of a REST read', () => head([`GET /rest/v1/map_users?select=id HTTP/1.1`, ...keyHeaders(), `x-team-token: ${a.token}`, 'Range: bytes=0-5']), 200,
      (r) => assert.ok(Array.isArray(JSON.parse(r.body)), 'the whole JSON reply')],
    ['a byte range of a procedure', head([`POST /rest/v1/rpc/map_team_login HTTP/1.1`, ...keyHeaders(), 'Content-Type: application/json', 'Range: bytes=0-1', 'Content-Length: 2']) + '{}', 404,
      (r) => assert.equal(JSON.parse(r.body).code, 'PGRST202')],
  ];

  test('each hostile request gets its status and leaves the server answering', testLimit, async (t) => {
    for (const [name, request, status, check] of cases()) {
      await t.test(name, testLimit, async () => {
        const r = await raw([typeof request === 'function' ? request() : request]);
        assert.equal(r.status, status, `${name}: ${r.body.slice(0, 200)}`);
        check?.(r);
        assert.ok(await answersAtOnce() < 5_000);
      });
    }
  });

  test('a head without a valid key is refused before its body is read, and the connection closed', testLimit, async (t) => {
    // Each head states the largest body allowed and sends none of it: the answer can
    // only come from the head.
    const keys = [['no key', []], ['a wrong key', ['apikey: not-a-key']]];
    const targets = [
      'POST /rest/v1/rpc/map_team_login',
      'PATCH /rest/v1/map_users?id=eq.x',
      'POST /storage/v1/object/waypoint-photos/w1.jpg',
      'POST /storage/v1/object/sign/stop-proof-photos',
    ];
    for (const [keyName, key] of keys) {
      for (const target of targets) {
        await t.test(`${target}, ${keyName}`, testLimit, async () => {
          const r = await raw([head([`${target} HTTP/1.1`, `Host: 127.0.0.1:${port}`, ...key, 'Content-Type: application/json', `Content-Length: ${16 << 20}`])]);
          assert.equal(r.status, 401, r.body.slice(0, 200));
          assert.equal(JSON.parse(r.body).code, 'PGRST301');
          assert.equal(r.headers.connection, 'close');
        });
      }
    }
    assert.ok(await answersAtOnce() < 5_000);
  });

  test('a head to a route that reads no key is answered from it, its body unread, and the connection closed', testLimit, async (t) => {
    // Each head states a body of 8 MiB and sends none of it: the answer can only come
    // from the head. [request line, headers, status, check of the answer]
    const storageError = (error) => (r) => assert.equal(JSON.parse(r.body).error, error);
    const cases = [
      ['OPTIONS /rest/v1/map_users', ['Origin: http://127.0.0.1:1', 'Access-Control-Request-Method: POST'], 204,
        (r) => assert.match(r.headers['access-control-allow-methods'], /POST/)],
      ['GET /index.html', [], 200, (r) => assert.match(r.body, /launcher/)],
      ['POST /no/such/path', [], 404, (r) => assert.equal(r.body, 'Not found')],
      ['PUT /rest/v1/map_users', [`apikey: ${backend.key}`], 404, (r) => assert.equal(r.body, 'Not found')],
      ['POST /storage/v1/object/no-such-bucket/w1.jpg', [], 404, storageError('Bucket not found')],
      ['PUT /storage/v1/object/waypoint-photos/.hidden.jpg', [`apikey: ${backend.key}`], 400, storageError('InvalidKey')],
      ['POST /storage/v1/object/sign/no-such-bucket', [], 404, storageError('Bucket not found')],
      ['DELETE /storage/v1/object/no-such-bucket', [], 404, storageError('Bucket not found')],
    ];
    for (const [target, lines, status, check] of cases) {
      await t.test(`${target}${lines.length ? ', ' + lines[0].split(':')[0] : ''}`, testLimit, async () => {
        const r = await raw([head([`${target} HTTP/1.1`, `Host: 127.0.0.1:${port}`, ...lines, 'Content-Type: application/json', `Content-Length: ${8 << 20}`])]);
        assert.equal(r.status, status, r.body.slice(0, 200));
        check(r);
        assert.equal(r.headers.connection, 'close');
      });
    }
    assert.ok(await answersAtOnce() < 5_000);
  });

  test('a password guess by GET counts nothing and runs nothing; by POST it meets the backoff', testLimit, async () => {
    const get = await raw([head([`GET /rest/v1/rpc/map_team_login?p_login_name=alpha&p_password=wrong HTTP/1.1`, ...keyHeaders()])]);
    assert.equal(get.status, 405);
    assert.equal(await backend.sql("SELECT count(*) FROM map_signin_backoff WHERE subject = 'team:alpha'"), '0');
    const guess = () => fetch(`${backend.url}/rest/v1/rpc/map_team_login`, {
      method: 'POST',
      headers: { apikey: backend.key, 'content-type': 'application/json' },
      body: JSON.stringify({ p_login_name: 'alpha', p_password: 'wrong' }),
      signal: AbortSignal.timeout(5_000),
    });
    const statuses = [];
    for (let i = 0; i < 5; i++) statuses.push((await guess()).status);
    assert.deepEqual(statuses, [200, 200, 200, 200, 429]);
    // A procedure that only reads still answers GET.
    const read = await fetch(`${backend.url}/rest/v1/rpc/map_request_team_id`, {
      headers: { apikey: backend.key, 'x-team-token': a.token },
      signal: AbortSignal.timeout(5_000),
    });
    assert.equal(read.status, 200);
    assert.equal(await read.json(), a.team.id);
    await backend.sql("DELETE FROM map_signin_backoff WHERE subject = 'team:alpha'");
  });
});

describe('slow and idle clients', suiteLimit, () => {
  test('a body that stalls holds no transaction, and is cut off at the deadline', testLimit, async () => {
    const started = Date.now();
    const pending = raw([head([`POST /rest/v1/rpc/map_team_login HTTP/1.1`, ...keyHeaders(), 'Content-Type: application/json', 'Content-Length: 100']) + '{"p_login_name":'], { waitMs: 15_000 });
    // While the body is awaited, no connection of the server sits in a transaction.
    for (let i = 0; i < 5; i++) {
      assert.equal(await backend.sql("SELECT count(*) FROM pg_stat_activity WHERE usename = 'qv_authenticator' AND state LIKE 'idle in transaction%'"), '0');
    }
    const r = await pending;
    assert.equal(r.status, 0, 'closed without an answer');
    const took = Date.now() - started;
    assert.ok(took >= REQUEST_SECONDS * 1000 - 200 && took < REQUEST_SECONDS * 1000 + 5_000, `closed after ${took} ms`);
    assert.ok(await answersAtOnce() < 5_000);
  });

  test('headers trickled one line at a time are cut off at the deadline', testLimit, async () => {
    const socket = net.connect(port, '127.0.0.1');
    const started = Date.now();
    const closed = new Promise((resolve) => socket.on('close', resolve));
    socket.on('error', () => {});
    socket.write(`GET /index.html HTTP/1.1\r\nHost: x\r\n`);
    const drip = setInterval(() => socket.write(`X-Drip: ${Date.now()}\r\n`), 300);
    const limit = setTimeout(() => socket.destroy(), 20_000);
    await closed;
    clearInterval(drip);
    clearTimeout(limit);
    const took = Date.now() - started;
    assert.ok(took < REQUEST_SECONDS * 1000 + 5_000, `the server held the connection ${took} ms`);
  });

  test('64 slow connections leave a normal request answered within a second', testLimit, async () => {
    // Each slow client sends a header line now and then and never ends its request;
    // when the server cuts one off at the deadline, it comes straight back.
    let running = true;
    const sockets = new Set();
    const slowClient = () => new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => {
        s.write('GET /rest/v1/map_users HTTP/1.1\r\nHost: x\r\n');
        resolve();
      });
      sockets.add(s);
      s.on('error', () => {});
      s.on('close', () => {
        sockets.delete(s);
        resolve();
        if (running) slowClient();
      });
    });
    const drip = setInterval(() => sockets.forEach((s) => s.write('X-Slow: 1\r\n')), 500);
    try {
      await Promise.all(Array.from({ length: 64 }, slowClient));
      for (let i = 0; i < 5; i++) {
        assert.ok(sockets.size >= 60, `${sockets.size} slow clients connected`);
        const took = await answersAtOnce();
        assert.ok(took < 1_000, `a normal request took ${took} ms beside 64 slow clients`);
      }
    } finally {
      running = false;
      clearInterval(drip);
      sockets.forEach((s) => s.destroy());
    }
  });

  test('the listen backlog is longer than 5', testLimit, async () => {
    const { stdout } = await promisify(execFile)('ss', ['-ltnH', `sport = :${port}`]);
    const backlog = Number(stdout.trim().split(/\s+/)[2]);
    assert.ok(backlog > 5, `backlog ${backlog}`);
  });
});

describe('storage under hostile names and rows', suiteLimit, () => {
  const jpeg = () => new Blob([Buffer.from([0xff, 0xd8, 0xff, 0xd9])], { type: 'image/jpeg' });

  test('object names longer than the limit are an invalid key; at the limit they are stored', testLimit, async () => {
    const base = `${a.team.id}/`;
    const at = await a.client.storage.from('stop-proof-photos').upload(`${base}${'n'.repeat(227)}.jpg`, jpeg());
    assert.equal(at.error, null, at.error?.message);
    for (const length of [233, 240, 255, 300]) {
      const over = await a.client.storage.from('stop-proof-photos').upload(`${base}${'n'.repeat(length - 4)}.jpg`, jpeg());
      assert.equal(over.error?.statusCode, '400', `${length} bytes`);
      assert.match(over.error?.message ?? '', /^Invalid key/);
    }
    assert.ok(await answersAtOnce() < 5_000);
  });

  test("a proof row cannot name another team's object, and retention never deletes one", testLimit, async () => {
    const victim = `${b.team.id}/victim.jpg`;
    assert.equal((await b.client.storage.from('stop-proof-photos').upload(victim, jpeg())).error, null);
    const objectFile = path.join(backend.dir, 'storage', 'objects', 'stop-proof-photos', victim);
    assert.ok(fs.existsSync(objectFile));
    const old = new Date(Date.now() - 40 * 86_400_000).toISOString();
    for (const storage_path of [victim, `${a.team.id}/../${victim}`, 'victim.jpg']) {
      const { error } = await a.client.from('map_stop_proof_photos').insert({ storage_path, captured_at: old, side: 'left' });
      assert.equal(error?.code, '23514', storage_path);
    }
    // A row written before the check existed still names the foreign object.
    await backend.sql(`ALTER TABLE map_stop_proof_photos DROP CONSTRAINT map_stop_proof_photos_own_team_path;
      INSERT INTO map_stop_proof_photos (id, team_id, storage_path, captured_at) VALUES ('legacy', '${a.team.id}', '${victim}', '${old}');
      ALTER TABLE map_stop_proof_photos ADD CONSTRAINT map_stop_proof_photos_own_team_path
        CHECK (storage_path IS NULL OR (starts_with(storage_path, team_id || '/') AND storage_path !~ '(^|/)\\.\\.?(/|$)')) NOT VALID;`);
    await backend.run(['retention']);
    assert.ok(fs.existsSync(objectFile), "the other team's object is still there");
    assert.equal(await backend.sql("SELECT coalesce(storage_path, 'null') FROM map_stop_proof_photos WHERE id = 'legacy'"), 'null');
    assert.ok(await answersAtOnce() < 5_000);
  });

  test('the daily upkeep drops backoff rows of unknown names after a day, and only those', testLimit, async () => {
    await backend.sql(`INSERT INTO map_signin_backoff (subject, failures, last_failure_at) VALUES
      ('team:no-such-team', 3, now() - interval '25 hours'),
      ('team:no-such-team-yet', 3, now() - interval '1 hour'),
      ('team:alpha', 2, now() - interval '25 hours'),
      ('user:no-such-user', 1, now() - interval '3 days')`);
    assert.match(await backend.run(['retention']), /^2 backoff rows dropped$/m);
    assert.equal(await backend.sql('SELECT string_agg(subject, \',\' ORDER BY subject) FROM map_signin_backoff'), 'team:alpha,team:no-such-team-yet');
    await backend.sql('DELETE FROM map_signin_backoff');
  });
});
