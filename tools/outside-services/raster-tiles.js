// Raster map tiles for the console's Leaflet maps and the PDF's map image: 256-pixel
// PNGs of the Monaco extract's roads (the ones the vector stand-in serves) on a plain
// ground, drawn when first asked for and kept, served with CORS under
// /tiles/<s>/<z>/<x>/<y>.png, and without CORS under /tiles-nocors/ (a canvas that
// draws one can no longer be read back).
//
//   const tiles = mountRasterTiles(services);
//   tiles.template        // {s}-template for QUORVANEL_SETTING_RASTER_TILE_URL_TEMPLATE
//   tiles.noCorsTemplate
//   tiles.served()        // how many tiles were answered so far
//
//   tilePixel(lon, lat, z) // { x, y, px, py }: the tile holding a point and its pixel there
//   ROAD_FILL             // the colours roads are drawn in, by class
import { encodePng, monacoRoads } from './map-services.js';

const SIZE = 256;
const GROUND = [242, 239, 233];
const CASING = [176, 166, 154];
export const ROAD_FILL = {
  motorway: [233, 144, 160],
  trunk: [249, 178, 156],
  primary: [252, 214, 164],
  secondary: [247, 250, 191],
  tertiary: [255, 255, 255],
  minor: [255, 255, 255],
  service: [255, 255, 255],
  track: [224, 210, 186],
  path: [250, 128, 114],
};
// Half the road's width in pixels at zoom 16; it halves with each zoom level out.
const HALF_WIDTH = { motorway: 5, trunk: 5, primary: 4.5, secondary: 4, tertiary: 3.5, minor: 3, service: 2, track: 1.5, path: 1 };
// Tiles kept at most; Leaflet asks for the same few again and again.
const KEPT = 4096;

// World pixel of a point at zoom z (Web Mercator, 256-pixel tiles).
function worldPixel(lon, lat, z) {
  const scale = SIZE * 2 ** z;
  const sin = Math.sin((lat * Math.PI) / 180);
  return [((lon + 180) / 360) * scale, (0.5 - Math.log((1 + sin) / (1 - sin)) / (4 * Math.PI)) * scale];
}

export function tilePixel(lon, lat, z) {
  const [wx, wy] = worldPixel(lon, lat, z);
  const x = Math.floor(wx / SIZE);
  const y = Math.floor(wy / SIZE);
  return { x, y, px: Math.floor(wx - x * SIZE), py: Math.floor(wy - y * SIZE) };
}

// Paints every pixel of the tile within `half` of the segment a-b.
function paintSegment(pixels, [ax, ay], [bx, by], half, rgb) {
  const x0 = Math.max(0, Math.floor(Math.min(ax, bx) - half));
  const x1 = Math.min(SIZE - 1, Math.ceil(Math.max(ax, bx) + half));
  const y0 = Math.max(0, Math.floor(Math.min(ay, by) - half));
  const y1 = Math.min(SIZE - 1, Math.ceil(Math.max(ay, by) + half));
  if (x0 > x1 || y0 > y1) return;
  const dx = bx - ax;
  const dy = by - ay;
  const length2 = dx * dx + dy * dy;
  const limit = half * half;
  for (let y = y0; y <= y1; y += 1) {
    for (let x = x0; x <= x1; x += 1) {
      const cx = x + 0.5;
      const cy = y + 0.5;
      const t = length2 === 0 ? 0 : Math.max(0, Math.min(1, ((cx - ax) * dx + (cy - ay) * dy) / length2));
      const ex = cx - (ax + t * dx);
      const ey = cy - (ay + t * dy);
      if (ex * ex + ey * ey <= limit) pixels.set(rgb, (y * SIZE + x) * 4);
    }
  }
}

function drawTile(z, x, y) {
  const pixels = new Uint8Array(SIZE * SIZE * 4);
  for (let i = 0; i < SIZE * SIZE; i += 1) pixels.set([...GROUND, 255], i * 4);
  const lines = [];
  for (const road of monacoRoads()) {
    const half = Math.max(0.6, HALF_WIDTH[road.cls] * 2 ** (z - 16));
    const points = road.coordinates.map(([lon, lat]) => {
      const [wx, wy] = worldPixel(lon, lat, z);
      return [wx - x * SIZE, wy - y * SIZE];
    });
    lines.push({ points, half, fill: ROAD_FILL[road.cls] });
  }
  // Every casing first, so that crossing roads join instead of cutting each other.
  for (const { points, half } of lines) {
    if (half < 1.5) continue;
    for (let i = 1; i < points.length; i += 1) paintSegment(pixels, points[i - 1], points[i], half + 1, CASING);
  }
  for (const { points, half, fill } of lines) {
    for (let i = 1; i < points.length; i += 1) paintSegment(pixels, points[i - 1], points[i], half, fill);
  }
  return encodePng(SIZE, SIZE, pixels);
}

export function mountRasterTiles(services) {
  const kept = new Map();
  const png = (z, x, y) => {
    const key = `${z}/${x}/${y}`;
    let bytes = kept.get(key);
    if (!bytes) {
      if (kept.size >= KEPT) kept.clear();
      bytes = drawTile(z, x, y);
      kept.set(key, bytes);
    }
    return bytes;
  };
  let served = 0;
  const answer = (cors) => (req, res, { url }) => {
    const match = /^\/tiles(?:-nocors)?\/([abc])\/(\d+)\/(\d+)\/(\d+)\.png$/.exec(url.pathname);
    if (!match) return res.writeHead(404).end();
    const [z, x, y] = match.slice(2).map(Number);
    if (z > 22 || x >= 2 ** z || y >= 2 ** z) return res.writeHead(404).end();
    if (!cors) res.removeHeader('access-control-allow-origin');
    served += 1;
    return res.writeHead(200, { 'content-type': 'image/png', 'cache-control': 'no-store' }).end(png(z, x, y));
  };
  services.routePrefix('GET', '/tiles/', answer(true));
  services.routePrefix('GET', '/tiles-nocors/', answer(false));
  return {
    template: `${services.url}/tiles/{s}/{z}/{x}/{y}.png`,
    noCorsTemplate: `${services.url}/tiles-nocors/{s}/{z}/{x}/{y}.png`,
    served: () => served,
  };
}
