// The in-memory log of a page's route sync attempts, for the sync debug overlay: the
// newest attempts with their events, and one capped list of recent events. Nothing is
// stored; every page load starts empty.

export function createSyncDebugLog({ maxAttempts = 10, maxLog = 200, now = () => Date.now() } = {}) {
  const debug = {
    attempts: [],
    log: [],
    current: null,
    push(kind, data) {
      const event = { ts: now(), kind, data };
      debug.log.push(event);
      if (debug.log.length > maxLog) debug.log.splice(0, debug.log.length - maxLog);
      debug.current?.events.push(event);
    },
    startAttempt(meta = {}) {
      const attempt = { ...meta, startedAt: now(), finishedAt: null, result: null, error: null, events: [] };
      debug.attempts.push(attempt);
      if (debug.attempts.length > maxAttempts) debug.attempts.splice(0, debug.attempts.length - maxAttempts);
      debug.current = attempt;
      debug.push('start', { ...meta });
      return attempt;
    },
    finishAttempt(result) {
      const attempt = debug.current;
      if (!attempt) return;
      attempt.finishedAt = now();
      attempt.result = result ?? null;
      debug.push(result?.ok ? 'success' : 'failure', {
        reason: result?.reason,
        tileResult: result?.tileResult,
        rerouteResult: result?.rerouteResult,
        partial: result?.partial,
      });
    },
    recordError(error) {
      const attempt = debug.current;
      if (!attempt) return;
      attempt.finishedAt = now();
      attempt.error =
        error && typeof error === 'object'
          ? { name: error.name ?? 'Error', message: String(error.message ?? error), stack: error.stack ?? null }
          : { name: 'Error', message: String(error), stack: null };
      debug.push('error', attempt.error.message);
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
