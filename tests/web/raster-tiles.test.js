// The raster tile stand-in that the console's maps draw in the tests and in make run's
// demo: its tiles show the Monaco extract's streets where they lie, and nothing where
// the extract has none.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';

import { MONACO_EXTRACT } from '../../tools/outside-services/paths.js';
import { mountRasterTiles, startOutsideServices } from '../../tools/outside-services/outside-services.js';
import { decodePng } from '../e2e/shell/png-pixels.js';
import { fileLimit, hookLimit, testLimit } from '../support/limits.js';

fileLimit(import.meta);

let services, tiles;
before(async () => {
  services = await startOutsideServices();
  tiles = mountRasterTiles(services);
}, hookLimit);
after(() => services?.stop(), hookLimit);

// The tile of the stand-in holding a point at zoom z, and the point's pixel in it.
async function tileAt(lon, lat, z) {
  const scale = 256 * 2 ** z;
  const sin = Math.sin((lat * Math.PI) / 180);
  const wx = ((lon + 180) / 360) * scale;
  const wy = (0.5 - Math.log((1 + sin) / (1 - sin)) / (4 * Math.PI)) * scale;
  const [x, y] = [Math.floor(wx / 256), Math.floor(wy / 256)];
  const url = tiles.template.replace('{s}', 'a').replace('{z}', z).replace('{x}', x).replace('{y}', y);
  const res = await fetch(url, { signal: AbortSignal.timeout(10_000) });
  assert.equal(res.status, 200, url);
  const png = decodePng(Buffer.from(await res.arrayBuffer()));
  return { png, px: Math.floor(wx - x * 256), py: Math.floor(wy - y * 256) };
}

// The tile's ground: its most common colour.
function ground(png) {
  const seen = new Map();
  for (let y = 0; y < png.height; y += 1) {
    for (let x = 0; x < png.width; x += 1) {
      const key = png.at(x, y).join(',');
      seen.set(key, (seen.get(key) ?? 0) + 1);
    }
  }
  return [...seen].sort((a, b) => b[1] - a[1])[0][0];
}

// A named street of the extract: the middle point of its longest way.
function street(highway) {
  const { elements } = JSON.parse(fs.readFileSync(MONACO_EXTRACT, 'utf8'));
  const nodes = new Map(elements.filter((e) => e.type === 'node').map((n) => [n.id, n]));
  const way = elements.filter((e) => e.type === 'way' && e.tags?.highway === highway && e.tags.name)
    .sort((a, b) => b.nodes.length - a.nodes.length)[0];
  const middle = nodes.get(way.nodes[Math.floor(way.nodes.length / 2)]);
  return { name: way.tags.name, lon: middle.lon, lat: middle.lat };
}

test('a tile over a street of the extract shows the street where it lies', testLimit, async () => {
  for (const [highway, z] of [['primary', 16], ['residential', 17], ['secondary', 15]]) {
    const { name, lon, lat } = street(highway);
    const { png, px, py } = await tileAt(lon, lat, z);
    assert.notEqual(png.at(px, py).join(','), ground(png), `${name} (${highway}) at zoom ${z}: road pixels at its point`);
  }
});

test('a tile where the extract has no street is plain ground', testLimit, async () => {
  // Out at sea, east of the extract.
  const { png } = await tileAt(7.52, 43.70, 15);
  const plain = ground(png);
  for (let y = 0; y < png.height; y += 8) {
    for (let x = 0; x < png.width; x += 8) assert.equal(png.at(x, y).join(','), plain, `pixel ${x},${y}`);
  }
});
