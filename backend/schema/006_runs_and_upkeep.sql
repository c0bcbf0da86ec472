-- Latest truck positions, closing stale runs, each team's simulator identity, proof
-- image retention and team creation.

-- map_truck_locations_latest holds each truck's newest fix; an older fix arriving
-- late (from a device's outbox) never replaces a newer one.
CREATE OR REPLACE FUNCTION public.map_track_latest_location()
RETURNS trigger
LANGUAGE plpgsql
SECURITY DEFINER
SET search_path = public, pg_temp
AS $$
BEGIN
  IF NEW.truck_id IS NULL OR NEW.truck_id = '' THEN
    RETURN NULL;
  END IF;
  INSERT INTO map_truck_locations_latest AS l
      (team_id, truck_id, driver_id, route_number, lat, lon, recorded_at, speed_mps, heading_deg)
    VALUES (NEW.team_id, NEW.truck_id, NEW.driver_id, NEW.route_number, NEW.lat, NEW.lon,
            NEW.recorded_at, NEW.speed_mps, NEW.heading_deg)
    ON CONFLICT (team_id, truck_id) DO UPDATE
      SET driver_id = EXCLUDED.driver_id, route_number = EXCLUDED.route_number,
          lat = EXCLUDED.lat, lon = EXCLUDED.lon, recorded_at = EXCLUDED.recorded_at,
          speed_mps = EXCLUDED.speed_mps, heading_deg = EXCLUDED.heading_deg
      WHERE l.recorded_at IS NULL OR EXCLUDED.recorded_at >= l.recorded_at;
  RETURN NULL;
END;
$$;
REVOKE ALL ON FUNCTION public.map_track_latest_location() FROM PUBLIC;
DROP TRIGGER IF EXISTS track_latest_location ON public.map_truck_locations;
CREATE TRIGGER track_latest_location AFTER INSERT OR UPDATE ON public.map_truck_locations
  FOR EACH ROW EXECUTE FUNCTION public.map_track_latest_location();

-- Closes the requesting team's open runs whose last activity (the newest of the start,
-- or the row's creation when it has none, its GPS fixes and its pickups) lies at least
-- p_idle_hours back: ended_at becomes that last activity and end_reason "auto_closed".
-- Fixes and pickups stay as they are.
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
  )
  UPDATE map_route_sessions s
     SET ended_at = a.last_at, end_reason = 'auto_closed'
    FROM activity a
   WHERE s.id = a.id AND s.team_id = v_team
     AND a.last_at <= now() - make_interval(hours => p_idle_hours);
END;
$$;
REVOKE ALL ON FUNCTION public.map_close_stale_route_sessions(integer) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION public.map_close_stale_route_sessions(integer) TO anon, authenticated;

-- Every team gets its simulator driver and truck when it is created.
CREATE OR REPLACE FUNCTION public.map_provision_team()
RETURNS trigger
LANGUAGE plpgsql
SECURITY DEFINER
SET search_path = public, pg_temp
AS $$
BEGIN
  INSERT INTO map_users (team_id, name, role, is_admin, active, is_simulator)
    VALUES (NEW.id, 'Simulator', 'driver', false, true, true);
  INSERT INTO map_trucks (team_id, name, identifier, active, is_simulator)
    VALUES (NEW.id, 'Simulator', 'SIM', true, true);
  RETURN NULL;
END;
$$;
REVOKE ALL ON FUNCTION public.map_provision_team() FROM PUBLIC;
DROP TRIGGER IF EXISTS provision_team ON public.map_teams;
CREATE TRIGGER provision_team AFTER INSERT ON public.map_teams
  FOR EACH ROW EXECUTE FUNCTION public.map_provision_team();

-- Proof image retention: rows whose image is older than p_retention_days lose their
-- storage_path and get image_expired_at; the row and its note stay. Answers the paths
-- whose objects the caller (the server's daily job, in the same transaction) removes.
CREATE OR REPLACE FUNCTION public.map_expire_proof_images(p_retention_days integer DEFAULT 30)
RETURNS TABLE (proof_id text, storage_path text)
LANGUAGE plpgsql
VOLATILE
SECURITY DEFINER
SET search_path = public, pg_temp
AS $$
BEGIN
  RETURN QUERY
  WITH due AS (
    SELECT p.id, p.storage_path AS path
      FROM map_stop_proof_photos p
     WHERE p.storage_path IS NOT NULL AND p.image_expired_at IS NULL
       AND p.captured_at <= now() - make_interval(days => p_retention_days)
     FOR UPDATE
  )
  UPDATE map_stop_proof_photos p
     SET storage_path = NULL, image_expired_at = now()
    FROM due
   WHERE p.id = due.id
  RETURNING p.id, due.path;
END;
$$;
REVOKE ALL ON FUNCTION public.map_expire_proof_images(integer) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION public.map_expire_proof_images(integer) TO qv_service;

-- Creates a team (operator use: backend/dev.sh create-team). Not reachable by any
-- request role.
CREATE OR REPLACE FUNCTION public.map_admin_create_team(p_login_name text, p_password text, p_name text DEFAULT NULL)
RETURNS text
LANGUAGE plpgsql
VOLATILE
SET search_path = public, extensions, pg_temp
AS $$
DECLARE
  v_login text := lower(btrim(coalesce(p_login_name, '')));
  v_salt text := gen_salt('bf', 10);
  v_id text;
BEGIN
  IF v_login = '' OR coalesce(p_password, '') = '' THEN
    RAISE EXCEPTION 'a team needs a login name and a password' USING ERRCODE = '22023';
  END IF;
  INSERT INTO map_teams (name, login_name, password_hash, password_salt)
    VALUES (coalesce(nullif(btrim(p_name), ''), btrim(p_login_name)), v_login, crypt(p_password, v_salt), v_salt)
    RETURNING id INTO v_id;
  RETURN v_id;
END;
$$;
REVOKE ALL ON FUNCTION public.map_admin_create_team(text, text, text) FROM PUBLIC;
