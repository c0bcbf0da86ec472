// Raster map tiles for the console's Leaflet maps and the PDF's map image: 256-pixel
// PNGs made at start, one colour per host letter, served with CORS under
// /tiles/<s>/<z>/<x>/<y>.png, and without CORS under /tiles-nocors/ (a canvas that
// draws one can no longer be read back).
//
//   const tiles = mountRasterTiles(services);
//   tiles.template        // {s}-template for QUORVANEL_SETTING_RASTER_TILE_URL_TEMPLATE
//   tiles.noCorsTemplate
//   tiles.served()        // how many tiles were answered so far
import { encodePng } from './map-services.js';

const COLORS = { a: [200, 220, 200], b: [210, 205, 230], c: [230, 215, 190] };

function tile([r, g, b]) {
  const pixels = new Uint8Array(256 * 256 * 4);
  for (let i = 0; i < 256 * 256; i += 1) {
    const edge = i % 256 === 0 || i < 256;
    pixels.set(edge ? [120, 120, 120, 255] : [r, g, b, 255], i * 4);
  }
  return encodePng(256, 256, pixels);
}

export function mountRasterTiles(services) {
  const pngs = Object.fromEntries(Object.entries(COLORS).map(([s, rgb]) => [s, tile(rgb)]));
  let served = 0;
  const answer = (cors) => (req, res, { url }) => {
    const match = /^\/tiles(?:-nocors)?\/([abc])\/(\d+)\/(\d+)\/(\d+)\.png$/.exec(url.pathname);
    if (!match) return res.writeHead(404).end();
    if (!cors) res.removeHeader('access-control-allow-origin');
    served += 1;
    return res.writeHead(200, { 'content-type': 'image/png', 'cache-control': 'no-store' }).end(pngs[match[1]]);
  };
  services.routePrefix('GET', '/tiles/', answer(true));
  services.routePrefix('GET', '/tiles-nocors/', answer(false));
  return {
    template: `${services.url}/tiles/{s}/{z}/{x}/{y}.png`,
    noCorsTemplate: `${services.url}/tiles-nocors/{s}/{z}/{x}/{y}.png`,
    served: () => served,
  };
}
