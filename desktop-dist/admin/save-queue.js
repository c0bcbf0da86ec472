// Ordering rules of the route editor's writes.
//
// Route saves run one at a time. A save asked for while one runs is kept as a request
// that names its route and carries its draft; a newer request for the same route
// replaces it, requests for other routes wait beside it, and when the running save
// ends the kept requests are saved in turn. A change to route A is therefore stored
// even when route B is open by the time A's turn comes.
//
// `save(request)` answers true when it stored that request's draft. Each request's
// outcome is kept for `submit`: true once its own save stored it, false when its save
// failed or a newer request for the route replaced it before its turn.
export function createRouteSaveQueue(save) {
  let running = false;
  const pending = new Map(); // route number → request
  const outcomes = new WeakMap(); // request → resolve of its outcome

  const settle = (request, stored) => {
    outcomes.get(request)?.(stored);
    outcomes.delete(request);
  };

  async function drain(first) {
    running = true;
    let next = first;
    try {
      while (next) {
        let stored = false;
        try {
          stored = (await save(next)) === true;
        } catch (error) {
          console.error('Route save failed:', error);
        }
        settle(next, stored);
        const [number] = pending.keys();
        next = number === undefined ? null : pending.get(number);
        pending.delete(number);
      }
    } finally {
      running = false;
    }
  }

  function request(request) {
    if (running) {
      const replaced = pending.get(request.routeNumber);
      if (replaced) settle(replaced, false);
      pending.set(request.routeNumber, request);
      return Promise.resolve(false);
    }
    return drain(request).then(() => true);
  }

  return {
    // `request`: { routeNumber, order, name, notes, weekdays }. Answers a promise that
    // settles when this call's drain ends (at once when a save is already running).
    request,
    // The same request, answering whether this very draft was stored.
    submit(req) {
      const outcome = new Promise((resolve) => outcomes.set(req, resolve));
      void request(req);
      return outcome;
    },
    get running() {
      return running;
    },
    pendingFor: (routeNumber) => pending.get(routeNumber) ?? null,
  };
}

// Runs tasks one after another in the order asked. Each publish builds its rows when
// its turn comes, from the state as it is then, so an older snapshot can never land
// after a newer one.
export function createSerialQueue() {
  let tail = Promise.resolve();
  return (task) => {
    const run = tail.then(task);
    tail = run.catch(() => {});
    return run;
  };
}
