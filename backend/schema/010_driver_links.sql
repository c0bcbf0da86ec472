-- A driver's route slots and trucks replaced in one transaction, so the launcher never
-- reads a driver between the old links and the new ones, and a failed write keeps the
-- old links whole.
--
-- Runs as the caller: the row policies confine every statement to the device token's
-- team. Foreign ids are checked against the team's own rows, since a link naming
-- another team's truck or route would pass the table's constraints.
CREATE OR REPLACE FUNCTION public.map_set_driver_links(p_driver_id text, p_routes jsonb, p_truck_ids text[])
RETURNS void
LANGUAGE plpgsql
VOLATILE
SECURITY INVOKER
SET search_path = public, pg_temp
AS $$
DECLARE
  v_team text := map_require_team_id();
  v_link jsonb;
  v_route integer;
  v_position integer;
  v_truck text;
BEGIN
  IF NOT EXISTS (SELECT 1 FROM map_users WHERE id = p_driver_id AND team_id = v_team) THEN
    RAISE EXCEPTION 'no such user' USING ERRCODE = 'P0002';
  END IF;
  IF p_routes IS NOT NULL AND jsonb_typeof(p_routes) <> 'array' THEN
    RAISE EXCEPTION 'route links must be a list' USING ERRCODE = '22023';
  END IF;

  DELETE FROM map_driver_routes WHERE driver_id = p_driver_id AND team_id = v_team;
  FOR v_link IN SELECT value FROM jsonb_array_elements(coalesce(p_routes, '[]'::jsonb)) LOOP
    v_route := (v_link->>'route_number')::integer;
    v_position := (v_link->>'position')::integer;
    IF v_route IS NULL OR v_position IS NULL OR v_position < 1 THEN
      RAISE EXCEPTION 'a route link needs a route number and a slot from 1' USING ERRCODE = '22023';
    END IF;
    IF NOT EXISTS (SELECT 1 FROM map_routes WHERE route_number = v_route AND team_id = v_team) THEN
      RAISE EXCEPTION 'no such route: %', v_route USING ERRCODE = 'P0002';
    END IF;
    INSERT INTO map_driver_routes (team_id, driver_id, route_number, position)
      VALUES (v_team, p_driver_id, v_route, v_position);
  END LOOP;

  DELETE FROM map_driver_trucks WHERE driver_id = p_driver_id AND team_id = v_team;
  FOREACH v_truck IN ARRAY coalesce(p_truck_ids, ARRAY[]::text[]) LOOP
    IF NOT EXISTS (SELECT 1 FROM map_trucks WHERE id = v_truck AND team_id = v_team) THEN
      RAISE EXCEPTION 'no such truck: %', v_truck USING ERRCODE = 'P0002';
    END IF;
    INSERT INTO map_driver_trucks (team_id, driver_id, truck_id)
      VALUES (v_team, p_driver_id, v_truck) ON CONFLICT DO NOTHING;
  END LOOP;
END;
$$;
REVOKE ALL ON FUNCTION public.map_set_driver_links(text, jsonb, text[]) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION public.map_set_driver_links(text, jsonb, text[]) TO anon, authenticated;
