// Routes for the simulation tests, made in SQL on the real local backend: waypoints with
// labels, the route's stored stop order, its published rows (home first) and, when every
// stop is published and due, the whole loop made by our own engine as its stored line.
import { MONACO_HOME, routeOverGraph } from '../../../tools/outside-services/routing-service.js';
import { sqlText } from './support.js';

const ALL_DAYS = "ARRAY['Mon','Tue','Wed','Thu','Fri','Sat','Sun']";

function localDate(offsetDays = 0) {
  const d = new Date();
  d.setDate(d.getDate() + offsetDays);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

// Route `n` of `team` over `stops` ({ label, lat, lon, inactive?, notDue? }): inactive
// stops are not published; a not-due stop is published with a fortnightly cadence that
// is off this week, on a route that runs every day. Answers the waypoint ids by label.
export async function seedSimRoute(backend, team, graph, n, stops, home = MONACO_HOME) {
  const t = sqlText(team.id);
  const ids = {};
  for (const [i, stop] of stops.entries()) {
    ids[stop.label] = await backend.sql(`INSERT INTO map_waypoints (team_id, label, address, lat, lon, is_inactive)
      VALUES (${t}, ${sqlText(stop.label)}, ${sqlText(`${i + 1} ${stop.label} Street, Monaco`)}, ${stop.lat}, ${stop.lon}, ${stop.inactive ? 'true' : 'false'}) RETURNING id`);
    await backend.sql(`INSERT INTO map_route_waypoints (team_id, route_number, waypoint_id, sort_order) VALUES (${t}, ${n}, ${sqlText(ids[stop.label])}, ${i})`);
  }
  const published = stops.filter((s) => !s.inactive);
  const simple = published.length === stops.length && !stops.some((s) => s.notDue);
  const loop = simple ? await routeOverGraph(graph, [home, ...stops, home].map((p) => [p.lon, p.lat])) : null;
  await backend.sql(`INSERT INTO map_routes (team_id, route_number, name, is_active, weekdays, osrm_response)
    VALUES (${t}, ${n}, 'Route ${n}', true, ${simple ? "'{}'" : ALL_DAYS}, ${loop ? sqlText(JSON.stringify(loop)) : 'NULL'})`);
  await backend.sql(`INSERT INTO map_published_waypoints (team_id, route_number, address, lat, lon, sort_order, is_home, nickname)
    VALUES (${t}, ${n}, ${sqlText(home.address)}, ${home.lat}, ${home.lon}, 0, true, 'Home')`);
  for (const [i, stop] of published.entries()) {
    const cadence = stop.notDue ? `'biweekly', ${sqlText(localDate(-7))}` : 'NULL, NULL';
    await backend.sql(`INSERT INTO map_published_waypoints (team_id, route_number, waypoint_id, address, lat, lon, sort_order, is_home, nickname, frequency, cadence_anchor_date)
      VALUES (${t}, ${n}, ${sqlText(ids[stop.label])}, ${sqlText(`${stop.label} Street`)}, ${stop.lat}, ${stop.lon}, ${i + 1}, false, ${sqlText(stop.label)}, ${cadence})`);
  }
  return ids;
}
