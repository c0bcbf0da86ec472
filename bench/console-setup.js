// What the admin console benchmarks share: the console tests' stack (the real local
// backend, the pages served beside it, one headless Chromium, and outside services on
// loopback where a bench's pages need them), and a team with its administrator.
import { mountGeoServices, mountRasterTiles } from '../tools/outside-services/outside-services.js';
import { addUsers, consoleStack, newTeam } from '../tests/e2e/admin/support.js';

// `geo` mounts the geocoders and trip services, `tiles` the raster tiles; their settings
// are in the environment before the backend and the pages start, which read them.
export async function startConsoleBench({ geo = false, tiles = false } = {}) {
  const stack = consoleStack();
  const outside = (services) => {
    if (geo) Object.assign(process.env, mountGeoServices(services).settings);
    if (tiles) process.env.QUORVANEL_SETTING_RASTER_TILE_URL_TEMPLATE = mountRasterTiles(services).template;
  };
  const { backend, pages, browser } = await stack.start({ outside: geo || tiles ? outside : undefined });
  return { backend, pages, browser, stop: () => stack.stop() };
}

// A new team whose administrator Ann signs in to the console.
export async function benchTeam(backend, name = 'Bench Crew') {
  const team = await newTeam(backend, name);
  await addUsers(backend, team, [{ name: 'Ann', role: 'administrator' }]);
  return team;
}
