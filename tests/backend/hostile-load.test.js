// qv-backend under load that costs the server more than it costs the client: wide JSON
// objects, connections that sit idle at the connection bound, and many large bodies at
// once. Each test ends by checking that a normal request is still answered.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { fileLimit, hookLimit, suiteLimit, testLimit } from '../support/limits.js';
import { startBackend } from './harness.js';

fileLimit(import.meta);

let backend;

before(async () => {
  backend = await startBackend();
}, hookLimit);

after(() => backend?.stop(), hookLimit);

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
    signal: AbortSignal.timeout(100_000),
  });
  return { status: res.status, retryAfter: res.headers.get('retry-after'), body: await res.text() };
}

describe('wide JSON objects', suiteLimit, () => {
  test('a body of objects as wide as allowed parses about as fast as one of arrays of the same size', testLimit, async () => {
    // 40 objects of 10,000 members against 40 arrays of 10,000 numbers: the same bytes,
    // the same values, the same nesting. The server refuses both (they are not an
    // object) once parsed. Looking each member's name up among those before it made
    // the objects take a hundred times as long.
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
    assert.ok(ratio < 10, `wide ${times.wide.map(Math.round)} ms, narrow ${times.narrow.map(Math.round)} ms`);
    await answers();
  });
});
