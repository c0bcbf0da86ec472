-- Route editing: a route's stop list and its published rows replaced in one
-- transaction each, a per-route publish counter that a background precompute checks
-- before it writes, and a per-team high-water mark so that a route number once used
-- is never handed out again (its driver links, run history, graph files and offline
-- copies on devices still name it).
--
-- The procedures run as the caller (security invoker): the row policies confine every
-- statement to the device token's team, which they also stamp into new rows.

ALTER TABLE public.map_routes ADD COLUMN IF NOT EXISTS publish_seq bigint NOT NULL DEFAULT 0;

CREATE TABLE IF NOT EXISTS public.map_route_number_marks (
  team_id text PRIMARY KEY DEFAULT public.map_request_team_id() REFERENCES public.map_teams (id) ON DELETE CASCADE,
  high_water integer NOT NULL DEFAULT 0
);
ALTER TABLE public.map_route_number_marks ENABLE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS team_rows ON public.map_route_number_marks;
CREATE POLICY team_rows ON public.map_route_number_marks FOR ALL TO anon, authenticated
  USING (team_id = (SELECT public.map_request_team_id()))
  WITH CHECK (team_id = (SELECT public.map_request_team_id()));
REVOKE ALL ON public.map_route_number_marks FROM anon, authenticated;
-- Pages read the mark; only the trigger below (as the table owner) moves it.
GRANT SELECT ON public.map_route_number_marks TO anon, authenticated;

-- Starts from each team's current highest number.
INSERT INTO public.map_route_number_marks (team_id, high_water)
  SELECT team_id, max(route_number) FROM public.map_routes GROUP BY team_id
  ON CONFLICT (team_id) DO UPDATE SET high_water = greatest(map_route_number_marks.high_water, EXCLUDED.high_water);

-- Every route insert, by any writer, raises its team's mark; it never falls.
CREATE OR REPLACE FUNCTION public.map_raise_route_number_mark()
RETURNS trigger
LANGUAGE plpgsql
SECURITY DEFINER
SET search_path = public, pg_temp
AS $$
BEGIN
  INSERT INTO map_route_number_marks AS m (team_id, high_water)
    VALUES (NEW.team_id, greatest(NEW.route_number, 0))
    ON CONFLICT (team_id) DO UPDATE SET high_water = greatest(m.high_water, EXCLUDED.high_water);
  RETURN NULL;
END;
$$;
REVOKE ALL ON FUNCTION public.map_raise_route_number_mark() FROM PUBLIC;
DROP TRIGGER IF EXISTS raise_route_number_mark ON public.map_routes;
CREATE TRIGGER raise_route_number_mark AFTER INSERT OR UPDATE OF route_number ON public.map_routes
  FOR EACH ROW EXECUTE FUNCTION public.map_raise_route_number_mark();

-- Inserts a route row with the next unused number (mark + 1; the next one again when
-- that number exists) and answers the number. The row is not live until its first save.
CREATE OR REPLACE FUNCTION public.map_create_route(p_name text, p_notes text DEFAULT '')
RETURNS integer
LANGUAGE plpgsql
VOLATILE
SECURITY INVOKER
SET search_path = public, pg_temp
AS $$
DECLARE
  v_team text := map_require_team_id();
  v_next integer;
BEGIN
  -- One creation per team at a time, so two devices never pick the same number.
  PERFORM pg_advisory_xact_lock(hashtext('map_create_route:' || v_team));
  SELECT coalesce(max(high_water), 0) + 1 INTO v_next FROM map_route_number_marks WHERE team_id = v_team;
  LOOP
    BEGIN
      INSERT INTO map_routes (team_id, route_number, name, caption, notes, is_active)
        VALUES (v_team, v_next,
                coalesce(nullif(btrim(p_name), ''), 'Route ' || v_next),
                coalesce(nullif(btrim(p_name), ''), 'Route ' || v_next),
                coalesce(p_notes, ''), false);
      RETURN v_next;
    EXCEPTION WHEN unique_violation THEN
      v_next := v_next + 1;
    END;
  END LOOP;
