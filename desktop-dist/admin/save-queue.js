// Ordering rules of the route editor's writes.
//
// Route saves run one at a time. A save asked for while one runs is kept as a request
// that names its route and carries its draft; a newer request for the same route
// replaces it, requests for other routes wait beside it, and when the running save
// ends the kept requests are saved in turn. A change to route A is therefore stored
// even when route B is open by the time A's turn comes.
export function createRouteSaveQueue(save) {
  let running = false;
  const pending = new Map(); // route number → request

  async function drain(first) {
    running = true;
    let next = first;
    try {
      while (next) {
        try {
          await save(next);
        } catch (error) {
          console.error('Route save failed:', error);
        }
        const [number] = pending.keys();
        next = number === undefined ? null : pending.get(number);
        pending.delete(number);
      }
    } finally {
      running = false;
    }
  }

  return {
    // `request`: { routeNumber, order, name, notes, weekdays }. Answers a promise that
    // settles when this call's drain ends (at once when a save is already running).
    request(request) {
      if (running) {
        pending.set(request.routeNumber, request);
        return Promise.resolve(false);
      }
      return drain(request).then(() => true);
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
