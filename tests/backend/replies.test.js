// What the server sends back and how it reads what it is sent: compressed replies,
// the catalog it keeps between requests, signed addresses of awkward object names,
// and nulls inside array arguments of procedures.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import zlib from 'node:zlib';

import { clientFor, startBackend } from './harness.js';
import { ok, twoTeams } from './support.js';
import { fileLimit, hookLimit, suiteLimit, testLimit } from '../support/limits.js';

fileLimit(import.meta);

let backend, a;

before(async () => {
  // Compression is measured over loopback here, where the server leaves it out unless told.
  backend = await startBackend({ env: { QV_COMPRESS_LOOPBACK: '1' } });
  ({ a } = await twoTeams(backend));
  const stops = Array.from({ length: 100 }, (_, i) => ({
    route_number: 7,
    sort_order: i,
    nickname: `Stop ${i}`,
    address: `${100 + i} Main Street, Springfield`,
    lat: 52 + i / 1000,
    lon: 5 + i / 1000,
    service_names: ['Garbage 2x95gal weekly'],
  }));
  await ok(a.client.from('map_published_waypoints').insert(stops));
}, hookLimit);
after(() => backend?.stop(), hookLimit);

// One request without any decoding on the client's side: { status, headers, body }.
function raw(method, target, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(`${backend.url}${target}`, { method, headers, timeout: 20_000 }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${target} timed out`)));
    req.on('error', reject);
    req.end();
  });
}

const stopsTarget = '/rest/v1/map_published_waypoints?select=*&route_number=eq.7&order=sort_order';
const apiHeaders = () => ({ apikey: backend.key, 'x-team-token': a.token });

describe('compression', suiteLimit, () => {
  test('supabase-js reads a compressed stop list', testLimit, async () => {
    const seen = [];
    const { createClient } = await import('@supabase/supabase-js');
    const client = createClient(backend.url, backend.key, {
      auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
      global: {
        fetch: async (input, init = {}) => {
          const headers = new Headers(init.headers);
          headers.set('x-team-token', a.token);
          const res = await fetch(input, { ...init, headers });
          seen.push(res.headers.get('content-encoding'));
          return res;
        },
      },
    });
    const rows = await ok(client.from('map_published_waypoints').select('*').eq('route_number', 7).order('sort_order'));
    assert.equal(rows.length, 100);
    assert.deepEqual([rows[99].nickname, rows[99].service_names], ['Stop 99', ['Garbage 2x95gal weekly']]);
    assert.ok(['br', 'gzip'].includes(seen[0]), `sent as ${seen[0]}`);
  });

  test('Accept-Encoding chooses the coding; the body decodes to the plain reply', testLimit, async () => {
    const plain = await raw('GET', stopsTarget, apiHeaders());
    assert.equal(plain.headers['content-encoding'], undefined);
    assert.match(plain.headers.vary ?? '', /Accept-Encoding/);
    assert.equal(JSON.parse(plain.body).length, 100);
    const decode = { br: zlib.brotliDecompressSync, gzip: zlib.gunzipSync };
    // A stop list of 100 is past kBrotliFirstBytes: on a tie it goes as gzip.
    const cases = [
      ['gzip', 'gzip'],
      ['gzip, deflate, br', 'gzip'],
      ['br', 'br'],
      ['br, gzip;q=0.9', 'br'],
      ['br;q=0.5, gzip', 'gzip'],
      ['*', 'gzip'],
      ['br;q=0, *;q=0.3', 'gzip'],
      ['identity', undefined],
      ['gzip;q=0, br;q=0', undefined],
      ['identity;q=1, gzip;q=0.5', undefined],
      ['deflate', undefined],
    ];
    for (const [accept, coding] of cases) {
      const res = await raw('GET', stopsTarget, { ...apiHeaders(), 'accept-encoding': accept });
      assert.equal(res.status, 200, accept);
      assert.equal(res.headers['content-encoding'], coding, accept);
      assert.match(res.headers.vary ?? '', /Accept-Encoding/, accept);
      assert.equal(Number(res.headers['content-length']), res.body.length, accept);
      const body = coding ? decode[coding](res.body) : res.body;
      assert.deepEqual(body, plain.body, accept);
      if (coding) assert.ok(res.body.length < plain.body.length / 4, `${accept}: ${res.body.length} of ${plain.body.length} bytes`);
    }
    // Ten stops are not: Brotli first.
    const short = '/rest/v1/map_published_waypoints?select=*&route_number=eq.7&order=sort_order&limit=10';
    for (const [accept, coding] of [['gzip, deflate, br', 'br'], ['*', 'br'], ['gzip', 'gzip']]) {
      const res = await raw('GET', short, { ...apiHeaders(), 'accept-encoding': accept });
      assert.equal(res.headers['content-encoding'], coding, `ten stops, ${accept}`);
    }
  });

  test('a peer on loopback gets plain replies unless the server is told otherwise', testLimit, async () => {
    const accept = { ...apiHeaders(), 'accept-encoding': 'gzip, deflate, br' };
    await backend.stopServer();
    try {
      await backend.startServer({ QV_COMPRESS_LOOPBACK: '0' });
      for (const target of [stopsTarget, '/index.html']) {
        const res = await raw('GET', target, accept);
        assert.equal(res.status, 200, target);
        assert.equal(res.headers['content-encoding'], undefined, target);
        assert.equal(res.headers.vary, undefined, target);
        assert.equal(Number(res.headers['content-length']), res.body.length, target);
      }
    } finally {
      await backend.stopServer();
      await backend.startServer();
    }
    const res = await raw('GET', stopsTarget, accept);
    assert.equal(res.headers['content-encoding'], 'gzip');
  });

  test('small replies, HEAD, ranges and images go uncompressed', testLimit, async () => {
    const gz = { 'accept-encoding': 'gzip, br' };
    const small = await raw('GET', '/rest/v1/map_published_waypoints?select=id&limit=1', { ...apiHeaders(), ...gz });
    assert.equal(small.headers['content-encoding'], undefined, 'a one-row reply');

    const page = await raw('GET', '/index.html', gz);
    assert.equal(page.status, 200);
    assert.ok(page.headers['content-encoding'], 'a page is compressed');
    assert.equal(page.headers['accept-ranges'], undefined, 'no ranges of the compressed page');
    const whole = await raw('GET', '/index.html');
    assert.ok(whole.body.length > 1024, 'the page is big enough to be compressed');
    const head = await raw('HEAD', '/index.html', gz);
    assert.equal(head.headers['content-encoding'], undefined, 'HEAD');
    const part = await raw('GET', '/index.html', { ...gz, range: 'bytes=0-1499' });
    assert.equal(part.status, 206);
    assert.equal(part.headers['content-encoding'], undefined, 'a range reply');
    assert.deepEqual(part.body, whole.body.subarray(0, 1500));

    // A JPEG that would shrink well if it were compressed.
    const jpeg = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.alloc(4000), Buffer.from([0xff, 0xd9])]);
    const wp = await ok(a.client.from('map_waypoints').insert({ label: 'curb' }).select().single());
    await ok(a.client.storage.from('waypoint-photos').upload(`${wp.id}.jpg`, jpeg, { contentType: 'image/jpeg', upsert: true }));
    const image = await raw('GET', `/storage/v1/object/public/waypoint-photos/${wp.id}.jpg`, gz);
    assert.equal(image.status, 200);
    assert.equal(image.headers['content-encoding'], undefined, 'an image');
    assert.deepEqual(image.body, jpeg);
  });
});

describe('Vary', suiteLimit, () => {
  test('a HEAD answer names the same Vary as the GET answer', testLimit, async () => {
    const gz = { 'accept-encoding': 'gzip, br' };
    const origin = { origin: 'http://localhost:8080' };
    const cases = [
      ['a page', '/index.html', gz],
      ['a page, from a page of another origin', '/index.html', { ...gz, ...origin }],
      ['a stop list', stopsTarget, { ...apiHeaders(), ...gz }],
      ['a one-row read', '/rest/v1/map_published_waypoints?select=id&limit=1', { ...apiHeaders(), ...gz }],
      ['a read from another origin', stopsTarget, { ...apiHeaders(), ...gz, ...origin }],
      ['a refused read', stopsTarget, { apikey: backend.key, ...gz }],
    ];
    for (const [name, target, headers] of cases) {
      const get = await raw('GET', target, headers);
      const head = await raw('HEAD', target, headers);
      assert.equal(head.status, get.status, name);
      assert.match(get.headers.vary ?? '', /Accept-Encoding/, name);
      assert.equal(head.headers.vary, get.headers.vary, name);
      assert.equal(head.headers['content-encoding'], undefined, name);
    }
  });
});

describe('the catalog kept between requests', suiteLimit, () => {
  // The statements that read a table's columns, as pg_stat_statements counts them.
  const catalogReads = async () =>
    Number(await backend.sql("SELECT coalesce(sum(calls), 0) FROM pg_stat_statements WHERE query LIKE '%has_column_privilege%' AND query NOT LIKE '%pg_stat_statements%'"));

  before(async () => {
    await backend.sql("ALTER SYSTEM SET shared_preload_libraries = 'pg_stat_statements'");
    await backend.restartDatabase();
    await backend.sql('CREATE EXTENSION IF NOT EXISTS pg_stat_statements');
  }, hookLimit);

  test('repeated requests do not read the catalog again', testLimit, async () => {
    const requests = async () => {
      await ok(a.client.from('map_published_waypoints').select('id, nickname').eq('route_number', 7));
      await ok(a.client.from('map_truck_locations').insert([{ lat: 1, lon: 2 }, { lat: 3, lon: 4 }]));
      await ok(a.client.from('map_waypoint_pickup_events').upsert({ id: 'p1', pickup_outcome: 'done' }));
    };
    await requests();
    const before = await catalogReads();
    for (let i = 0; i < 5; i++) await requests();
    assert.equal(await catalogReads(), before, '15 requests read the catalog');
  });

  test('a column added while the server runs is seen at once', testLimit, async () => {
    await ok(a.client.from('map_waypoints').insert({ label: 'gate' }));
    await ok(a.client.from('map_waypoints').select('*').limit(1));
    await backend.sql("ALTER TABLE public.map_waypoints ADD COLUMN kerb_side text DEFAULT 'left'");
    const rows = await ok(a.client.from('map_waypoints').select('*').limit(1));
    assert.equal(rows[0].kerb_side, 'left', 'select * names the new column');
    await ok(a.client.from('map_waypoints').update({ kerb_side: 'right' }).eq('id', rows[0].id));

    // A new column named in a write, with its value and in the answer.
    await backend.sql('ALTER TABLE public.map_waypoints ADD COLUMN bin_count integer');
    const inserted = await ok(a.client.from('map_waypoints').insert({ label: 'two bins', bin_count: 2 }).select('label, bin_count, kerb_side'));
    assert.deepEqual(inserted, [{ label: 'two bins', bin_count: 2, kerb_side: 'left' }]);

    await backend.sql('ALTER TABLE public.map_waypoints DROP COLUMN bin_count');
    const { error } = await a.client.from('map_waypoints').select('bin_count');
    assert.equal(error?.code, '42703', 'a dropped column is unknown again');
  });
});

describe('signed addresses', suiteLimit, () => {
  test('names with "?", "#", "%" and spaces read back through their signed URLs', testLimit, async () => {
    const jpeg = Buffer.from([0xff, 0xd8, 0xff, 0xe0, 7, 7, 7, 0xff, 0xd9]);
    const names = ['what?.jpg', 'side#left.jpg', '100%.jpg', 'a b.jpg', 'q?x=1&y#z%41.jpg'];
    const paths = names.map((n) => `${a.team.id}/2026-02-03/${n}`);
    for (const p of paths) {
      const target = `/storage/v1/object/stop-proof-photos/${p.split('/').map(encodeURIComponent).join('/')}`;
      const res = await fetch(`${backend.url}${target}`, {
        method: 'POST',
        body: jpeg,
        headers: { ...apiHeaders(), 'content-type': 'image/jpeg', 'x-upsert': 'true' },
        signal: AbortSignal.timeout(20_000),
      });
      assert.equal(res.status, 200, `${p}: ${await res.text()}`);
    }
    const signed = await ok(a.client.storage.from('stop-proof-photos').createSignedUrls(paths, 60));
    assert.deepEqual(signed.map((s) => s.error), paths.map(() => null));
    for (const [i, entry] of signed.entries()) {
      // As the client library hands it out, and as the server answered it.
      const direct = `${backend.url}/storage/v1${entry.signedURL}`;
      for (const url of [entry.signedUrl, direct]) {
        const res = await fetch(url, { signal: AbortSignal.timeout(20_000) });
        assert.equal(res.status, 200, `${names[i]}: ${url}`);
        assert.deepEqual(Buffer.from(await res.arrayBuffer()), jpeg, names[i]);
      }
    }
    // A token is good for its own object only, however the address is spelled.
    const other = signed[0].signedUrl.replace('what%253F.jpg', 'side%2523left.jpg');
    assert.notEqual(other, signed[0].signedUrl);
    assert.equal((await fetch(other, { signal: AbortSignal.timeout(20_000) })).status, 400);
  });
});

describe('array arguments', suiteLimit, () => {
  before(async () => {
    await backend.sql(`CREATE FUNCTION public.t_echo_arrays(p_texts text[], p_numbers integer[] DEFAULT NULL)
      RETURNS jsonb LANGUAGE sql STABLE AS $$
        SELECT jsonb_build_object('texts', to_jsonb(p_texts), 'numbers', to_jsonb(p_numbers),
                                  'null_at', to_jsonb(array_positions(p_texts, NULL)))
      $$;
      GRANT EXECUTE ON FUNCTION public.t_echo_arrays(text[], integer[]) TO anon, authenticated`);
  }, hookLimit);

  test('a JSON null inside an array is SQL NULL, not the text "null"', testLimit, async () => {
    const anon = await clientFor(backend);
    const out = await ok(anon.rpc('t_echo_arrays', { p_texts: ['a', null, 'null', 'say "hi"'], p_numbers: [1, null, 3] }));
    assert.deepEqual(out, { texts: ['a', null, 'null', 'say "hi"'], numbers: [1, null, 3], null_at: [2] });
  });
});