END;
$$;
REVOKE ALL ON FUNCTION public.map_create_route(text, text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION public.map_create_route(text, text) TO anon, authenticated;

-- Replaces a route's stop list with the given waypoint ids in order (sort_order from
-- 0). All or nothing: a failure keeps the old list whole.
CREATE OR REPLACE FUNCTION public.map_replace_route_stops(p_route_number integer, p_waypoint_ids text[])
RETURNS integer
LANGUAGE plpgsql
VOLATILE
SECURITY INVOKER
SET search_path = public, pg_temp
AS $$
DECLARE
  v_team text := map_require_team_id();
  v_count integer;
BEGIN
  IF p_route_number IS NULL THEN
    RAISE EXCEPTION 'p_route_number is required' USING ERRCODE = '22023';
  END IF;
  IF EXISTS (SELECT 1 FROM unnest(coalesce(p_waypoint_ids, '{}')) AS id WHERE nullif(btrim(id), '') IS NULL) THEN
    RAISE EXCEPTION 'p_waypoint_ids holds a blank id' USING ERRCODE = '22023';
  END IF;
  DELETE FROM map_route_waypoints WHERE team_id = v_team AND route_number = p_route_number;
  INSERT INTO map_route_waypoints (team_id, route_number, waypoint_id, sort_order)
    SELECT v_team, p_route_number, ids.id, ids.n - 1
      FROM unnest(coalesce(p_waypoint_ids, '{}')) WITH ORDINALITY AS ids(id, n);
  GET DIAGNOSTICS v_count = ROW_COUNT;
  RETURN v_count;
END;
$$;
REVOKE ALL ON FUNCTION public.map_replace_route_stops(integer, text[]) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION public.map_replace_route_stops(integer, text[]) TO anon, authenticated;

-- Replaces a route's published rows (a JSON array of objects with the table's columns;
-- the team, id and creation time are the server's), raises the route's publish counter
-- and clears its precompute, all in one transaction. Answers the new counter value (0
-- when the route has no row).
CREATE OR REPLACE FUNCTION public.map_replace_published_waypoints(p_route_number integer, p_rows jsonb)
RETURNS bigint
LANGUAGE plpgsql
VOLATILE
SECURITY INVOKER
SET search_path = public, pg_temp
AS $$
DECLARE
  v_team text := map_require_team_id();
  v_seq bigint;
BEGIN
  IF p_route_number IS NULL THEN
    RAISE EXCEPTION 'p_route_number is required' USING ERRCODE = '22023';
  END IF;
  IF p_rows IS NOT NULL AND jsonb_typeof(p_rows) <> 'array' THEN
    RAISE EXCEPTION 'p_rows must be a JSON array' USING ERRCODE = '22023';
  END IF;
  UPDATE map_routes
     SET publish_seq = publish_seq + 1, osrm_response = NULL, polyline_coords = NULL, tile_bbox = NULL
   WHERE team_id = v_team AND route_number = p_route_number
  RETURNING publish_seq INTO v_seq;
  DELETE FROM map_published_waypoints WHERE team_id = v_team AND route_number = p_route_number;
  INSERT INTO map_published_waypoints (
      team_id, route_number, waypoint_id, customer_id, address, lat, lon, sort_order, nickname,
      is_home, customer_name, service_names, service_colors, frequency, cart_count,
      gallons_per_cart, cadence_anchor_date, notes, alert, photo_url, photo_provider, photo_ref,
      photo_attribution, photo_captured_at, photo_status, street_view_status, street_view_pano_id)
    SELECT v_team, p_route_number, r.waypoint_id, r.customer_id, r.address, r.lat, r.lon,
           coalesce(r.sort_order, 0), r.nickname, coalesce(r.is_home, false), r.customer_name,
           coalesce(r.service_names, '{}'), coalesce(r.service_colors, '{}'), r.frequency,
           r.cart_count, r.gallons_per_cart, r.cadence_anchor_date, r.notes, r.alert,
           r.photo_url, r.photo_provider, r.photo_ref, r.photo_attribution, r.photo_captured_at,
           r.photo_status, r.street_view_status, r.street_view_pano_id
      FROM jsonb_populate_recordset(NULL::map_published_waypoints, coalesce(p_rows, '[]'::jsonb)) AS r;
  RETURN coalesce(v_seq, 0);
END;
$$;
REVOKE ALL ON FUNCTION public.map_replace_published_waypoints(integer, jsonb) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION public.map_replace_published_waypoints(integer, jsonb) TO anon, authenticated;
