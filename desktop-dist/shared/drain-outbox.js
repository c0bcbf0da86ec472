// One pass over the device's outbox: the queued rows go to the backend table by table
// (the runs' own rows first), in queue order and in batches, and what the backend
// accepted is deleted at the end. Used by the driver app's guarded pass and by the
// admin console's upload; both share the outbox because they share the origin.
import { derivedId, groupOutboxByTable, newestRowPerId, shouldUpsertTable } from './gps-recording.js';

export const DEFAULT_BATCH = 200;
// A request that never answers must not hold the pass (or a pickup confirm) forever.
export const REQUEST_TIMEOUT_MS = 6000;
// Pages of one origin (two tabs, the driver app and the admin console) take turns, so
// the same batch is not sent twice at once.
export const DRAIN_LOCK_NAME = 'quorvanel-outbox-drain';

// Runs one request with a bound: it is aborted and counts as failed when no answer came
// within `timeoutMs`. Resolves with the client's reply, or with `{ error }` when the
// request threw or timed out.
async function boundedRequest(makeQuery, timeoutMs) {
  const controller = new AbortController();
  let timer;
  const expired = new Promise((resolve) => {
    timer = setTimeout(() => {
      controller.abort();
      resolve({ error: new Error(`request timed out after ${timeoutMs} ms`) });
    }, timeoutMs);
  });
  try {
    let query = makeQuery();
    if (typeof query?.abortSignal === 'function') query = query.abortSignal(controller.signal);
    const answer = Promise.resolve(query).then(
      (reply) => reply ?? {},
      (error) => ({ error: error ?? new Error('request failed') }),
    );
    return await Promise.race([answer, expired]);
  } finally {
    clearTimeout(timer);
  }
}

// Sends one write with a bound. Resolves with the backend's error or null.
export async function boundedWrite(makeQuery, timeoutMs = REQUEST_TIMEOUT_MS) {
  return (await boundedRequest(makeQuery, timeoutMs)).error ?? null;
}

// The browser's online flag is only a hint: WebKitGTK says offline on a machine without
// a default route, where a backend on the local network still answers. This asks the
// backend itself, with one bounded read that carries no rows (HEAD); any answer short
// of a server fault counts, a refused token too.
export const PROBE_TIMEOUT_MS = 4000;

export async function backendAnswers(supabase, timeoutMs = PROBE_TIMEOUT_MS) {
  const reply = await boundedRequest(() => supabase.from('map_route_sessions').select('id', { head: true }).limit(1), timeoutMs);
  const status = Number(reply?.status);
  return status > 0 && status < 500;
}

export function writeRows(supabase, table, rows, { upsert = shouldUpsertTable(table), timeoutMs } = {}) {
  return boundedWrite(
    () => (upsert ? supabase.from(table).upsert(rows, { onConflict: 'id' }) : supabase.from(table).insert(rows)),
    timeoutMs,
  );
}

// An item whose row names another team waits until that team signs in again; the
// backend would refuse it and so jam its table for the signed-in team.
function belongsToTeam(item, teamId) {
  const rowTeam = item.row?.team_id;
  return !teamId || rowTeam === undefined || rowTeam === null || rowTeam === teamId;
}

// A queued row of an upsert table without a client id gets one derived from the queued
// item itself, so every later pass sends it under the same id.
async function withId(item) {
  if (!shouldUpsertTable(item.table) || (item.row?.id !== undefined && item.row?.id !== null)) return item.row;
  return { ...item.row, id: await derivedId(`${item.table}\n${item.queuedAt}\n${JSON.stringify(item.row)}`) };
}

const SESSIONS = 'map_route_sessions';

// The run's own row goes first, so the backend has a run before anything recorded in it;
// a run whose row did not go in this pass keeps its fixes and pickups queued behind it.
function sessionsFirst(groups) {
  return [...groups].sort(([a], [b]) => (b === SESSIONS) - (a === SESSIONS));
}

async function onePass({ supabase, getOutboxItems, deleteOutboxItems, batchSize, teamId, timeoutMs }) {
  const items = ((await getOutboxItems()) ?? []).filter((item) => belongsToTeam(item, teamId));
  if (items.length === 0) return { flushed: 0, sentSeqs: [] };
  const sentSeqs = [];
  const heldSessions = new Set();
  for (const [table, tableItems] of sessionsFirst(groupOutboxByTable(items))) {
    let entries = shouldUpsertTable(table) ? newestRowPerId(tableItems) : tableItems.map((item) => ({ item, seqs: [item.seq] }));
    if (table !== SESSIONS) entries = entries.filter(({ item }) => !heldSessions.has(item.row?.session_id ?? null));
    for (let start = 0; start < entries.length; start += batchSize) {
      const slice = entries.slice(start, start + batchSize);
      const rows = await Promise.all(slice.map(({ item }) => withId(item)));
      const error = await writeRows(supabase, table, rows, { timeoutMs });
      if (error) {
        console.warn(`drainOutbox: ${table} batch failed (will retry):`, error.message ?? error);
        if (table === SESSIONS) {
          for (const { item } of entries.slice(start)) if (item.row?.id != null) heldSessions.add(item.row.id);
        }
        break;
      }
      for (const { seqs } of slice) sentSeqs.push(...seqs);
    }
  }
  if (sentSeqs.length > 0) {
    await deleteOutboxItems(sentSeqs);
    console.info(`Flushed ${sentSeqs.length} queued row(s) from outbox.`);
  }
  return { flushed: sentSeqs.length, sentSeqs };
}

// `teamId`: the signed-in team; items of other teams stay queued and are not failures.
// `countItems`: the store's count; without it the outbox is read again to count.
export async function drainOutbox({
  supabase,
  getOutboxItems,
  deleteOutboxItems,
  batchSize = DEFAULT_BATCH,
  teamId = null,
  timeoutMs = REQUEST_TIMEOUT_MS,
  locks = globalThis.navigator?.locks,
} = {}) {
  if (!supabase || typeof getOutboxItems !== 'function' || typeof deleteOutboxItems !== 'function') {
    throw new Error('drainOutbox requires supabase, getOutboxItems, and deleteOutboxItems');
  }
  const size = Math.max(1, Math.floor(Number(batchSize) || DEFAULT_BATCH));
  const pass = async () => {
    const { flushed } = await onePass({ supabase, getOutboxItems, deleteOutboxItems, batchSize: size, teamId, timeoutMs });
    const remaining = ((await getOutboxItems()) ?? []).length;
    return { flushed, remaining };
  };
  if (typeof locks?.request === 'function') return locks.request(DRAIN_LOCK_NAME, pass);
  return pass();
}
