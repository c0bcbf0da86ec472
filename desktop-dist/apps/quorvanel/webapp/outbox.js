// Everything collected on a run takes one write path: sent at once when online, queued
// on the device otherwise, and kept in memory when the device cannot store it either.
// The guarded drain and its schedule send what waits. `createOutbox` takes its
// dependencies so the rules run in node as well; the page's instance is wired below.
import { backendAnswers, drainOutbox as sharedDrain, writeRows, PROBE_TIMEOUT_MS, REQUEST_TIMEOUT_MS } from '../../../shared/drain-outbox.js';
import { derivedId, genId, shouldUpsertTable } from '../../../shared/gps-recording.js';
import { stampRows } from '../../../shared/team-scope.js';

export const OUTBOX_FIRST_DRAIN_MS = 4000;
export const OUTBOX_HEARTBEAT_MS = 20000;
export const LOCATION_BUFFER_BATCH = 200;

// Answers of the write path.
export const SENT = 'sent';
export const QUEUED = 'queued';
export const KEPT = 'kept';

// The browser's online flag: a hint only (see createReachability).
export const flagOnline = () => globalThis.navigator?.onLine !== false;

// Whether the backend can be reached: true while the browser's online flag says so;
// while it says offline (which WebKitGTK does on a machine without a default route, a
// backend on the local network answering all the same), one bounded request asks the
// backend itself, and callers that ask meanwhile share its answer.
export function createReachability({ client, isOnline = flagOnline, timeoutMs = PROBE_TIMEOUT_MS }) {
  let asking = null;
  return function reachable() {
    if (isOnline()) return Promise.resolve(true);
    asking ??= backendAnswers(client(), timeoutMs).finally(() => {
      asking = null;
    });
    return asking;
  };
}

// `isOnline`: the browser's online flag, under which rows are sent at once; `reachable`:
// whether the backend answers while the flag says offline, asked before a pass sends what
// waits (with nothing waiting, a pass makes no request and asks nothing).
export function createOutbox({
  client,
  store,
  teamId = () => null,
  isOnline = flagOnline,
  reachable = async () => isOnline(),
  timeoutMs = REQUEST_TIMEOUT_MS,
  locks,
  afterDrain = () => {},
}) {
  // Rows neither sent nor queued; each pass tries them again, oldest first.
  const kept = [];
  let running = false;

  const sameRow = (table, id) => (entry) => entry.table === table && id != null && entry.row?.id === id;

  async function queueOrKeep(table, row) {
    try {
      await store.enqueueOutbox(table, row);
      return QUEUED;
    } catch (error) {
      console.warn(`enqueueOutbox(${table}) failed:`, error?.message ?? error);
      kept.push({ table, row });
      return KEPT;
    }
  }

  // A row whose id already waits in the outbox goes behind it: sending it now would let
  // the next drain write the older queued row over it. So does a row of a run whose
  // session row still waits there (a fix or a pickup of a run resumed after a reload):
  // the server gets a run's session before anything recorded in it. Asked of the store's
  // index by row id where it has one: every fix asks, and the queue may be long.
  async function waitsInOutbox(table, row) {
    const sessionId = table === 'map_route_sessions' ? row.id : row.session_id;
    if (sessionId == null && row.id == null) return false;
    try {
      if (typeof store.outboxHolds === 'function') {
        return (await store.outboxHolds([['map_route_sessions', sessionId], [table, row.id]])).some(Boolean);
      }
      const items = await store.getOutboxItems();
      return items.some(sameRow('map_route_sessions', sessionId)) || items.some(sameRow(table, row.id));
    } catch {
      return false;
    }
  }

  // The outbox's key of the row just put there, or null when the device cannot store it.
  async function enqueueQuietly(table, row) {
    try {
      return await store.enqueueOutbox(table, row);
    } catch {
      // The send goes on; should it fail, queueOrKeep tries the store again and says so.
      return null;
    }
  }

  // `opts.onStored` marks a row that the caller counts as done before any answer, and
  // whose send the page may not outlive. Written by upsert on its id, it goes into the
  // outbox before the request; `onStored` is called once it is there (or once the device
  // cannot keep it), and a send the backend took takes it out again. A page that dies
  // meanwhile leaves it to the next drain, which upserts it onto the row the backend may
  // already hold.
  const flushOrQueue = (table, row, opts = {}) => write(table, row, opts, isOnline());

  async function write(table, row, opts, online) {
    const keepFirst = typeof opts.onStored === 'function';
    const stored = keepFirst ? opts.onStored : () => {};
    const upsert = Boolean(opts.upsert) || keepFirst || shouldUpsertTable(table);
    let stamped = stampRows(row, teamId() ?? null);
    if (upsert && (stamped.id === undefined || stamped.id === null)) stamped = { ...stamped, id: genId() };
    // A newer full row of the same id supersedes a kept older one.
    for (let i = kept.length - 1; i >= 0; i -= 1) if (sameRow(table, stamped.id)(kept[i])) kept.splice(i, 1);
    if (!online || (await waitsInOutbox(table, stamped))) {
      const where = await queueOrKeep(table, stamped);
      stored();
      return where;
    }
    const seq = keepFirst ? await enqueueQuietly(table, stamped) : null;
    stored();
    const error = await writeRows(client(), table, [stamped], { upsert, timeoutMs });
    if (!error) {
      if (seq !== null) await store.deleteOutboxItems([seq]).catch(() => {});
      return SENT;
    }
    console.warn(`${table} ${upsert ? 'upsert' : 'insert'} failed; queued offline:`, error?.message ?? error);
    return seq !== null ? QUEUED : queueOrKeep(table, stamped);
  }

  // Straight into the device's outbox, for a row that must outlast the page.
  const queue = (table, row) => queueOrKeep(table, stampRows(row, teamId() ?? null));

  let retrying = null;
  async function retryKeptOnce(online) {
    const pending = kept.splice(0, kept.length);
    for (const { table, row } of pending) {
      if (row.team_id && teamId() && row.team_id !== teamId()) {
        kept.push({ table, row });
        continue;
      }
      await write(table, row, {}, online);
    }
  }
  // One retry of the kept rows at a time; a call meanwhile waits for the running one.
  // `online`: a pass that found the backend answering sends them whatever the flag says.
  function retryKept(online = isOnline()) {
    if (kept.length === 0) return retrying ?? Promise.resolve();
    retrying ??= retryKeptOnce(online).finally(() => {
      retrying = null;
    });
    return retrying;
  }

  async function currentSize() {
    try {
      return await store.outboxCount();
    } catch {
      return 0;
    }
  }

  // Answers { flushed, remaining }, with `offline` true when rows wait and the backend
  // did not answer.
  async function drain() {
    if (running) return { flushed: 0, remaining: await currentSize() };
    running = true;
    try {
      // Only while the flag says offline, and only with rows waiting, is the backend asked.
      const offline = !isOnline() && (kept.length > 0 || (await currentSize()) > 0) && !(await reachable());
      if (offline) return { flushed: 0, remaining: await currentSize(), offline: true };
      await retryKept(true);
      const result = await sharedDrain({
        supabase: client(),
        getOutboxItems: store.getOutboxItems,
        deleteOutboxItems: store.deleteOutboxItems,
        teamId: teamId(),
        timeoutMs,
        locks,
      });
      Promise.resolve()
        .then(afterDrain)
        .catch(() => {});
      return result;
    } catch (error) {
      console.warn('drainOutbox failed (will retry):', error?.message ?? error);
      return { flushed: 0, remaining: await currentSize() };
    } finally {
      running = false;
    }
  }

  return { flushOrQueue, queue, drain, retryKept, keptCount: () => kept.length };
}

