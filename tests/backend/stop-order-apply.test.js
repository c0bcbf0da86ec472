// The staged reorder's write on the real server: a day's reordered stops merged into the
// route's stop order and published rows by slots, one transaction, the publish counter
// raised and the line cleared; a stop no longer published fails with a message and
// changes nothing; only the caller's team. The slots are the same rule as the page's.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { clientFor, startBackend } from './harness.js';
import { ok, publishedOf, twoTeams } from './support.js';
import { fileLimit, hookLimit, suiteLimit, testLimit } from '../support/limits.js';
import { mergeIntoSlots } from '../../desktop-dist/apps/quorvanel/webapp/staged-reorder-rules.js';

fileLimit(import.meta);

let backend, a, b;

before(async () => {
  backend = await startBackend();
  ({ a, b } = await twoTeams(backend, { prefix: 'so-', names: ['Alpha', 'Bravo'] }));
}, hookLimit);
after(() => backend?.stop(), hookLimit);

const SLOTS = ['A', 'B', 'C', 'D', 'E', 'F', 'G'];
// Published (in stored order): home, then the active stops; C and F are inactive.
const PUBLISHED = ['A', 'B', 'D', 'E', 'G'];

// Route `n` of `team`: the stop order SLOTS and the published rows PUBLISHED.
async function seed(team, n) {
  await ok(team.client.from('map_routes').upsert({ route_number: n, name: `R${n}`, polyline_coords: { type: 'LineString', coordinates: [] }, tile_bbox: { west: 1 } }, { onConflict: 'team_id,route_number' }));
  await ok(team.client.rpc('map_replace_route_stops', { p_route_number: n, p_waypoint_ids: SLOTS }));
  const rows = [{ nickname: 'Home', is_home: true, sort_order: 0 }, ...PUBLISHED.map((id, i) => ({ waypoint_id: id, nickname: id, sort_order: i + 1 }))];
  await ok(team.client.rpc('map_replace_published_waypoints', { p_route_number: n, p_rows: rows }));
}

const stopsOf = async (team, n) =>
  (await ok(team.client.from('map_route_waypoints').select('waypoint_id, sort_order').eq('route_number', n).order('sort_order'))).map((r) => r.waypoint_id);
const routeRow = async (team, n) =>
  (await ok(team.client.from('map_routes').select('publish_seq, polyline_coords, tile_bbox, osrm_response').eq('route_number', n)))[0];

describe('applying a reordered stop list', suiteLimit, () => {
  test('the day\'s stops take their slots in the new order in both tables; every other stop keeps its slot', testLimit, async () => {
    // The day's lists: subsets of the published stops (the not-due ones left out).
    const cases = [
      ['E', 'B', 'A'],
      ['G', 'D'],
      ['A', 'B', 'D', 'E', 'G'],
      ['G', 'E', 'D', 'B', 'A'],
      [],
    ];
    let n = 10;
    for (const order of cases) {
      n += 1;
      await seed(a, n);
      const seq = (await routeRow(a, n)).publish_seq;
      const answered = await ok(a.client.rpc('map_apply_stop_order', { p_route_number: n, p_waypoint_ids: order }));
      assert.equal(Number(answered), Number(seq) + 1, order.join(','));
      assert.deepEqual(await stopsOf(a, n), mergeIntoSlots(SLOTS, order), `stop order for ${order.join(',')}`);
      const published = mergeIntoSlots(PUBLISHED, order);
      assert.deepEqual(await publishedOf(a, n), ['Home@0', ...published.map((id, i) => `${id}@${i + 1}`)], `published for ${order.join(',')}`);
      const row = await routeRow(a, n);
      assert.deepEqual([row.polyline_coords, row.tile_bbox, row.osrm_response], [null, null, null]);
    }
  });

  test('a stop no longer published fails with a message and changes nothing; doubled ids are refused', testLimit, async () => {
    await seed(a, 20);
    const before = [await stopsOf(a, 20), await publishedOf(a, 20), (await routeRow(a, 20)).publish_seq];
    const missing = await a.client.rpc('map_apply_stop_order', { p_route_number: 20, p_waypoint_ids: ['B', 'C'] });
    assert.match(missing.error?.message ?? '', /published again with other stops/);
    const doubled = await a.client.rpc('map_apply_stop_order', { p_route_number: 20, p_waypoint_ids: ['B', 'B'] });
    assert.ok(doubled.error, 'a doubled id is refused');
    assert.deepEqual([await stopsOf(a, 20), await publishedOf(a, 20), (await routeRow(a, 20)).publish_seq], before);
  });

  test('a stop published but missing from the stop order leaves that order and still orders the published rows', testLimit, async () => {
    await seed(a, 21);
    await ok(a.client.rpc('map_replace_route_stops', { p_route_number: 21, p_waypoint_ids: ['A', 'B', 'C'] }));
    await ok(a.client.rpc('map_apply_stop_order', { p_route_number: 21, p_waypoint_ids: ['E', 'A'] }));
    assert.deepEqual(await stopsOf(a, 21), ['A', 'B', 'C']);
    assert.deepEqual(await publishedOf(a, 21), ['Home@0', 'E@1', 'B@2', 'D@3', 'A@4', 'G@5']);
  });

  test('only the caller\'s team: another team\'s route of the same number is untouched, no token no write', testLimit, async () => {
    await seed(a, 30);
    await seed(b, 30);
    await ok(a.client.rpc('map_apply_stop_order', { p_route_number: 30, p_waypoint_ids: ['G', 'A'] }));
    assert.deepEqual(await stopsOf(b, 30), SLOTS);
    assert.deepEqual(await publishedOf(b, 30), ['Home@0', ...PUBLISHED.map((id, i) => `${id}@${i + 1}`)]);
    const nowhere = await b.client.rpc('map_apply_stop_order', { p_route_number: 31, p_waypoint_ids: [] });
    assert.match(nowhere.error?.message ?? '', /does not exist/);
    const anon = await clientFor(backend);
    assert.ok((await anon.rpc('map_apply_stop_order', { p_route_number: 30, p_waypoint_ids: ['A'] })).error);
  });
});
