-- Writing a reordered stop list back from a test drive (the driver app's staged reorder
-- in a console-launched simulation). The list holds only the stops the driver saw that
-- day, so it is merged into the route's stop order by slots: the slots its stops hold
-- are refilled in the new order and every other stop (inactive, out of season, not due
-- that day) keeps its slot. The same merge orders the published rows 1..n (home 0).
-- All in one transaction, as the caller (security invoker): the row policies confine it
-- to the device token's team.

CREATE OR REPLACE FUNCTION public.map_apply_stop_order(p_route_number integer, p_waypoint_ids text[])
RETURNS bigint
LANGUAGE plpgsql
VOLATILE
SECURITY INVOKER
SET search_path = public, pg_temp
AS $$
DECLARE
  v_team text := map_require_team_id();
  v_ids text[];
  v_slots text[];
  v_merged text[] := '{}';
  v_pub_ids text[];
  v_pub_wps text[];
  v_pub_order text[] := '{}';
  v_missing text;
  v_next integer := 1;
  v_seq bigint;
  i integer;
BEGIN
  IF p_route_number IS NULL THEN
    RAISE EXCEPTION 'p_route_number is required' USING ERRCODE = '22023';
  END IF;
  v_ids := ARRAY(SELECT id FROM unnest(coalesce(p_waypoint_ids, '{}')) WITH ORDINALITY AS t(id, n)
                  WHERE nullif(btrim(id), '') IS NOT NULL ORDER BY n);
  IF (SELECT count(DISTINCT id) FROM unnest(v_ids) AS id) <> cardinality(v_ids) THEN
    RAISE EXCEPTION 'The new stop order names a stop twice.' USING ERRCODE = '22023';
  END IF;

  -- One writer of this route at a time: a publish from the console waits for us, or we
  -- for it, and then we see its rows.
  PERFORM 1 FROM map_routes WHERE team_id = v_team AND route_number = p_route_number FOR UPDATE;
  IF NOT FOUND THEN
    RAISE EXCEPTION 'Route % does not exist.', p_route_number USING ERRCODE = 'P0002';
  END IF;

  SELECT array_agg(id ORDER BY sort_order, id), array_agg(waypoint_id ORDER BY sort_order, id)
    INTO v_pub_ids, v_pub_wps
    FROM map_published_waypoints
   WHERE team_id = v_team AND route_number = p_route_number AND NOT coalesce(is_home, false);
  v_pub_ids := coalesce(v_pub_ids, '{}');
  v_pub_wps := coalesce(v_pub_wps, '{}');
  SELECT id INTO v_missing FROM unnest(v_ids) AS id WHERE array_position(v_pub_wps, id) IS NULL LIMIT 1;
  IF v_missing IS NOT NULL THEN
    RAISE EXCEPTION 'The route was published again with other stops since it was loaded; reload it and try again.'
      USING ERRCODE = 'P0001', DETAIL = 'waypoint ' || v_missing || ' is not published';
  END IF;

  -- Published rows: the slots of the listed stops take them in the new order.
  FOR i IN 1 .. cardinality(v_pub_ids) LOOP
    IF v_pub_wps[i] IS NOT NULL AND v_pub_wps[i] = ANY (v_ids) AND v_next <= cardinality(v_ids) THEN
      v_pub_order := v_pub_order || v_pub_ids[array_position(v_pub_wps, v_ids[v_next])];
      v_next := v_next + 1;
    ELSE
      v_pub_order := v_pub_order || v_pub_ids[i];
    END IF;
  END LOOP;
  UPDATE map_published_waypoints p
     SET sort_order = o.n
    FROM unnest(v_pub_order) WITH ORDINALITY AS o(id, n)
   WHERE p.team_id = v_team AND p.route_number = p_route_number AND p.id = o.id;
  UPDATE map_published_waypoints
     SET sort_order = 0
   WHERE team_id = v_team AND route_number = p_route_number AND coalesce(is_home, false);

  -- The route's own stop order, by the same slots; left as it is when a listed stop holds
  -- no slot there (the published rows are then ahead of it, and the next console save
  -- writes both).
  SELECT array_agg(waypoint_id ORDER BY sort_order, id) INTO v_slots
    FROM map_route_waypoints WHERE team_id = v_team AND route_number = p_route_number;
  v_slots := coalesce(v_slots, '{}');
  IF cardinality(v_slots) > 0 AND v_ids <@ v_slots THEN
    v_next := 1;
    FOR i IN 1 .. cardinality(v_slots) LOOP
      IF v_slots[i] = ANY (v_ids) AND v_next <= cardinality(v_ids) THEN
        v_merged := v_merged || v_ids[v_next];
        v_next := v_next + 1;
      ELSE
        v_merged := v_merged || v_slots[i];
      END IF;
    END LOOP;
    DELETE FROM map_route_waypoints WHERE team_id = v_team AND route_number = p_route_number;
    INSERT INTO map_route_waypoints (team_id, route_number, waypoint_id, sort_order)
      SELECT v_team, p_route_number, m.id, m.n - 1 FROM unnest(v_merged) WITH ORDINALITY AS m(id, n);
  END IF;

  -- Devices and the console see a new publish; the stored line is of the old order.
  UPDATE map_routes
     SET publish_seq = publish_seq + 1, osrm_response = NULL, polyline_coords = NULL, tile_bbox = NULL
   WHERE team_id = v_team AND route_number = p_route_number
  RETURNING publish_seq INTO v_seq;
  RETURN v_seq;
END;
$$;
REVOKE ALL ON FUNCTION public.map_apply_stop_order(integer, text[]) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION public.map_apply_stop_order(integer, text[]) TO anon, authenticated;
COMMENT ON FUNCTION public.map_apply_stop_order(integer, text[]) IS
  'Merges a reordered subset of a route''s stops into its stop order and published rows by slots; answers the new publish counter.';
