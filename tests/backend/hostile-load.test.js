// qv-backend under load that costs the server more than it costs the client: wide JSON
// objects, connections that sit idle at the connection bound, and many large bodies at
// once. Each test ends by checking that a normal request is still answered.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';

import { fileLimit, hookLimit, suiteLimit, testLimit } from '../support/limits.js';
import { pollUntil } from '../support/wait.js';
import { startBackend } from './harness.js';

fileLimit(import.meta);

// A small connection bound, so that idle clients reach it quickly; a request deadline
// well past the request-line deadline (5 s, with half the bound in use), so that the
// two can be told apart, and
// long enough for many large bodies to arrive on a busy machine.
const MAX_CONNECTIONS = 48;
const REQUEST_SECONDS = 120;
let backend, port, pid;

before(async () => {
  process.env.QV_MAX_CONNECTIONS = String(MAX_CONNECTIONS);
  process.env.QV_REQUEST_SECONDS = String(REQUEST_SECONDS);
  backend = await startBackend();
  port = Number(new URL(backend.url).port);
  pid = Number(fs.readFileSync(`${backend.dir}/qv-backend.pid`, 'utf8'));
}, hookLimit);

after(() => backend?.stop(), hookLimit);

const rssBytes = () => Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;

async function answers() {
  const res = await fetch(`${backend.url}/rest/v1/rpc/map_request_team_id`, {
    headers: { apikey: backend.key },
    signal: AbortSignal.timeout(10_000),
  });
  assert.equal(res.status, 200);
  await res.arrayBuffer();
}

async function postArguments(body) {
  const res = await fetch(`${backend.url}/rest/v1/rpc/map_team_login`, {
    method: 'POST',
    headers: { apikey: backend.key, 'content-type': 'application/json' },
    body,
    signal: AbortSignal.timeout(280_000),
  });
  return { status: res.status, retryAfter: res.headers.get('retry-after'), body: await res.text() };
}

describe('wide JSON objects', suiteLimit, () => {
  test('a body of objects as wide as allowed parses about as fast as one of arrays of the same size', testLimit, async () => {
    // 40 objects of 10,000 members against 40 arrays of 10,000 numbers: the same bytes,
    // the same values, the same nesting. The server refuses both (they are not an
    // object) once parsed. Looking each member's name up among those before it made
    // the objects take over ten times as long.
    const member = (i) => `"k${String(i).padStart(6, '0')}":1`;
    const number = (i) => String(10_000_000_000 + i);
    const body = (item, open, close) =>
      `[${Array.from({ length: 40 }, () => `${open}${Array.from({ length: 10_000 }, (_, i) => item(i)).join(',')}${close}`).join(',')}]`;
    const wide = body(member, '{', '}');
    const narrow = body(number, '[', ']');
    assert.equal(wide.length, narrow.length);
    const time = async (text) => {
      const started = performance.now();
      const r = await postArguments(text);
      assert.equal(r.status, 400, r.body.slice(0, 200));
      assert.match(JSON.parse(r.body).message, /must be a JSON object/);
      return performance.now() - started;
    };
    // The quickest of three each, taken in turn, so that a busy moment weighs on both.
    const times = { wide: [], narrow: [] };
    for (let i = 0; i < 3; i++) {
      times.narrow.push(await time(narrow));
      times.wide.push(await time(wide));
    }
    const ratio = Math.min(...times.wide) / Math.min(...times.narrow);
    assert.ok(ratio < 4, `ratio ${ratio.toFixed(1)}: wide ${times.wide.map(Math.round)} ms, narrow ${times.narrow.map(Math.round)} ms`);
    await answers();
  });
});

describe('connections', suiteLimit, () => {
  // A connection that has had one request answered and now waits for its next one.
  const idleClient = () => new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    const client = { socket, answered: false, closed: false };
    socket.on('error', () => {});
    socket.on('close', () => {
      client.closed = true;
      resolve(client);
    });
    socket.on('data', (d) => {
      if (!client.answered && d.toString('latin1').startsWith('HTTP/1.1 200')) {
        client.answered = true;
        resolve(client);
      }
    });
    socket.on('connect', () => socket.write(`GET /rest/v1/rpc/map_request_team_id HTTP/1.1\r\nHost: x\r\napikey: ${backend.key}\r\n\r\n`));
    setTimeout(() => reject(new Error('an idle client got no answer within 20 s')), 20_000).unref();
  });

  test('at the connection bound, the longest idle connections make room for new clients', testLimit, async () => {
    const clients = [];
    try {
      for (let i = 0; i < MAX_CONNECTIONS + 8; i++) clients.push(await idleClient());
      assert.deepEqual(clients.filter((c) => !c.answered).length, 0, 'every client was answered');
      await answers();
      // The first ones to go idle were closed (the test's own client may have had an
      // older one), the latest are still open.
      await pollUntil(() => clients.slice(0, 4).every((c) => c.closed), 'the longest idle connections to be closed');
      const open = clients.findIndex((c) => !c.closed);
      assert.ok(clients.slice(open).every((c) => !c.closed), `closed: ${clients.map((c) => Number(c.closed)).join('')}`);
      assert.ok(open <= 12, `${open} closed`);
    } finally {
      clients.forEach((c) => c.socket.destroy());
    }
  });

  test('with half the connections in use, one without a whole request line is closed well before the request deadline', testLimit, async () => {
    const idle = [];
    for (let i = 0; i < MAX_CONNECTIONS / 2; i++) idle.push(await idleClient());
    const closedAfter = (first) => new Promise((resolve) => {
      const started = Date.now();
      const socket = net.connect(port, '127.0.0.1', () => first && socket.write(first));
      socket.on('error', () => {});
      socket.on('close', () => resolve(Date.now() - started));
      setTimeout(() => socket.destroy(), 30_000).unref();
    });
    const [silent, partial] = await Promise.all([closedAfter(''), closedAfter('GET /index.html HT')]);
    idle.forEach((c) => c.socket.destroy());
    for (const [name, ms] of [['silent', silent], ['partial line', partial]])
      assert.ok(ms < 20_000, `${name}: closed after ${ms} ms`);
    await answers();
  });
});

describe('memory', suiteLimit, () => {
  // 330 MB of bodies, each parsed: a busy machine takes minutes.
  test('after 20 bodies of 16 MiB at once, the server holds about what it held before', { timeout: 300_000 }, async () => {
    for (let i = 0; i < 5; i++) await answers();
    const before = rssBytes();
    const body = JSON.stringify(['x'.repeat((16 << 20) - 8)]);
    const replies = await Promise.all(Array.from({ length: 20 }, () => postArguments(body)));
    for (const r of replies) {
      // Bodies past the server's budget wait their turn; one that waits too long is
      // told when to come back.
      if (r.status === 503) assert.ok(Number(r.retryAfter) > 0, 'Retry-After');
      else assert.equal(r.status, 400, r.body.slice(0, 200));
    }
    assert.ok(replies.filter((r) => r.status === 400).length >= 16, replies.map((r) => r.status).join(','));
    await answers();
    const bound = before + (64 << 20);
    await pollUntil(() => rssBytes() < bound, () => `the server's memory to shrink back: ${rssBytes() >> 20} MiB, ${before >> 20} MiB before`, { ms: 10_000 });
  });
});
