// One loopback HTTP server that stands in for the pages' outside services in browser
// tests. Later tests register what they need (routing server, tiles, geocoders, weather,
// update host) with `route`; the content-delivery part is built in:
//   GET /cdn/<package>@<version>/<file>  serves node_modules/<package>/<file> when the
//   installed version is <version> (scoped names such as @e965/xlsx work too).
import http from 'node:http';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { REPO_ROOT } from './paths.js';
import { applyFault } from './faults.js';

const NODE_MODULES = path.join(REPO_ROOT, 'node_modules');
const TYPES = { '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css', '.json': 'application/json' };

async function serveCdn(res, spec) {
  const match = /^((?:@[^/@]+\/)?[^/@]+)@([^/]+)\/(.+)$/.exec(spec);
  if (!match) return res.writeHead(404).end();
  const [, name, version, file] = match;
  const root = path.join(NODE_MODULES, name);
  const full = path.resolve(root, file);
  if (!full.startsWith(root + path.sep)) return res.writeHead(404).end();
  try {
    const pkg = JSON.parse(await readFile(path.join(root, 'package.json'), 'utf8'));
    if (pkg.version !== version) return res.writeHead(404).end(`installed ${name} is ${pkg.version}`);
    const body = await readFile(full);
    res.writeHead(200, {
      'content-type': TYPES[path.extname(full)] ?? 'application/octet-stream',
      'access-control-allow-origin': '*',
    });
    return res.end(body);
  } catch {
    return res.writeHead(404).end();
  }
}

// Answers { url, cdnUrl, requests, route(method, pathname, handler),
// routePrefix(method, prefix, handler), stop() }: an exact path first, then the first
// prefix that matches. handler(req, res, { url, body }) writes the answer; `requests` logs every request
// as { method, url } (url a URL object) for assertions. `port` 0 takes any free one.
export async function startOutsideServices({ port = 0 } = {}) {
  const routes = new Map();
  const prefixes = [];
  const requests = [];
  const faults = new Map();
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    requests.push({ method: req.method, url });
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const body = Buffer.concat(chunks);
    res.setHeader('access-control-allow-origin', '*');
    if (req.method === 'OPTIONS') {
      res.setHeader('access-control-allow-headers', '*');
      res.setHeader('access-control-allow-methods', 'GET, POST, OPTIONS');
      return res.writeHead(204).end();
    }
    if (await applyFault(faults, req, res, url.pathname)) return;
    const handler = routes.get(`${req.method} ${url.pathname}`);
    if (handler) return handler(req, res, { url, body });
    const prefixed = prefixes.find((p) => p.method === req.method && url.pathname.startsWith(p.prefix));
    if (prefixed) return prefixed.handler(req, res, { url, body });
    if (req.method === 'GET' && url.pathname.startsWith('/cdn/')) return serveCdn(res, url.pathname.slice(5));
    return res.writeHead(404).end();
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  const url = `http://127.0.0.1:${server.address().port}`;
  return {
    url,
    cdnUrl: `${url}/cdn`,
    requests,
    faults,
    route: (method, pathname, handler) => routes.set(`${method.toUpperCase()} ${pathname}`, handler),
    routePrefix: (method, prefix, handler) => prefixes.push({ method: method.toUpperCase(), prefix, handler }),
    stop: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// Helper for route handlers: a JSON answer.
export function sendJson(res, value, status = 200) {
  res.writeHead(status, { 'content-type': 'application/json' }).end(JSON.stringify(value));
}

// The driver map's tiles, style, sprite, glyphs, relief, weather and web font.
export { mountMapServices } from './map-services.js';
export { mountGeoServices } from './geo-services.js';
export { buildMonacoGraph, mountRoutingService, routingShellCommands } from './routing-service.js';
// Raster tiles of the console's maps and the PDF map image.
export { mountRasterTiles } from './raster-tiles.js';
export { mountOsrmStandIn } from './osrm-stand-in.js';
export { CURB_JPEG, CURB_PNG, CURB_WEBP, mountCurbImagery } from './curb-imagery.js';
export { mountGoogleGeocoder } from './google-geocode.js';
// The OSRM trip service over the same graph.
export { mountTripService } from './trip-service.js';
