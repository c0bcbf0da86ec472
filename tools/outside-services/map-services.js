// The driver map's outside services, for browser and shell tests, made on request from
// real data: vector tiles of the Monaco extract (streets and their names in the
// OpenMapTiles schema), the TileJSON, the bright style aimed at this server, a sprite at
// 1x and 2x, glyph ranges drawn from a Debian font, shaded-relief tiles, the weather
// forecast and the web-font style sheet.
//
//   const services = await startOutsideServices();
//   const map = await mountMapServices(services, { newPage });   // newPage of the harness
//   map.settings    // QUORVANEL_SETTING_* values that aim the pages at this server
//   map.weather     // the forecast reply; replace it to change what the page shows
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { GeoJSONVT } from '@maplibre/geojson-vt';
import { fromGeojsonVt } from '@maplibre/vt-pbf';
import Pbf from 'pbf';
import { MONACO_EXTRACT, REPO_ROOT } from './paths.js';

export const FONT_STACK = 'Noto Sans Regular';
const FONT_FILE = '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf';
const STYLE_FILE = path.join(REPO_ROOT, 'assets/map-style-bright.json');
const TINY_SDF = path.join(REPO_ROOT, 'node_modules/@mapbox/tiny-sdf/index.js');
// Monaco's centre, for tests that frame the map there.
export const MONACO = { lat: 43.7333, lon: 7.4167 };

// Icon name -> [size at 1x, colour]; every icon the style names.
const ICONS = {
  bus_11: [11, [37, 99, 235]],
  shop_11: [11, [217, 119, 6]],
  park_11: [11, [22, 163, 74]],
  circle_11: [11, [100, 116, 139]],
  dot_9: [9, [51, 51, 51]],
};
export const SPRITE_ICONS = Object.keys(ICONS);
// The OpenMapTiles schema's layers.
export const SCHEMA_LAYERS = [
  'water', 'waterway', 'landcover', 'landuse', 'mountain_peak', 'park', 'boundary', 'aeroway',
  'transportation', 'building', 'water_name', 'transportation_name', 'place', 'housenumber', 'poi',
  'aerodrome_label',
];

// --- PNG -------------------------------------------------------------------------
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(zlib.crc32(Buffer.concat([head.subarray(4), data])) >>> 0, 0);
  return Buffer.concat([head, data, crc]);
}

