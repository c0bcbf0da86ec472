// Where the stand-ins find the project's own files: the map style, the installed npm
// packages and the OpenStreetMap extracts they serve.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const REPO_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
