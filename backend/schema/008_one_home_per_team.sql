-- One home row per team. Two console loads on a new team used to insert a home row
-- each; the second is now ignored, and the key keeps it so for any writer.

-- Teams that already have several keep the one with an address or coordinates, else
-- the oldest.
DELETE FROM public.map_home_settings h
 USING (
   SELECT id, row_number() OVER (
            PARTITION BY team_id
            ORDER BY (coalesce(btrim(address), '') <> '' OR lat IS NOT NULL) DESC, created_at, id) AS rank
     FROM public.map_home_settings) ranked
 WHERE h.id = ranked.id AND ranked.rank > 1;

DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conname = 'map_home_settings_one_per_team') THEN
    ALTER TABLE public.map_home_settings
      ADD CONSTRAINT map_home_settings_one_per_team UNIQUE (team_id);
  END IF;
END $$;

-- A second home row for a team is dropped without an error, so that concurrent
-- "create it when missing" inserts all succeed. Inserts for one team take turns (a
-- lock held to the end of the transaction), so each sees the row an earlier one made.
-- Fires before the team stamp (trigger names run in order), hence the coalesce.
CREATE OR REPLACE FUNCTION public.map_skip_second_home()
RETURNS trigger
LANGUAGE plpgsql
SET search_path = public, pg_temp
AS $$
DECLARE
  v_team text := coalesce(NEW.team_id, map_request_team_id());
BEGIN
  IF v_team IS NULL THEN
    RETURN NEW;
  END IF;
  PERFORM pg_advisory_xact_lock(hashtextextended('map_home_settings:' || v_team, 0));
  IF EXISTS (SELECT 1 FROM map_home_settings WHERE team_id = v_team) THEN
    RETURN NULL;
  END IF;
  RETURN NEW;
END;
$$;
REVOKE ALL ON FUNCTION public.map_skip_second_home() FROM PUBLIC;
COMMENT ON FUNCTION public.map_skip_second_home() IS
  'Ignores an insert of a second home row for a team (one home per team).';

DROP TRIGGER IF EXISTS one_home_per_team ON public.map_home_settings;
CREATE TRIGGER one_home_per_team BEFORE INSERT ON public.map_home_settings
  FOR EACH ROW EXECUTE FUNCTION public.map_skip_second_home();