// An RGBA image (`pixels` width × height × 4) as PNG bytes.
export function encodePng(width, height, pixels) {
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y += 1) {
    raw[y * (width * 4 + 1)] = 0;
    Buffer.from(pixels.buffer, pixels.byteOffset + y * width * 4, width * 4).copy(raw, y * (width * 4 + 1) + 1);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

function buildSprite(ratio) {
  const entries = Object.entries(ICONS);
  const width = entries.reduce((sum, [, [size]]) => sum + size * ratio, 0);
  const height = 11 * ratio;
  const pixels = new Uint8Array(width * height * 4);
  const index = {};
  let x0 = 0;
  for (const [name, [size, rgb]] of entries) {
    const s = size * ratio;
    index[name] = { x: x0, y: 0, width: s, height: s, pixelRatio: ratio };
    const r = s / 2;
    for (let y = 0; y < s; y += 1) {
      for (let x = 0; x < s; x += 1) {
        const d = Math.hypot(x + 0.5 - r, y + 0.5 - r);
        if (d > r) continue;
        const at = (y * width + x0 + x) * 4;
        const ring = d > r - ratio;
        pixels.set(ring ? [255, 255, 255, 255] : [...rgb, 255], at);
      }
    }
    x0 += s;
  }
  return { json: index, png: encodePng(width, height, pixels) };
}

function buildReliefTile() {
  const size = 256;
  const pixels = new Uint8Array(size * size * 4);
  for (let y = 0; y < size; y += 1) {
    for (let x = 0; x < size; x += 1) {
      const shade = 190 + Math.round(30 * Math.sin(x / 23) * Math.cos(y / 31));
      pixels.set([shade, shade - 6, shade - 14, 255], (y * size + x) * 4);
    }
  }
  return encodePng(size, size, pixels);
}

// --- Vector tiles ------------------------------------------------------------------
const ROAD_CLASSES = {
  motorway: 'motorway',
  trunk: 'trunk',
  primary: 'primary',
  secondary: 'secondary',
  tertiary: 'tertiary',
  residential: 'minor',
  unclassified: 'minor',
  living_street: 'minor',
  road: 'minor',
  service: 'service',
  track: 'track',
  footway: 'path',
  path: 'path',
  pedestrian: 'path',
  steps: 'path',
  cycleway: 'path',
};

// The extract's roads in the schema's classes, read once: { cls, link, brunnel, name,
// coordinates } with [lon, lat] points. The raster stand-in draws the same roads.
let roads;
export function monacoRoads() {
  if (roads) return roads;
  const { elements } = JSON.parse(fs.readFileSync(MONACO_EXTRACT, 'utf8'));
  const nodes = new Map(elements.filter((e) => e.type === 'node').map((n) => [n.id, [n.lon, n.lat]]));
  roads = [];
  for (const way of elements) {
    const highway = way.type === 'way' ? way.tags?.highway : undefined;
    if (!highway) continue;
    const link = highway.endsWith('_link');
    const cls = ROAD_CLASSES[link ? highway.slice(0, -5) : highway];
    if (!cls) continue;
    const coordinates = way.nodes.map((id) => nodes.get(id)).filter(Boolean);
    if (coordinates.length < 2) continue;
    const brunnel = way.tags.tunnel ? 'tunnel' : way.tags.bridge ? 'bridge' : undefined;
    roads.push({ cls, link, brunnel, name: way.tags.name, coordinates });
  }
  return roads;
}

function streetLayers() {
  const features = [];
  const names = [];
  for (const { cls, link, brunnel, name, coordinates } of monacoRoads()) {
    const geometry = { type: 'LineString', coordinates };
    const properties = { class: cls, ...(link ? { ramp: 1 } : {}), ...(brunnel ? { brunnel } : {}) };
    features.push({ type: 'Feature', properties, geometry });
    if (name) names.push({ type: 'Feature', properties: { class: cls, name }, geometry });
  }
  const options = { maxZoom: 14, indexMaxZoom: 4, tolerance: 3, extent: 4096, buffer: 64 };
  return {
    transportation: new GeoJSONVT({ type: 'FeatureCollection', features }, options),
    transportation_name: new GeoJSONVT({ type: 'FeatureCollection', features: names }, options),
  };
}

function tileBytes(indexes, z, x, y) {
  const layers = {};
  for (const [name, index] of Object.entries(indexes)) {
    const tile = index.getTile(z, x, y);
    if (tile) layers[name] = tile;
  }
  return Buffer.from(fromGeojsonVt(layers, { version: 2, extent: 4096 }));
}

// --- Glyphs ------------------------------------------------------------------------
// Signed distance fields come from the browser's canvas (TinySDF) with the Debian font;
// node encodes them as MapLibre glyph ranges.
async function drawGlyphs(newPage, baseUrl) {
  const { page, context } = await newPage();
  try {
    await page.goto(`${baseUrl}/glyph-maker/index.html`);
    return await page.evaluate(async (base) => {
      const face = new FontFace('QvGlyphs', `url(${base}/glyph-maker/font.ttf)`);
      document.fonts.add(await face.load());
      const { default: TinySDF } = await import(`${base}/glyph-maker/tiny-sdf.js`);
      const sdf = new TinySDF({ fontSize: 24, buffer: 3, radius: 8, cutoff: 0.25, fontFamily: 'QvGlyphs' });
      const glyphs = [];
      for (let id = 0; id < 512; id += 1) {
        const g = sdf.draw(String.fromCharCode(id));
        glyphs.push({
          id,
          data: Array.from(g.data),
          width: g.glyphWidth,
          height: g.glyphHeight,
          left: g.glyphLeft,
          top: g.glyphTop,
          advance: Math.round(g.glyphAdvance),
        });
      }
      return glyphs;
    }, baseUrl);
  } finally {
    await context.close();
  }
}

function glyphRange(glyphs, start) {
  const pbf = new Pbf();
  pbf.writeMessage(
    1,
    (stack, out) => {
      out.writeStringField(1, FONT_STACK);
      out.writeStringField(2, `${start}-${start + 255}`);
      for (const g of stack) {
        out.writeMessage(
          3,
          (glyph, o) => {
            o.writeVarintField(1, glyph.id);
            if (glyph.width > 0 && glyph.height > 0) o.writeBytesField(2, Uint8Array.from(glyph.data));
            o.writeVarintField(3, glyph.width);
            o.writeVarintField(4, glyph.height);
            o.writeSVarintField(5, glyph.left);
            // Server glyphs measure the top from an origin above the em box.
            o.writeSVarintField(6, glyph.top - 26);
            o.writeVarintField(7, glyph.advance);
          },
          g,
        );
      }
    },
    glyphs.filter((g) => g.id >= start && g.id < start + 256),
  );
  return Buffer.from(pbf.finish());
}

// --- Mounting ------------------------------------------------------------------------
function send(res, type, body, status = 200) {
  res.writeHead(status, { 'content-type': type, 'access-control-allow-origin': '*' }).end(body);
}

export async function mountMapServices(services, { newPage } = {}) {
  const base = services.url;
  const indexes = streetLayers();
  const sprites = { 1: buildSprite(1), 2: buildSprite(2) };
  const relief = buildReliefTile();
  const style = JSON.parse(fs.readFileSync(STYLE_FILE, 'utf8'));
  const state = {
    weather: { current: { temperature_2m: 72.6, weathercode: 0 } },
    glyphRanges: new Map(),
  };

  services.route('GET', '/glyph-maker/index.html', (req, res) => send(res, 'text/html', '<!doctype html><title>glyphs</title>'));
  services.route('GET', '/glyph-maker/font.ttf', (req, res) => send(res, 'font/ttf', fs.readFileSync(FONT_FILE)));
  services.route('GET', '/glyph-maker/tiny-sdf.js', (req, res) => send(res, 'text/javascript', fs.readFileSync(TINY_SDF)));
  services.route('GET', '/planet', (req, res) =>
    send(res, 'application/json', JSON.stringify({
      tilejson: '3.0.0',
      tiles: [`${base}/planet/{z}/{x}/{y}.pbf`],
      minzoom: 0,
      maxzoom: 14,
      bounds: [7.40, 43.72, 7.44, 43.76],
      // The whole schema is announced; the tiles carry its street layers.
      vector_layers: SCHEMA_LAYERS.map((id) => ({ id, fields: {} })),
    })),
  );
  services.routePrefix('GET', '/planet/', (req, res, { url }) => {
    const match = /^\/planet\/(\d+)\/(\d+)\/(\d+)\.pbf$/.exec(url.pathname);
    if (!match) return send(res, 'text/plain', 'not found', 404);
    const [z, x, y] = match.slice(1).map(Number);
    return send(res, 'application/x-protobuf', tileBytes(indexes, z, x, y));
  });
  services.route('GET', '/styles/bright', (req, res) => send(res, 'application/json', JSON.stringify(map.style())));
  for (const [suffix, ratio] of [['', 1], ['@2x', 2]]) {
    services.route('GET', `/sprites/ofm_f384/ofm${suffix}.json`, (req, res) => send(res, 'application/json', JSON.stringify(sprites[ratio].json)));
    services.route('GET', `/sprites/ofm_f384/ofm${suffix}.png`, (req, res) => send(res, 'image/png', sprites[ratio].png));
  }
  services.routePrefix('GET', '/fonts/', async (req, res, { url }) => {
    const match = /^\/fonts\/([^/]+)\/(\d+)-(\d+)\.pbf$/.exec(url.pathname);
    const start = match ? Number(match[2]) : NaN;
    if (!match || decodeURIComponent(match[1]) !== FONT_STACK || !state.glyphRanges.has(start)) {
      return send(res, 'text/plain', 'not found', 404);
    }
    return send(res, 'application/x-protobuf', state.glyphRanges.get(start));
  });
  services.routePrefix('GET', '/natural_earth/ne2sr/', (req, res) => send(res, 'image/png', relief));
  services.route('GET', '/v1/forecast', (req, res) => send(res, 'application/json', JSON.stringify(map.weather)));
  services.route('GET', '/css2', (req, res) =>
    send(res, 'text/css', `@font-face { font-family: 'Comfortaa'; font-weight: 400 700; src: url(${base}/glyph-maker/font.ttf) format('truetype'); }\n`),
  );

  if (newPage) {
    const glyphs = await drawGlyphs(newPage, base);
    for (const start of [0, 256]) state.glyphRanges.set(start, glyphRange(glyphs, start));
  }

  const map = {
    get weather() {
      return state.weather;
    },
    set weather(value) {
      state.weather = value;
    },
    style: () => ({
      ...style,
      sources: {
        openmaptiles: { ...style.sources.openmaptiles, url: `${base}/planet` },
        ne2_shaded: { ...style.sources.ne2_shaded, tiles: [`${base}/natural_earth/ne2sr/{z}/{x}/{y}.png`] },
      },
      sprite: `${base}/sprites/ofm_f384/ofm`,
      glyphs: `${base}/fonts/{fontstack}/{range}.pbf`,
    }),
    settings: {
      QUORVANEL_SETTING_VECTOR_TILE_BASE_URL: base,
      QUORVANEL_SETTING_RELIEF_TILE_URL_TEMPLATE: `${base}/natural_earth/ne2sr/{z}/{x}/{y}.png`,
      QUORVANEL_SETTING_WEATHER_BASE_URL: base,
      QUORVANEL_SETTING_WEB_FONT_CSS_URL: `${base}/css2?family=Comfortaa:wght@400;700&display=swap`,
    },
    glyphRangeCount: () => state.glyphRanges.size,
  };
  return map;
}
