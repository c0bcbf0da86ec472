// The stale-run sweep (map_close_stale_route_sessions) against a throw-away backend
// (tests/backend/harness.js), as a kill -9 under load leaves a team: 1,000 open runs
// without pickups of their own (the case that read the team's whole pickup history),
// half of them with a few GPS fixes, beside 60,000 pickups and 60,000 fixes of the
// team's 600 finished runs. Prints the time of one sweep through the API (the fastest
// and the slowest of several that close nothing, the planner without statistics and
// with them), then of the sweep that closes all 1,000, and checks what it closed.
// Exits 1 when a sweep takes 100 ms or more, or closes wrongly. Before migration 013
// the sweeps with statistics took 20 s and more: give 1 for a single sweep each.
//
//   QV_BUILD_DIR=build-release node bench/backend_stale_sweep.mjs [sweeps per figure, default 7]
import { signIn, startBackend } from '../tests/backend/harness.js';

const OPEN_RUNS = 1000;
const FINISHED_RUNS = 600;
const OTHER_ROWS = 60_000;
const LIMIT_MS = 100;
const ROUNDS = Number(process.argv[2] ?? 7);

const backend = await startBackend({ demo: false });
let exitCode = 0;
try {
  const team = await backend.createTeam('sweep', 'sweep-pass');
  const { client } = await signIn(backend, 'sweep', 'sweep-pass');
  const t = `'${team}'`;
  // Runs and rows written by the operator's role: the policies are not what is measured.
  await backend.sql(`
    INSERT INTO map_route_sessions (id, team_id, route_number, started_at, ended_at, end_reason)
      SELECT 'done-' || g, ${t}, 1 + g % 20, now() - interval '60 days' + g * interval '2 hours',
             now() - interval '60 days' + g * interval '2 hours' + interval '90 minutes', 'finished'
        FROM generate_series(1, ${FINISHED_RUNS}) g;
    INSERT INTO map_waypoint_pickup_events (team_id, session_id, route_number, pickup_outcome, recorded_at)
      SELECT ${t}, 'done-' || (1 + g % ${FINISHED_RUNS}), 1, 'done', now() - interval '60 days' + g * interval '80 seconds'
        FROM generate_series(1, ${OTHER_ROWS}) g;
    INSERT INTO map_truck_locations (team_id, session_id, route_number, lat, lon, recorded_at)
      SELECT ${t}, 'done-' || (1 + g % ${FINISHED_RUNS}), 1, 43.7, 7.4, now() - interval '60 days' + g * interval '80 seconds'
        FROM generate_series(1, ${OTHER_ROWS}) g;
    INSERT INTO map_route_sessions (id, team_id, route_number, started_at)
      SELECT 'open-' || g, ${t}, 1 + g % 20, now() - interval '1 hour' FROM generate_series(1, ${OPEN_RUNS}) g;
    INSERT INTO map_truck_locations (team_id, session_id, route_number, lat, lon, recorded_at)
      SELECT ${t}, 'open-' || g, 1, 43.7, 7.4, now() - interval '40 minutes' + k * interval '1 minute'
        FROM generate_series(1, ${OPEN_RUNS}, 2) g, generate_series(1, 3) k`);

  const sweep = async () => {
    const started = performance.now();
    const { error } = await client.rpc('map_close_stale_route_sessions', { p_idle_hours: 5 });
    if (error) throw new Error(`the sweep failed: ${error.message}`);
    return performance.now() - started;
  };
  const report = (name, ms) => {
    const fits = Math.max(...ms) < LIMIT_MS;
    if (!fits) exitCode = 1;
    const shown = ms.length > 1 ? `fastest ${Math.min(...ms).toFixed(1)} ms, slowest ${Math.max(...ms).toFixed(1)} ms`
      : `${ms[0].toFixed(1)} ms`;
    console.log(`${name.padEnd(48)} ${shown}${fits ? '' : `  (limit ${LIMIT_MS} ms)`}`);
  };
  const rounds = async () => {
    const ms = [];
    for (let i = 0; i < ROUNDS; i++) ms.push(await sweep());
    return ms;
  };

  console.log(`${OPEN_RUNS} open runs, ${OTHER_ROWS} pickups and ${OTHER_ROWS} fixes of ${FINISHED_RUNS} finished runs`);
  report('sweep closing nothing, no statistics yet', await rounds());
  await backend.sql('ANALYZE map_route_sessions; ANALYZE map_waypoint_pickup_events; ANALYZE map_truck_locations');
  report('sweep closing nothing, statistics taken', await rounds());

  // Every open run idle for 12 hours: its own last fix, else its start.
  await backend.sql(`
    UPDATE map_route_sessions SET started_at = started_at - interval '12 hours' WHERE team_id = ${t} AND ended_at IS NULL;
    UPDATE map_truck_locations SET recorded_at = recorded_at - interval '12 hours' WHERE team_id = ${t} AND session_id LIKE 'open-%'`);
  report(`sweep closing all ${OPEN_RUNS}`, [await sweep()]);
  const wrong = await backend.sql(`
    SELECT count(*) FROM map_route_sessions s
     WHERE s.team_id = ${t} AND s.id LIKE 'open-%'
       AND (s.end_reason IS DISTINCT FROM 'auto_closed' OR s.ended_at IS DISTINCT FROM greatest(s.started_at,
            (SELECT max(recorded_at) FROM map_waypoint_pickup_events e WHERE e.team_id = s.team_id AND e.session_id = s.id),
            (SELECT max(recorded_at) FROM map_truck_locations l WHERE l.team_id = s.team_id AND l.session_id = s.id)))`);
  const finished = await backend.sql(`SELECT count(*) FROM map_route_sessions WHERE team_id = ${t} AND end_reason = 'finished'`);
  console.log(`runs closed wrongly: ${wrong}; finished runs left as they were: ${finished} of ${FINISHED_RUNS}`);
  if (wrong !== '0' || finished !== String(FINISHED_RUNS)) exitCode = 1;
} finally {
  await backend.stop();
}
process.exit(exitCode);
