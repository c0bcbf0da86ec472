-- The stale-run sweep (map_close_stale_route_sessions, 006) finds each open run's last
-- pickup with max(recorded_at) over the team's pickups of that run. Without an index by
-- team, run and time Postgres took that maximum by reading the team's pickups newest
-- first until one of the run's turned up: for a run without pickups, the team's whole
-- history, once per open run (1,000 open runs beside 60,000 pickups took half a minute).
-- With it each run costs one index descent, as its GPS fixes already do
-- (map_truck_locations_session).
CREATE INDEX IF NOT EXISTS map_pickup_events_session_recorded
  ON public.map_waypoint_pickup_events (team_id, session_id, recorded_at);
