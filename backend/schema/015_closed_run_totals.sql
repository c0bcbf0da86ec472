-- A run that the stale sweep closes is one whose device went away with its own account
-- of it: it closes with the totals of what is stored of it, so every report of it
-- agrees with its pickups and fixes. Its stops are those of its pickups (a stop once,
-- however often written; a pickup without a stop counts by itself), its extra gallons
-- their sum and its fix count its fixes; none below what its row already carries.
-- Otherwise as before (006): the requesting team's open runs whose last activity lies
-- at least p_idle_hours back end at that last activity, as "auto_closed".
CREATE OR REPLACE FUNCTION public.map_close_stale_route_sessions(p_idle_hours integer)
RETURNS void
LANGUAGE plpgsql
VOLATILE
SECURITY DEFINER
SET search_path = public, pg_temp
AS $$
DECLARE
  v_team text := map_require_team_id();
BEGIN
  IF p_idle_hours IS NULL OR p_idle_hours < 1 THEN
    RAISE EXCEPTION 'p_idle_hours must be a whole number of hours, at least 1' USING ERRCODE = '22023';
  END IF;
  WITH activity AS (
    SELECT s.id,
           greatest(coalesce(s.started_at, s.created_at),
                    (SELECT max(l.recorded_at) FROM map_truck_locations l
                      WHERE l.team_id = v_team AND l.session_id = s.id),
                    (SELECT max(e.recorded_at) FROM map_waypoint_pickup_events e
                      WHERE e.team_id = v_team AND e.session_id = s.id)) AS last_at
      FROM map_route_sessions s
     WHERE s.team_id = v_team AND s.ended_at IS NULL
  ), stale AS (
    SELECT a.id, a.last_at,
           (SELECT count(DISTINCT coalesce(e.published_waypoint_id, e.waypoint_id, 'row ' || e.id))
              FROM map_waypoint_pickup_events e
             WHERE e.team_id = v_team AND e.session_id = a.id) AS stops,
           (SELECT CASE WHEN count(*) > 0 THEN sum(coalesce(e.extra_gallons, 0)) END
              FROM map_waypoint_pickup_events e
             WHERE e.team_id = v_team AND e.session_id = a.id) AS gallons,
           (SELECT count(*) FROM map_truck_locations l
             WHERE l.team_id = v_team AND l.session_id = a.id) AS fixes
      FROM activity a
     WHERE a.last_at <= now() - make_interval(hours => p_idle_hours)
  )
  UPDATE map_route_sessions s
     SET ended_at = t.last_at, end_reason = 'auto_closed',
         stops_serviced = greatest(s.stops_serviced, t.stops),
         total_extra_gallons = coalesce(t.gallons, s.total_extra_gallons),
         gps_fix_count = greatest(s.gps_fix_count, t.fixes)
    FROM stale t
   WHERE s.id = t.id AND s.team_id = v_team;
END;
$$;
REVOKE ALL ON FUNCTION public.map_close_stale_route_sessions(integer) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION public.map_close_stale_route_sessions(integer) TO anon, authenticated;
