import { test } from 'node:test';
import assert from 'node:assert/strict';
import { _computeNeighborMedianMeters, buildArrivalContexts } from '../../desktop-dist/apps/quorvanel/webapp/arrival-rules.js';

// Stop boxes that are a point or a line, with the home far outside: the grid's ring
// search must end at once and agree with the plain scan over every sibling.
test('neighbour medians over a point, a line and a single stop, home far off', { timeout: 10000 }, () => {
  const home = { id: 'h', isHome: true, lat: 43.7, lon: 7.4 };
  const shapes = {
    single: [{ id: 's', lat: 43.7311, lon: 7.4197 }],
    street: Array.from({ length: 60 }, (_, i) => ({ id: `n${i}`, lat: 43.73 + i * 0.0003, lon: 7.42 })),
    avenue: Array.from({ length: 60 }, (_, i) => ({ id: `e${i}`, lat: 43.73, lon: 7.42 + i * 0.0004 })),
    point: Array.from({ length: 5 }, (_, i) => ({ id: `p${i}`, lat: 43.73, lon: 7.42 })),
  };
  for (const [name, stops] of Object.entries(shapes)) {
    const waypoints = [home, ...stops];
    const contexts = buildArrivalContexts(waypoints, [[7.4, 43.7], [7.42, 43.75]]);
    for (const wp of waypoints) {
      const expected = _computeNeighborMedianMeters(wp, waypoints);
      const got = contexts.get(wp.id)?.neighborMedianDistance ?? null;
      if (expected === null) assert.equal(got, null, `${name} ${wp.id}`);
      else assert.ok(Math.abs(got - expected) < 1e-6, `${name} ${wp.id}: ${got} vs ${expected}`);
    }
  }
});
