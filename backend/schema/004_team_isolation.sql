-- Team isolation: grants per request role, row policies on every team table, the
-- team stamp on writes, and the clean-up that follows deleted waypoints and services.

-- A row written with a null team_id takes the requesting device's team; an update
-- that nulls it keeps the old one. A row naming another team is refused by the
-- policies' WITH CHECK.
CREATE OR REPLACE FUNCTION public.map_stamp_team_id()
RETURNS trigger
LANGUAGE plpgsql
SET search_path = public, pg_temp
AS $$
BEGIN
  IF NEW.team_id IS NULL THEN
    IF TG_OP = 'UPDATE' THEN
      NEW.team_id := OLD.team_id;
    ELSE
      NEW.team_id := map_request_team_id();
    END IF;
  END IF;
  RETURN NEW;
END;
$$;
REVOKE ALL ON FUNCTION public.map_stamp_team_id() FROM PUBLIC;

DO $$
DECLARE
  t text;
  team_tables text[] := ARRAY[
    'map_users', 'map_trucks', 'map_routes', 'map_driver_routes', 'map_driver_trucks',
    'map_trip_log', 'map_truck_locations', 'map_truck_locations_latest',
    'map_published_waypoints', 'map_customers', 'map_waypoint_pickup_events',
    'map_route_sessions', 'map_waypoints', 'map_waypoint_services', 'map_route_waypoints',
    'map_services', 'map_home_settings', 'map_stop_proof_photos'];
BEGIN
  FOREACH t IN ARRAY team_tables LOOP
    EXECUTE format('ALTER TABLE public.%I ENABLE ROW LEVEL SECURITY', t);
    EXECUTE format('DROP POLICY IF EXISTS team_rows ON public.%I', t);
    EXECUTE format(
      'CREATE POLICY team_rows ON public.%I FOR ALL TO anon, authenticated '
      'USING (team_id = (SELECT public.map_request_team_id())) '
      'WITH CHECK (team_id = (SELECT public.map_request_team_id()))', t);
    EXECUTE format('DROP TRIGGER IF EXISTS stamp_team_id ON public.%I', t);
    EXECUTE format(
      'CREATE TRIGGER stamp_team_id BEFORE INSERT OR UPDATE ON public.%I '
      'FOR EACH ROW EXECUTE FUNCTION public.map_stamp_team_id()', t);
    EXECUTE format('REVOKE ALL ON public.%I FROM anon, authenticated', t);
    IF t NOT IN ('map_users', 'map_trucks', 'map_truck_locations_latest') THEN
      EXECUTE format('GRANT SELECT, INSERT, UPDATE, DELETE ON public.%I TO anon, authenticated', t);
    END IF;
  END LOOP;
END $$;

-- Users: password hashes are never readable; credentials, has_password and the
-- simulator flag are written only by the procedures and the backend.
GRANT SELECT (id, team_id, name, phone, email, notes, role, is_admin, active, is_simulator,
              has_password, pin_hash, pin_salt, pin_length, created_at)
  ON public.map_users TO anon, authenticated;
GRANT INSERT (id, team_id, name, phone, email, notes, role, is_admin, active),
      UPDATE (team_id, name, phone, email, notes, role, is_admin, active),
      DELETE
  ON public.map_users TO anon, authenticated;

-- Trucks: the simulator flag belongs to the backend.
GRANT SELECT ON public.map_trucks TO anon, authenticated;
GRANT INSERT (id, team_id, name, identifier, vin, nysdot, make, model, year, notes, gps_port,
              gps_baud, cam_provider, cam_left_device_id, cam_right_device_id, active),
      UPDATE (team_id, name, identifier, vin, nysdot, make, model, year, notes, gps_port,
              gps_baud, cam_provider, cam_left_device_id, cam_right_device_id, active),
      DELETE
  ON public.map_trucks TO anon, authenticated;

-- Latest positions are kept by a trigger; pages only read them.
GRANT SELECT ON public.map_truck_locations_latest TO anon, authenticated;

-- Teams: a device sees and renames only its own team.
ALTER TABLE public.map_teams ENABLE ROW LEVEL SECURITY;
REVOKE ALL ON public.map_teams FROM anon, authenticated;
GRANT SELECT (id, name, login_name, active, updated_at, created_at) ON public.map_teams TO anon, authenticated;
GRANT UPDATE (name, updated_at) ON public.map_teams TO anon, authenticated;
DROP POLICY IF EXISTS own_team_read ON public.map_teams;
CREATE POLICY own_team_read ON public.map_teams FOR SELECT TO anon, authenticated
  USING (id = (SELECT public.map_request_team_id()));
DROP POLICY IF EXISTS own_team_update ON public.map_teams;
CREATE POLICY own_team_update ON public.map_teams FOR UPDATE TO anon, authenticated
  USING (id = (SELECT public.map_request_team_id()))
  WITH CHECK (id = (SELECT public.map_request_team_id()));

-- Internal tables: no request role reaches them.
ALTER TABLE public.map_device_tokens ENABLE ROW LEVEL SECURITY;
ALTER TABLE public.map_signin_backoff ENABLE ROW LEVEL SECURITY;
REVOKE ALL ON public.map_device_tokens, public.map_signin_backoff FROM anon, authenticated, qv_service;

-- A deleted waypoint leaves every route and loses its service entries; a deleted
-- service leaves every waypoint.
CREATE OR REPLACE FUNCTION public.map_forget_deleted_waypoint()
RETURNS trigger
LANGUAGE plpgsql
SECURITY DEFINER
SET search_path = public, pg_temp
AS $$
BEGIN
  DELETE FROM map_route_waypoints WHERE team_id = OLD.team_id AND waypoint_id = OLD.id;
  DELETE FROM map_waypoint_services WHERE team_id = OLD.team_id AND waypoint_id = OLD.id;
  RETURN OLD;
END;
$$;
REVOKE ALL ON FUNCTION public.map_forget_deleted_waypoint() FROM PUBLIC;
DROP TRIGGER IF EXISTS forget_deleted_waypoint ON public.map_waypoints;
CREATE TRIGGER forget_deleted_waypoint AFTER DELETE ON public.map_waypoints
  FOR EACH ROW EXECUTE FUNCTION public.map_forget_deleted_waypoint();

CREATE OR REPLACE FUNCTION public.map_forget_deleted_service()
RETURNS trigger
LANGUAGE plpgsql
SECURITY DEFINER
SET search_path = public, pg_temp
AS $$
BEGIN
  DELETE FROM map_waypoint_services WHERE team_id = OLD.team_id AND service_id = OLD.id;
  RETURN OLD;
END;
$$;
REVOKE ALL ON FUNCTION public.map_forget_deleted_service() FROM PUBLIC;
DROP TRIGGER IF EXISTS forget_deleted_service ON public.map_services;
CREATE TRIGGER forget_deleted_service AFTER DELETE ON public.map_services
  FOR EACH ROW EXECUTE FUNCTION public.map_forget_deleted_service();
