// The in-memory log of a page's route sync attempts, for the sync debug overlay: the
// newest attempts with their events, and one capped list of recent events. Nothing is
// stored; every page load starts empty.
//
// Several syncs can run at once (the console syncs routes side by side), so each sync
// keeps the attempt that `startAttempt` gave it and hands it back to `push`,
// `finishAttempt` and `recordError`; without it they file under the newest attempt.

export function createSyncDebugLog({ maxAttempts = 10, maxLog = 200, now = () => Date.now() } = {}) {
  const debug = {
    attempts: [],
    log: [],
    current: null,
    push(kind, data, attempt = debug.current) {
      const event = { ts: now(), kind, data };
      debug.log.push(event);
      if (debug.log.length > maxLog) debug.log.splice(0, debug.log.length - maxLog);
      attempt?.events.push(event);
    },
    startAttempt(meta = {}) {
      const attempt = { ...meta, startedAt: now(), finishedAt: null, result: null, error: null, events: [] };
      debug.attempts.push(attempt);
      if (debug.attempts.length > maxAttempts) debug.attempts.splice(0, debug.attempts.length - maxAttempts);
      debug.current = attempt;
      debug.push('start', { ...meta }, attempt);
      return attempt;
    },
    finishAttempt(result, attempt = debug.current) {
      if (!attempt) return;
      attempt.finishedAt = now();
      attempt.result = result ?? null;
      debug.push(
        result?.ok ? 'success' : 'failure',
        {
          reason: result?.reason,
          tileResult: result?.tileResult,
          rerouteResult: result?.rerouteResult,
          partial: result?.partial,
        },
        attempt,
      );
    },
    recordError(error, attempt = debug.current) {
      if (!attempt) return;
      attempt.finishedAt = now();
      attempt.error =
        error && typeof error === 'object'
          ? { name: error.name ?? 'Error', message: String(error.message ?? error), stack: error.stack ?? null }
          : { name: 'Error', message: String(error), stack: null };
      debug.push('error', attempt.error.message, attempt);
    },
    clear() {
      debug.attempts = [];
      debug.log = [];
      debug.current = null;
    },
  };
  return debug;
}

// The start facts of an attempt from the page's environment.
export function attemptFacts(side, routeNumber) {
  return {
    side,
    routeNumber,
    online: globalThis.navigator?.onLine ?? null,
    sw: Boolean(globalThis.navigator?.serviceWorker?.controller),
    shell: Boolean(globalThis.__QV_SHELL__),
  };
}

// --- The overlay's text ------------------------------------------------------------

const LABEL_WIDTH = 17;
const KIND_WIDTH = 8;
const RECENT_EVENTS = 50;

// Query values that open a backend or a service: never shown or copied in the clear.
const SECRET_QUERY = /([?&](?:key|token|access_token)=)[^&#\s"'<>]*/gi;

export function maskSecrets(text) {
  return String(text).replace(SECRET_QUERY, '$1***');
}

// UTC time of day with milliseconds, or "—".
export function formatClock(ms) {
  if (!Number.isFinite(ms)) return '—';
  return new Date(ms).toISOString().slice(11, 23);
}

const line = (label, value) => `${label.padEnd(LABEL_WIDTH)}${value}`;

function dataText(data) {
  if (typeof data === 'string') return data;
  try {
    return JSON.stringify(data) ?? String(data);
  } catch {
    return String(data);
  }
}

const eventLine = (event) => `${formatClock(event.ts)}  ${String(event.kind).padEnd(KIND_WIDTH)} ${dataText(event.data)}`;

function durationText(attempt) {
  if (Number.isFinite(attempt.finishedAt) && Number.isFinite(attempt.startedAt)) {
    return `${attempt.finishedAt - attempt.startedAt}ms`;
  }
  return attempt.finishedAt === null ? 'in-flight' : '—';
}

// The overlay's whole text from the attempt log and the page's environment:
// `env` = { versionLine, side, location, online, serviceWorker, shell, userAgent,
// activeSyncs } (`activeSyncs` only in the console, a list of route numbers).
export function buildSyncDebugText(debug, env) {
  const out = ['== ENVIRONMENT ==', env.versionLine];
  out.push(line('side', env.side));
  out.push(line('location', env.location));
  out.push(line('navigator.onLine', String(env.online)));
  out.push(line('serviceWorker', env.serviceWorker));
  out.push(line('desktop shell', String(Boolean(env.shell))));
  out.push(line('userAgent', env.userAgent));
  out.push(line('attempts', String(debug.attempts.length)));
  if (Array.isArray(env.activeSyncs)) {
    out.push(line('active syncs', env.activeSyncs.length ? env.activeSyncs.join(',') : 'none'));
  }
  out.push('', '== LAST SYNC ATTEMPT ==');
  const attempt = debug.attempts.at(-1);
  if (!attempt) {
    out.push('(no sync attempts this session)');
  } else {
    out.push(line('route', String(attempt.routeNumber)));
    out.push(line('started', formatClock(attempt.startedAt)));
    out.push(line('finished', `${formatClock(attempt.finishedAt)}  (${durationText(attempt)})`));
    out.push(line('online at start', String(attempt.online)));
    out.push(line('sw at start', String(attempt.sw)));
    out.push(line('shell at start', String(attempt.shell)));
    out.push('', `result: ${attempt.result ? JSON.stringify(attempt.result, null, 2) : 'null'}`);
    if (attempt.error) out.push('', `error: ${attempt.error.stack || attempt.error.message}`);
    out.push('', `events (${attempt.events.length}):`);
    for (const event of attempt.events) out.push(`  ${eventLine(event)}`);
  }
  out.push('', '== RECENT EVENTS ==');
  const recent = debug.log.slice(-RECENT_EVENTS);
  if (recent.length === 0) out.push('(empty)');
  for (const event of recent) out.push(eventLine(event));
  return maskSecrets(out.join('\n'));
}

export const SYNC_DEBUG_CLEARED = 'Cleared. Run a sync attempt to populate.';

// Shift+D outside a text field: the overlay's shortcut.
export function isOverlayShortcut({ key, shiftKey }, inTextField) {
  return !inTextField && Boolean(shiftKey) && (key === 'D' || key === 'd');
}
