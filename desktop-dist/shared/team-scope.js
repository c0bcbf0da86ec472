// Team scoping of the backend client: every query on a team table is filtered to, or
// stamped with, the device's team. The backend isolates teams on its own as well; this
// keeps the pages' queries honest and makes a wrong-team read impossible to write by
// accident.
import { getTeamSession } from './team-auth.js';

// Tables whose rows belong to one team and carry a text `team_id`.
export const TEAM_TABLES = new Set([
  'map_users',
  'map_trucks',
  'map_routes',
  'map_driver_routes',
  'map_driver_trucks',
  'map_trip_log',
  'map_truck_locations',
  'map_truck_locations_latest',
  'map_published_waypoints',
  'map_customers',
  'map_waypoint_pickup_events',
  'map_route_sessions',
  'map_waypoints',
  'map_waypoint_services',
  'map_route_waypoints',
  'map_services',
  'map_home_settings',
  'map_stop_proof_photos',
]);

function sessionTeamId() {
  return getTeamSession()?.teamId ?? null;
}

// Returns new row objects with `team_id` set where it is null or absent; a row that
// names its own team keeps it. Accepts one row or an array of rows.
export function stampRows(rows, teamId) {
  const stamp = (row) =>
    row && typeof row === 'object' && row.team_id == null ? { ...row, team_id: teamId } : row;
  return Array.isArray(rows) ? rows.map(stamp) : stamp(rows);
}

function scopedBuilder(builder, teamId) {
  return new Proxy(builder, {
    get(target, prop) {
      const value = Reflect.get(target, prop, target);
      if (typeof value !== 'function') return value;
      switch (prop) {
        case 'select':
        case 'update':
        case 'delete':
          return (...args) => value.apply(target, args).eq('team_id', teamId);
        case 'insert':
        case 'upsert':
          return (rows, ...rest) => value.call(target, stampRows(rows, teamId), ...rest);
        default:
          return value.bind(target);
      }
    },
  });
}

// Replaces `client.from` so that team tables are scoped to the team id that
// `resolveTeamId` gives at the moment each query is begun (a sign-in takes effect for the
// next query). Returns the same client object; rpc and storage are untouched.
export function withTeamScope(client, resolveTeamId = sessionTeamId) {
  const from = client.from.bind(client);
  client.from = (table) => {
    const builder = from(table);
    if (!TEAM_TABLES.has(table)) return builder;
    const teamId = resolveTeamId();
    if (!teamId) return builder;
    return scopedBuilder(builder, teamId);
  };
  return client;
}
