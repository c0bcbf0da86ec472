// What the admin console benchmarks share: the real local backend with the pages served
// beside it, one headless Chromium, outside services on loopback where a bench's pages
// need them, and a team with its administrator.
import { startBackend } from '../tests/backend/harness.js';
import { launchBrowser } from '../tests/e2e/browser/harness.js';
import { mountGeoServices, mountRasterTiles, startOutsideServices } from '../tests/e2e/fakes/outside-services.js';
import { addUsers, newTeam, startPages } from '../tests/e2e/admin/support.js';

// `geo` mounts the geocoders and trip services, `tiles` the raster tiles; their settings
// are in the environment before the backend and the pages start, which read them.
export async function startConsoleBench({ geo = false, tiles = false } = {}) {
  const services = geo || tiles ? await startOutsideServices() : null;
  if (geo) Object.assign(process.env, mountGeoServices(services).settings);
  if (tiles) process.env.QUORVANEL_SETTING_RASTER_TILE_URL_TEMPLATE = mountRasterTiles(services).template;
  const backend = await startBackend();
  const pages = await startPages(backend);
  const browser = await launchBrowser();
  const stop = async () => {
    await browser.close();
    await pages.stop();
    await backend.stop();
    await services?.stop();
  };
  return { backend, pages, browser, stop };
}

// A new team whose administrator Ann signs in to the console.
export async function benchTeam(backend, name = 'Bench Crew') {
  const team = await newTeam(backend, name);
  await addUsers(backend, team, [{ name: 'Ann', role: 'administrator' }]);
  return team;
}
