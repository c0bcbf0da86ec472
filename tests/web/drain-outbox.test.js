// The shared outbox pass against the real backend, with the store's read and delete in
// memory and faults put into the client's fetch: an aborted batch, a table the backend
// refuses, a deletion that fails, a request that never answers, another team's rows.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { createClient } from '@supabase/supabase-js';

import { drainOutbox } from '../../desktop-dist/shared/drain-outbox.js';
import { withTeamScope } from '../../desktop-dist/shared/team-scope.js';
import { createOutbox, createReachability } from '../../desktop-dist/apps/quorvanel/webapp/outbox.js';
import { signIn, startBackend } from '../backend/harness.js';
import { fileLimit, hookLimit, suiteLimit, testLimit } from '../support/limits.js';

fileLimit(import.meta);

let backend, alpha, bravo;

before(async () => {
  backend = await startBackend();
  await backend.createTeam('alpha', 'alpha-pass', 'Alpha');
  await backend.createTeam('bravo', 'bravo-pass', 'Bravo');
  alpha = await signIn(backend, 'alpha', 'alpha-pass');
  bravo = await signIn(backend, 'bravo', 'bravo-pass');
}, hookLimit);
after(() => backend?.stop(), hookLimit);

// The page's client for one team; `fault(table, n)` may answer a request in place of the
// backend (a Response, a rejection, or a promise that never settles); n counts the writes
// to that table from 1. `down(init)` does the same for every request, reads included;
// `requests` lists the method of each request made.
function pageClient(team, fault = () => null, down = () => null) {
  const writes = new Map();
  const log = [];
  const requests = [];
  const client = createClient(backend.url, backend.key, {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    global: {
      fetch: async (input, init = {}) => {
        const url = new URL(String(input));
        const table = url.pathname.split('/').pop();
        requests.push(init.method ?? 'GET');
        const gone = down(init);
        if (gone) return gone;
        if (init.method === 'POST') {
          const n = (writes.get(table) ?? 0) + 1;
          writes.set(table, n);
          log.push({ table, rows: JSON.parse(init.body) });
          const faked = fault(table, n, init);
          if (faked) return faked;
        }
        const headers = new Headers(init.headers);
        headers.set('x-team-token', team.token);
        return fetch(input, { ...init, headers });
      },
    },
  });
  return { client: withTeamScope(client, () => team.team.id), log, requests };
}

function memoryOutbox(entries = []) {
  let seq = 0;
  const items = [];
  const box = {
    items,
    failDeletes: 0,
    add(table, row) {
      seq += 1;
      items.push({ seq, table, row, queuedAt: 1_700_000_000_000 + seq });
      return seq;
    },
    failEnqueue: false,
    enqueueOutbox: async (table, row) => {
      if (box.failEnqueue) throw new Error('QuotaExceededError');
      return box.add(table, row);
    },
    outboxCount: async () => items.length,
    getOutboxItems: async () => items.map((item) => ({ ...item })),
    deleteOutboxItems: async (seqs) => {
      if (box.failDeletes > 0) {
        box.failDeletes -= 1;
        throw new Error('deletion failed');
      }
      const gone = new Set(seqs);
      for (let i = items.length - 1; i >= 0; i -= 1) if (gone.has(items[i].seq)) items.splice(i, 1);
    },
  };
  for (const [table, row] of entries) box.add(table, row);
  return box;
}

const fix = (session, i) => ({
  id: `${session}-fix-${String(i).padStart(4, '0')}`,
  driver_id: 'd1',
  truck_id: 't1',
  route_number: 7,
  lat: 45 + i * 1e-4,
  lon: -122,
  accuracy_m: 5,
  speed_mps: 10,
  heading_deg: 90,
  recorded_at: new Date(1_700_000_000_000 + i * 1000).toISOString(),
  session_id: session,
});

const pickup = (session, note, id) => ({ ...(id ? { id } : {}), route_number: 7, session_id: session, pickup_outcome: 'serviced', extra_gallons: 0, note });

async function count(sql) {
  return Number(await backend.sql(sql));
}

const quiet = () => {
  const { warn, info } = console;
  console.warn = () => {};
  console.info = () => {};
  return () => Object.assign(console, { warn, info });
};

