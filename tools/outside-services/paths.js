// Where the stand-ins find the project's own files: the map style, the installed npm
// packages and the OpenStreetMap extracts they serve.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const REPO_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
// The extracts live in the project's data/osm; QV_OSM_DIR names another place.
export const OSM_DIR = process.env.QV_OSM_DIR ?? path.join(REPO_ROOT, 'data/osm');
export const MONACO_EXTRACT = path.join(OSM_DIR, 'monaco.overpass.json');
