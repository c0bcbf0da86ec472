// The route editor's procedures on the real server: a stop list and a published
// snapshot replaced all or nothing and only within the caller's team, the publish
// counter, and route numbers that are never handed out twice.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { clientFor, signIn, startBackend } from './harness.js';
import { ok, publishedOf, twoTeams } from './support.js';
import { fileLimit, hookLimit, suiteLimit, testLimit } from '../support/limits.js';

fileLimit(import.meta);

let backend, a, b;

before(async () => {
  backend = await startBackend();
  ({ a, b } = await twoTeams(backend, { prefix: 'ed-', names: ['Alpha', 'Bravo'] }));
}, hookLimit);
after(() => backend?.stop(), hookLimit);

const stopsOf = async (team, n) =>
  (await ok(team.client.from('map_route_waypoints').select('waypoint_id, sort_order').eq('route_number', n).order('sort_order'))).map(
    (r) => `${r.waypoint_id}@${r.sort_order}`,
  );

describe('replacing a route', suiteLimit, () => {
  before(async () => {
    for (const team of [a, b]) await ok(team.client.from('map_routes').insert({ route_number: 1, name: 'One' }));
    await ok(b.client.rpc('map_replace_route_stops', { p_route_number: 1, p_waypoint_ids: ['b1'] }));
    await ok(b.client.rpc('map_replace_published_waypoints', { p_route_number: 1, p_rows: [{ nickname: 'B home', is_home: true }] }));
  }, hookLimit);

  test('the stop list is replaced whole, or kept whole on a failure, and only for the caller', testLimit, async () => {
    assert.equal(await ok(a.client.rpc('map_replace_route_stops', { p_route_number: 1, p_waypoint_ids: ['w1', 'w2', 'w3'] })), 3);
    await ok(a.client.rpc('map_replace_route_stops', { p_route_number: 1, p_waypoint_ids: ['w3', 'w1', 'w2'] }));
    assert.deepEqual(await stopsOf(a, 1), ['w3@0', 'w1@1', 'w2@2']);
    const bad = await a.client.rpc('map_replace_route_stops', { p_route_number: 1, p_waypoint_ids: ['w2', ' '] });
    assert.ok(bad.error, 'a blank id is refused');
    assert.deepEqual(await stopsOf(a, 1), ['w3@0', 'w1@1', 'w2@2']);
    assert.deepEqual(await stopsOf(b, 1), ['b1@0']);
    const anon = await clientFor(backend);
    assert.ok((await anon.rpc('map_replace_route_stops', { p_route_number: 1, p_waypoint_ids: [] })).error, 'no device token, no write');
    assert.deepEqual(await stopsOf(a, 1), ['w3@0', 'w1@1', 'w2@2']);
  });

  test('publishing replaces the rows, raises the counter and clears the line; a bad row changes nothing', testLimit, async () => {
    await ok(a.client.from('map_routes').update({ polyline_coords: { type: 'LineString', coordinates: [] }, tile_bbox: [1, 2, 3, 4] }).eq('route_number', 1));
    const rows = [
      { nickname: 'Home', sort_order: 0, is_home: true, lat: 40, lon: -75, team_id: b.team.id },
      { nickname: 'A', sort_order: 1, waypoint_id: 'w1', service_names: ['Garbage 1x30gal weekly'], cadence_anchor_date: '2026-01-05' },
    ];
    const first = await ok(a.client.rpc('map_replace_published_waypoints', { p_route_number: 1, p_rows: rows }));
    const second = await ok(a.client.rpc('map_replace_published_waypoints', { p_route_number: 1, p_rows: rows }));
    assert.equal(Number(second), Number(first) + 1);
    assert.deepEqual(await publishedOf(a, 1), ['Home@0', 'A@1']);
    const [route] = await ok(a.client.from('map_routes').select('publish_seq, polyline_coords, tile_bbox').eq('route_number', 1));
    assert.deepEqual([Number(route.publish_seq), route.polyline_coords, route.tile_bbox], [Number(second), null, null]);

    const broken = await a.client.rpc('map_replace_published_waypoints', {
      p_route_number: 1,
      p_rows: [{ nickname: 'X', sort_order: 0 }, { nickname: 'Y', sort_order: 'not a number' }],
    });
    assert.ok(broken.error, 'an unreadable row fails the call');
    assert.deepEqual(await publishedOf(a, 1), ['Home@0', 'A@1']);
    const [after] = await ok(a.client.from('map_routes').select('publish_seq').eq('route_number', 1));
    assert.equal(Number(after.publish_seq), Number(second));
    // The row naming the other team went into the caller's team; the other team's rows stand.
    assert.deepEqual(await publishedOf(b, 1), ['B home@0']);
  });
});

describe('route numbers', suiteLimit, () => {
  test('creation takes the mark + 1; the mark never falls, per team', testLimit, async () => {
    const create = (team, name = null) => ok(team.client.rpc('map_create_route', { p_name: name, p_notes: '' }));
    const c = await signIn(backend, 'ed-alpha', 'alpha-pass');
    const first = await create(c);
    assert.equal(first, 2, 'route 1 exists');
    const [row] = await ok(c.client.from('map_routes').select('name, caption, is_active').eq('route_number', first));
    assert.deepEqual(row, { name: 'Route 2', caption: 'Route 2', is_active: false });
    await ok(c.client.from('map_routes').delete().eq('route_number', first));
    assert.equal(await create(c, 'Again'), 3, 'a deleted number is not handed out again');
    await ok(c.client.from('map_routes').insert({ route_number: 40 }));
    await ok(c.client.from('map_routes').delete().gte('route_number', 1));
    assert.equal(await create(c), 41, 'a direct insert raises the mark too');
    assert.equal(await create(b), 2, 'the other team counts on its own');
    const [mark] = await ok(a.client.from('map_route_number_marks').select('high_water'));
    assert.equal(mark.high_water, 41);
    const lowered = await a.client.from('map_route_number_marks').update({ high_water: 0 }).neq('high_water', -1);
    assert.ok(lowered.error, 'pages cannot move the mark');
  });
});