describe('outbox pass', suiteLimit, () => {
  let restore;
  before(() => (restore = quiet()));
  after(() => restore());

  test('450 fixes, the second request aborted: 250 left, the next pass starts at the 201st', testLimit, async () => {
    const box = memoryOutbox(Array.from({ length: 450 }, (_, i) => ['map_truck_locations', fix('s450', i)]));
    let abortSecond = true;
    const { client, log } = pageClient(alpha, (table, n) =>
      abortSecond && n === 2 ? Promise.reject(new DOMException('aborted', 'AbortError')) : null,
    );
    const first = await drainOutbox({ supabase: client, ...box });
    assert.deepEqual(first, { flushed: 200, remaining: 250 });
    assert.equal(box.items[0].row.id, fix('s450', 200).id);
    assert.equal(log.length, 2, 'nothing more of the table after its failed batch');
    abortSecond = false;
    const second = await drainOutbox({ supabase: client, ...box });
    assert.deepEqual(second, { flushed: 250, remaining: 0 });
    assert.equal(log[2].rows[0].id, fix('s450', 200).id);
    assert.equal(await count(`select count(*) from map_truck_locations where session_id = 's450'`), 450);
    assert.equal(await count(`select count(distinct id) from map_truck_locations where session_id = 's450'`), 450);
  });

  test('a table the backend refuses keeps its rows while the others drain; rows queued mid-pass stay', testLimit, async () => {
    const box = memoryOutbox([
      ['map_truck_locations', fix('sfail', 0)],
      ['map_waypoint_pickup_events', pickup('sfail', 'one', 'sfail-p1')],
      ['map_truck_locations', fix('sfail', 1)],
      ['map_waypoint_pickup_events', pickup('sfail', 'two', 'sfail-p2')],
    ]);
    const { client } = pageClient(alpha, (table) => {
      if (table !== 'map_truck_locations') return null;
      box.add('map_route_sessions', { id: 'sfail-late' });
      return new Response(JSON.stringify({ message: 'unavailable' }), { status: 503, headers: { 'content-type': 'application/json' } });
    });
    const result = await drainOutbox({ supabase: client, ...box });
    assert.deepEqual(result, { flushed: 2, remaining: 3 });
    assert.deepEqual(box.items.map((i) => i.table), ['map_truck_locations', 'map_truck_locations', 'map_route_sessions']);
    assert.equal(await count(`select count(*) from map_waypoint_pickup_events where session_id = 'sfail'`), 2);
  });

  test('a run whose own row does not go keeps its fixes and pickups behind it; the run row goes first', testLimit, async () => {
    const run = { id: 'sheld', driver_id: 'd1', truck_id: 't1', route_number: 7, started_at: '2026-12-15T08:00:00Z' };
    const box = memoryOutbox([
      ['map_truck_locations', fix('sheld', 0)],
      ['map_truck_locations', fix('sother', 0)],
      ['map_route_sessions', run],
      ['map_waypoint_pickup_events', pickup('sheld', 'held', 'sheld-p1')],
      ['map_truck_locations', fix('sheld', 1)],
    ]);
    let refuseRuns = true;
    const { client, log } = pageClient(alpha, (table) =>
      refuseRuns && table === 'map_route_sessions' ? Promise.reject(new DOMException('aborted', 'AbortError')) : null,
    );
    assert.deepEqual(await drainOutbox({ supabase: client, ...box }), { flushed: 1, remaining: 4 });
    assert.deepEqual(log.map((w) => [w.table, w.rows.map((r) => r.id)]), [
      ['map_route_sessions', ['sheld']],
      ['map_truck_locations', [fix('sother', 0).id]],
    ]);
    refuseRuns = false;
    assert.deepEqual(await drainOutbox({ supabase: client, ...box }), { flushed: 4, remaining: 0 });
    assert.deepEqual(log.slice(2).map((w) => w.table), ['map_route_sessions', 'map_truck_locations', 'map_waypoint_pickup_events']);
    assert.equal(await count(`select count(*) from map_truck_locations where session_id = 'sheld'`), 2);
  });

  test('a failed deletion is replayed without doubling fixes or pickups, with or without a client id', testLimit, async () => {
    const box = memoryOutbox([
      ['map_truck_locations', fix('sdel', 0)],
      ['map_waypoint_pickup_events', pickup('sdel', 'with id', 'sdel-p1')],
      ['map_waypoint_pickup_events', pickup('sdel', 'without id')],
    ]);
    box.failDeletes = 1;
    const { client } = pageClient(alpha);
    await assert.rejects(drainOutbox({ supabase: client, ...box }), /deletion failed/);
    assert.equal(box.items.length, 3);
    assert.deepEqual(await drainOutbox({ supabase: client, ...box }), { flushed: 3, remaining: 0 });
    assert.equal(await count(`select count(*) from map_waypoint_pickup_events where session_id = 'sdel'`), 2);
    assert.equal(await count(`select count(*) from map_truck_locations where session_id = 'sdel'`), 1);
  });

  test('start, resume and final rows of one run in one batch end as the final row', testLimit, async () => {
    const start = { id: 'srun', driver_id: 'd1', truck_id: 't1', route_number: 7, started_at: '2026-12-15T08:00:00Z', ended_at: null, end_reason: null, stops_serviced: 0, gps_fix_count: 0 };
    const box = memoryOutbox([
      ['map_route_sessions', start],
      ['map_truck_locations', fix('srun', 0)],
      ['map_route_sessions', { ...start, stops_serviced: 3 }],
      ['map_route_sessions', { ...start, ended_at: '2026-12-15T12:00:00Z', end_reason: 'completed', stops_serviced: 9, gps_fix_count: 1 }],
    ]);
    const { client, log } = pageClient(alpha);
    assert.deepEqual(await drainOutbox({ supabase: client, ...box }), { flushed: 4, remaining: 0 });
    const sessionWrites = log.filter((w) => w.table === 'map_route_sessions');
    assert.equal(sessionWrites.length, 1);
    assert.equal(sessionWrites[0].rows.length, 1, 'one row per id in a batch');
    assert.equal(await backend.sql(`select end_reason || ' ' || stops_serviced from map_route_sessions where id = 'srun'`), 'completed 9');
  });

  test('another team\'s rows stay queued and are no failure; they land when that team signs in', testLimit, async () => {
    const box = memoryOutbox([
      ['map_truck_locations', { ...fix('steam', 0), team_id: bravo.team.id }],
      ['map_truck_locations', { ...fix('steam', 1), team_id: alpha.team.id }],
      ['map_truck_locations', { ...fix('steam', 2), team_id: bravo.team.id }],
    ]);
    const asAlpha = pageClient(alpha);
    assert.deepEqual(await drainOutbox({ supabase: asAlpha.client, teamId: alpha.team.id, ...box }), { flushed: 1, remaining: 2 });
    const asBravo = pageClient(bravo);
    assert.deepEqual(await drainOutbox({ supabase: asBravo.client, teamId: bravo.team.id, ...box }), { flushed: 2, remaining: 0 });
    assert.equal(await count(`select count(*) from map_truck_locations where session_id = 'steam' and team_id = '${alpha.team.id}'`), 1);
    assert.equal(await count(`select count(*) from map_truck_locations where session_id = 'steam' and team_id = '${bravo.team.id}'`), 2);
  });

  test('a request that never answers fails its batch within the bound', testLimit, async () => {
    const box = memoryOutbox([['map_truck_locations', fix('shung', 0)]]);
    const { client } = pageClient(alpha, (table, n, init) =>
      new Promise((resolve, reject) => init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))),
    );
    assert.deepEqual(await drainOutbox({ supabase: client, timeoutMs: 300, ...box }), { flushed: 0, remaining: 1 });
  });

  test('an empty outbox sends nothing; a missing dependency is refused', testLimit, async () => {
    const { client, log } = pageClient(alpha);
    assert.deepEqual(await drainOutbox({ supabase: client, ...memoryOutbox() }), { flushed: 0, remaining: 0 });
    assert.equal(log.length, 0);
    await assert.rejects(drainOutbox({ supabase: client }), /drainOutbox requires supabase, getOutboxItems, and deleteOutboxItems/);
  });
});

