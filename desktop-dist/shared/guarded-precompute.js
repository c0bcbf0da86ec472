// The background precompute of a route's line after its stops were published, written
// only while the route's publish counter still holds the value it had when the stops
// were read: a publish since then has cleared the line on purpose, and an older line
// must not come back over it. Used by the console's route save and by the driver app's
// staged reorder.

const ROUTES = 'map_routes';

function fail(error) {
  return error instanceof Error ? error : Object.assign(new Error(error?.message ?? String(error)), error);
}

// A client whose update of the route row lands only while `publish_seq` is `seq`.
function guardedClient(client, seq) {
  return {
    from(table) {
      const builder = client.from(table);
      if (table !== ROUTES) return builder;
      return {
        select: (...args) => builder.select(...args),
        update: (columns) => ({
          eq: (column, value) =>
            builder
              .update(columns)
              .eq(column, value)
              .eq('publish_seq', seq)
              .select('route_number')
              .then(({ data, error }) => {
                if (error) return { data, error };
                if (!data?.length) return { data, error: { message: 'the route was published again since; its line is left empty' } };
                return { data, error: null };
              }),
        }),
      };
    },
  };
}

let syncModule = null;
function loadSyncModule() {
  syncModule ??= import('./sync.js').catch((error) => {
    syncModule = null;
    throw error;
  });
  return syncModule;
}

// Precomputes `routeNumber`'s line through `client`; `seq` is the publish counter the
// caller's own publish answered, else it is read now. Answers the sync's result
// ({ ok, reason }); throws when the counter cannot be read.
export async function precomputeGuarded(client, routeNumber, { seq = null } = {}) {
  let counter = seq;
  if (counter === null || counter === undefined) {
    const { data, error } = await client.from(ROUTES).select('publish_seq').eq('route_number', routeNumber).limit(1);
    if (error) throw fail(error);
    counter = data?.[0]?.publish_seq ?? 0;
  }
  const sync = await loadSyncModule();
  return sync.precomputeRoutePolyline(guardedClient(client, counter), routeNumber);
}
