// The pages' backend client. The client library is the vendor UMD bundle, a classic
// script that defines `globalThis.supabase`; a page loads it with
// <script src=".../vendor/supabase.js"></script> before its modules, and this module
// builds the one team-scoped client of the page from the two backend settings.
// Node tests reach the same code through `createBackendClient` with the npm package's
// `createClient`.
import { BACKEND_URL, BACKEND_KEY, TEAM_TOKEN_HEADER } from './settings.js';
import { withTeamScope } from './team-scope.js';
import { getDeviceToken } from './team-auth.js';
import { PAGE_ROWS, readAllPages } from './row-pages.js';

// Wraps `baseFetch` so that every request carries the device token, read at request
// time: a sign-in takes effect without rebuilding any client.
export function createTeamTokenFetch(getToken = getDeviceToken, baseFetch = globalThis.fetch) {
  return (input, init = {}) => {
    const token = getToken();
    if (!token) return baseFetch(input, init);
    const headers = new Headers(init.headers ?? (input instanceof Request ? input.headers : undefined));
    headers.set(TEAM_TOKEN_HEADER, token);
    return baseFetch(input, { ...init, headers });
  };
}

export function createBackendClient({
  createClient,
  url = BACKEND_URL,
  key = BACKEND_KEY,
  getToken = getDeviceToken,
  resolveTeamId,
  fetch = globalThis.fetch,
}) {
  const client = createClient(url, key, {
    // The pages use no accounts of the backend's own authentication service.
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    global: { fetch: createTeamTokenFetch(getToken, (...args) => fetch(...args)) },
  });
  return withTeamScope(client, resolveTeamId);
}

function loadedLibrary() {
  const library = globalThis.supabase;
  if (!library || typeof library.createClient !== 'function') {
    throw new Error('quorvanel: backend client library not loaded (vendor/supabase.js must load before the page modules)');
  }
  return library;
}

export const supabase = createBackendClient({ createClient: loadedLibrary().createClient });

// Error codes the pages interpret.
export const ERROR_CODES = Object.freeze({
  UNDEFINED_TABLE: '42P01',
  UNIQUE_VIOLATION: '23505',
  FOREIGN_KEY_VIOLATION: '23503',
});

export { PAGE_ROWS };

// Every row of `table` past the server's 1000-row cap (see readAllPages), through the
// page's client unless another is given.
export function fetchAllRows(table, applyOrder, client = supabase, columns = '*', options = {}) {
  return readAllPages(client, table, applyOrder, columns, options);
}

function errorText(error) {
  return [error?.message, error?.details, error?.hint]
    .filter((part) => typeof part === 'string' && part)
    .join(' ')
    .toLowerCase();
}

// True when `error` says the request named a column the database lacks. `terms` are
// the lower-case fragments that identify that failure for one request, such as
// ['weekdays', 'schema cache', 'column'].
export function isMissingColumnError(error, terms) {
  if (!error) return false;
  const message = String(error.message ?? '').toLowerCase();
  return terms.some((term) => message.includes(term));
}

// Copies of `rows` (one object or an array) without the named columns.
export function omitColumns(rows, columns) {
  const strip = (row) => {
    const copy = { ...row };
    for (const column of columns) delete copy[column];
    return copy;
  };
  return Array.isArray(rows) ? rows.map(strip) : strip(rows);
}

// Sends a request that may name newer optional columns. `attempt(dropped)` sends it
// without the columns in `dropped` and answers `{ data, error }`. When the answer is a
// missing-column error (per `terms`), the request is sent again with the next set of
// `dropSteps`; any other error, or an error after the last step, is final. Answers the
// last result with `dropped`, the columns left out of the request that succeeded.
export async function retryWithoutOptionalColumns(attempt, dropSteps, terms) {
  let dropped = [];
  let result = await attempt(dropped);
  for (const step of dropSteps) {
    if (!isMissingColumnError(result.error, terms)) break;
    dropped = [...step];
    result = await attempt(dropped);
  }
  return { ...result, dropped: result.error ? [] : dropped };
}

// True when `error` means the named table does not exist on this database.
export function isMissingTableError(error, table) {
  if (!error) return false;
  if (error.code === ERROR_CODES.UNDEFINED_TABLE) return true;
  const text = errorText(error);
  return (
    text.includes(table) &&
    ['does not exist', 'could not find', 'schema cache', 'undefined table'].some((p) => text.includes(p))
  );
}

// The team's active drivers ordered by name, from `map_users`, or from the legacy
// `map_drivers` on a database that has no users table yet. When the legacy read fails
// too, the first error stands.
export async function fetchDriverRows(columns = '*', client = supabase) {
  const users = await client
    .from('map_users')
    .select(columns)
    .eq('active', true)
    .eq('role', 'driver')
    .order('name');
  if (!users.error || !isMissingTableError(users.error, 'map_users')) return users;
  const legacy = await client.from('map_drivers').select(columns).eq('active', true).order('name');
  return legacy.error ? users : legacy;
}