describe('write path', suiteLimit, () => {
  let restore;
  before(() => (restore = quiet()));
  after(() => restore());

  function page(team, { fault, down, onlineFlag = { value: true } } = {}) {
    const box = memoryOutbox();
    const { client, log, requests } = pageClient(team, fault, down);
    const signedIn = { team };
    const isOnline = () => onlineFlag.value;
    const reachable = createReachability({ client: () => client, isOnline, timeoutMs: 500 });
    const outbox = createOutbox({
      client: () => client,
      store: box,
      teamId: () => signedIn.team.team.id,
      isOnline,
      reachable,
      timeoutMs: 500,
    });
    return { box, log, requests, outbox, reachable, onlineFlag, signedIn };
  }

  test('answers sent, queued or kept; a kept row is sent by the next pass, once', testLimit, async () => {
    let refuse = true;
    const p = page(alpha, { fault: () => (refuse ? Promise.reject(new TypeError('Failed to fetch')) : null) });
    assert.equal(await p.outbox.flushOrQueue('map_truck_locations', fix('swp', 0)), 'queued');
    assert.equal(p.box.items[0].row.team_id, alpha.team.id, 'the queued row is the row sent, team included');
    p.box.failEnqueue = true;
    assert.equal(await p.outbox.flushOrQueue('map_waypoint_pickup_events', pickup('swp', 'kept')), 'kept');
    assert.equal(p.outbox.keptCount(), 1);
    refuse = false;
    p.box.failEnqueue = false;
    assert.equal(await p.outbox.flushOrQueue('map_truck_locations', fix('swp', 1)), 'sent');
    assert.deepEqual(await p.outbox.drain(), { flushed: 1, remaining: 0 });
    assert.equal(p.outbox.keptCount(), 0);
    await p.outbox.drain();
    assert.equal(await count(`select count(*) from map_waypoint_pickup_events where session_id = 'swp'`), 1);
    assert.equal(await count(`select count(*) from map_truck_locations where session_id = 'swp'`), 2);
  });

  test('offline, a row is queued without a request; a final row waits behind its queued start row', testLimit, async () => {
    const p = page(alpha);
    const start = { id: 'sbehind', truck_id: 't1', started_at: '2026-12-15T08:00:00Z', ended_at: null, end_reason: null, stops_serviced: 0 };
    p.onlineFlag.value = false;
    assert.equal(await p.outbox.flushOrQueue('map_route_sessions', start, { upsert: true }), 'queued');
    assert.equal(p.log.length, 0);
    p.onlineFlag.value = true;
    const final = { ...start, ended_at: '2026-12-15T11:00:00Z', end_reason: 'completed', stops_serviced: 5 };
    assert.equal(await p.outbox.flushOrQueue('map_route_sessions', final, { upsert: true }), 'queued');
    assert.equal(p.log.length, 0, 'not sent ahead of the queued start row');
    await p.outbox.drain();
    assert.equal(await backend.sql(`select end_reason || ' ' || stops_serviced from map_route_sessions where id = 'sbehind'`), 'completed 5');
  });

  test('a row counted done before its answer waits in the outbox during its send, once, and leaves it once taken', testLimit, async () => {
    let refuse = false;
    const p = page(alpha, { fault: () => (refuse ? Promise.reject(new TypeError('Failed to fetch')) : null) });
    const seen = [];
    const onStored = () => seen.push({ queued: p.box.items.length, sent: p.log.length });
    assert.equal(await p.outbox.flushOrQueue('map_waypoint_pickup_events', pickup('sfirst', 'a', 'sfirst-a'), { onStored }), 'sent');
    assert.deepEqual(seen, [{ queued: 1, sent: 0 }], 'kept on the device before the request');
    assert.equal(p.box.items.length, 0);
    refuse = true;
    assert.equal(await p.outbox.flushOrQueue('map_waypoint_pickup_events', pickup('sfirst', 'b', 'sfirst-b'), { onStored }), 'queued');
    assert.deepEqual(p.box.items.map((i) => i.row.id), ['sfirst-b'], 'queued once');
    refuse = false;
    await p.outbox.drain();
    assert.equal(await count(`select count(*) from map_waypoint_pickup_events where session_id = 'sfirst'`), 2);
  });

  test('a row whose id still waits in the outbox goes behind it: the later row\'s values stand', testLimit, async () => {
    const p = page(alpha);
    p.onlineFlag.value = false;
    assert.equal(await p.outbox.flushOrQueue('map_waypoint_pickup_events', pickup('sagain', 'first', 'sagain-p')), 'queued');
    p.onlineFlag.value = true;
    assert.equal(await p.outbox.flushOrQueue('map_waypoint_pickup_events', pickup('sagain', 'second', 'sagain-p'), { onStored: () => {} }), 'queued');
    assert.equal(p.log.length, 0, 'not sent ahead of the queued row');
    await p.outbox.drain();
    assert.equal(await backend.sql(`select string_agg(note, ',') from map_waypoint_pickup_events where session_id = 'sagain'`), 'second');
  });

  // The flag says offline throughout; the backend does not answer, then does.
  const silences = [
    { name: 'a refused connection', session: 'sflag-refused', answer: () => Promise.reject(new TypeError('Failed to fetch')) },
    {
      name: 'a request that never answers',
      session: 'sflag-hung',
      answer: (init) => new Promise((_, reject) => init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))),
    },
    { name: 'a gateway without its backend', session: 'sflag-gateway', answer: () => new Response('', { status: 502 }) },
  ];
  for (const { name, session, answer } of silences) {
    test(`the flag says offline: a pass asks the backend once and drains when it answers (${name} before)`, testLimit, async () => {
      let silent = true;
      const p = page(alpha, { onlineFlag: { value: false }, down: (init) => (silent ? answer(init) : null) });
      assert.deepEqual(await p.outbox.drain(), { flushed: 0, remaining: 0 });
      assert.deepEqual(p.requests, [], 'nothing waits: nothing asked');
      assert.equal(await p.outbox.flushOrQueue('map_waypoint_pickup_events', pickup(session, 'flag', `${session}-p`)), 'queued');
      assert.deepEqual(p.requests, [], 'queued without a send');
      assert.deepEqual(await p.outbox.drain(), { flushed: 0, remaining: 1, offline: true });
      assert.deepEqual(p.requests, ['HEAD']);
      assert.deepEqual(await Promise.all([p.reachable(), p.reachable()]), [false, false]);
      assert.equal(p.requests.length, 2, 'callers meanwhile share one question');
      silent = false;
      assert.deepEqual(await p.outbox.drain(), { flushed: 1, remaining: 0 });
      assert.deepEqual(p.requests.slice(2), ['HEAD', 'POST']);
      assert.equal(await count(`select count(*) from map_waypoint_pickup_events where session_id = '${session}'`), 1);
    });
  }

  test('rows recorded under one team stay that team\'s after a sign-in change', testLimit, async () => {
    const p = page(alpha);
    p.onlineFlag.value = false;
    await p.outbox.flushOrQueue('map_truck_locations', fix('sswitch', 0));
    p.onlineFlag.value = true;
    p.signedIn.team = bravo;
    const asBravo = pageClient(bravo);
    const bravoOutbox = createOutbox({ client: () => asBravo.client, store: p.box, teamId: () => bravo.team.id, timeoutMs: 500 });
    assert.deepEqual(await bravoOutbox.drain(), { flushed: 0, remaining: 1 });
    assert.equal(asBravo.log.length, 0);
    const asAlpha = pageClient(alpha);
    const alphaOutbox = createOutbox({ client: () => asAlpha.client, store: p.box, teamId: () => alpha.team.id, timeoutMs: 500 });
    assert.deepEqual(await alphaOutbox.drain(), { flushed: 1, remaining: 0 });
    assert.equal(await backend.sql(`select team_id from map_truck_locations where session_id = 'sswitch'`), alpha.team.id);
  });

  test('a send that never answers is queued within the bound; a second pass meanwhile sends nothing', testLimit, async () => {
    const p = page(alpha, { fault: (table, n, init) => new Promise((_, reject) => init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))) });
    assert.equal(await p.outbox.flushOrQueue('map_truck_locations', fix('shang2', 0)), 'queued');
    const first = p.outbox.drain();
    assert.deepEqual(await p.outbox.drain(), { flushed: 0, remaining: 1 });
    assert.deepEqual(await first, { flushed: 0, remaining: 1 });
  });
});
