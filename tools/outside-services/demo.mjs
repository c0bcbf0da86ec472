// The outside services of make run's offline demo, on loopback, made from the Monaco
// extract: the driver map's vector tiles, style, sprites, glyphs and weather, the
// console's raster tiles and geocoders (the extract's named streets), the route and trip
// service answered by our own engine, an Overpass interpreter for the route sync and
// an update host that offers no update (HTTPS on loopback, its own certificate).
// Before it answers, the application's own graph of the demo route is built (once) in
// its data folder, as a route sync would leave it.
//
//   node tools/outside-services/demo.mjs BUILD_DIR
//     QV_SERVICES_PORT   port on 127.0.0.1 (54323; 0: any free one)
//     QV_DEMO_ROUTE      the route whose graph is built (1)
// Prints the QUORVANEL_SETTING_*, QUORVANEL_OVERPASS_ENDPOINTS and QUORVANEL_UPDATE_*
// lines that aim the window at it, then "outside services ready"; it runs until it is ended. Its log goes
// to stderr.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { mountGeoServices } from './geo-services.js';
import { mountMapServices } from './map-services.js';
import { startOutsideServices } from './outside-services.js';
import { MONACO_EXTRACT } from './paths.js';
import { mountRasterTiles } from './raster-tiles.js';
import { MONACO_BOX, buildMonacoGraph, mountRoutingService } from './routing-service.js';
import { mountTripService } from './trip-service.js';
import { startUpdateHost } from './update-host.js';

const build = path.resolve(process.argv[2] ?? 'build');
const port = Number(process.env.QV_SERVICES_PORT ?? 54323);
const routeNumber = Number(process.env.QV_DEMO_ROUTE ?? 1);
process.env.QV_BUILD_DIR = build;
const log = (text) => process.stderr.write(`outside services: ${text}\n`);

// The extract's named streets as geocoder places: each at the middle of its way.
function streetPlaces(extract) {
  const { elements } = JSON.parse(extract);
  const nodes = new Map(elements.filter((e) => e.type === 'node').map((n) => [n.id, n]));
  const seen = new Set();
  const places = [];
  for (const way of elements) {
    const name = way.type === 'way' ? way.tags?.name : null;
    if (!name || seen.has(name)) continue;
    const middle = nodes.get(way.nodes[Math.floor(way.nodes.length / 2)]);
    if (!middle) continue;
    seen.add(name);
    const address = `${name}, Monaco`;
    places.push({
      address,
      lat: middle.lat,
      lon: middle.lon,
      properties: { name, street: name, city: 'Monaco', country: 'Monaco', countrycode: 'MC' },
    });
  }
  return places;
}

// Glyphs are drawn in a browser's canvas; without one the map draws without labels.
async function glyphBrowser() {
  try {
    const { chromium } = await import('playwright-core');
    const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] });
    const newPage = async () => {
      const context = await browser.newContext();
      return { context, page: await context.newPage() };
    };
    return { newPage, close: () => browser.close() };
  } catch (error) {
    log(`no browser to draw the map's glyphs (${error.message.split('\n')[0]}): labels stay blank`);
    return null;
  }
}

// The application's own graph for the demo route, in the window's data folder.
async function ensureAppGraph(overpassUrl) {
  const invoke = path.join(build, 'qv-invoke');
  const call = async (args) => {
    const { stdout } = await promisify(execFile)(invoke, args, { timeout: 120_000, maxBuffer: 64 << 20 });
    return JSON.parse(stdout.split('\n')[0]);
  };
  const has = await call(['has_routing_graph', JSON.stringify({ routeNumber })]);
  if (has.ok === true) return;
  log(`building the local graph of route ${routeNumber} from the Monaco extract`);
  const built = await call(['--overpass', overpassUrl, 'build_routing_graph', JSON.stringify({ routeNumber, ...MONACO_BOX })]);
  if (!('ok' in built)) throw new Error(`the local graph was not built: ${built.err}`);
}

const extract = fs.readFileSync(MONACO_EXTRACT);
const services = await startOutsideServices({ port });
services.route('POST', '/api/interpreter', (req, res) => res.writeHead(200, { 'content-type': 'application/json' }).end(extract));
const overpassUrl = `${services.url}/api/interpreter`;

const updates = await startUpdateHost();
const graph = await buildMonacoGraph({ routeNumber });
const stop = async () => {
  await services.stop();
  await updates.stop();
  await graph.close();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);

mountRoutingService(services, graph);
mountTripService(services, graph);
const geo = mountGeoServices(services, { places: streetPlaces(extract) });
const tiles = mountRasterTiles(services);
const browser = await glyphBrowser();
let map;
try {
  map = await mountMapServices(services, { newPage: browser?.newPage });
} finally {
  await browser?.close();
}
await ensureAppGraph(overpassUrl);

const settings = {
  ...geo.settings,
  ...map.settings,
  // The engine's routes, not the geocoders' straight lines.
  QUORVANEL_SETTING_OSRM_ROUTE_URL: services.url,
  QUORVANEL_SETTING_RASTER_TILE_URL_TEMPLATE: tiles.template,
  QUORVANEL_SETTING_DEFAULT_MAP_CENTER_LAT: '43.7384',
  QUORVANEL_SETTING_DEFAULT_MAP_CENTER_LON: '7.4246',
  QUORVANEL_SETTING_LIVE_MAP_CENTER_LAT: '43.7384',
  QUORVANEL_SETTING_LIVE_MAP_CENTER_LON: '7.4246',
  QUORVANEL_SETTING_LIVE_MAP_ZOOM: '14',
  // Nothing answers here: the street imagery stays off rather than leaving the machine.
  QUORVANEL_SETTING_STREET_VIEW_BASE_URL: `${services.url}/street-view`,
  QUORVANEL_SETTING_GOOGLE_GEOCODE_BASE_URL: `${services.url}/google`,
  QUORVANEL_SETTING_MAPILLARY_BASE_URL: `${services.url}/mapillary`,
  QUORVANEL_OVERPASS_ENDPOINTS: overpassUrl,
  ...updates.settings,
};
for (const [name, value] of Object.entries(settings)) process.stdout.write(`${name}=${value}\n`);
process.stdout.write(`outside services ready at ${services.url}\n`);