// Rows of the legacy native location buffer: one JSON object per line. Each row is
// upserted on its id; a row without one gets an id derived from its line, so a replay
// after a partial failure stores each line once; identical lines go once.
export async function locationBufferRows(text) {
  const rows = new Map();
  for (const raw of String(text ?? '').split('\n')) {
    const line = raw.trim();
    if (!line) continue;
    let row;
    try {
      row = JSON.parse(line);
    } catch {
      continue;
    }
    if (!row || typeof row !== 'object' || Array.isArray(row)) continue;
    const id = row.id ?? (await derivedId(line));
    rows.set(id, { ...row, id });
  }
  return [...rows.values()];
}

// `reachable` as for the outbox: asked once the file holds rows.
export function createLocationBufferDrain({ shell, client, teamId = () => null, reachable, timeoutMs = REQUEST_TIMEOUT_MS }) {
  let running = false;
  return async function drainLocationBuffer() {
    if (!shell() || running) return;
    running = true;
    try {
      const text = await shell().core.call('read_location_buffer', {});
      if (typeof text !== 'string' || text.trim() === '') return;
      if (!(await reachable())) return;
      const rows = await locationBufferRows(text);
      for (let start = 0; start < rows.length; start += LOCATION_BUFFER_BATCH) {
        const batch = stampRows(rows.slice(start, start + LOCATION_BUFFER_BATCH), teamId() ?? null);
        const error = await writeRows(client(), 'map_truck_locations', batch, { upsert: true, timeoutMs });
        if (error) {
          console.warn('drainLocationBuffer failed (will retry next online event):', error?.message ?? error);
          return;
        }
      }
      await shell().core.call('clear_location_buffer', {});
    } catch (error) {
      console.warn('drainLocationBuffer failed (will retry next online event):', error?.message ?? error);
    } finally {
      running = false;
    }
  };
}
