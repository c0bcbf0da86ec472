-- A proof row names an object under its own team's folder only, and the daily upkeep
-- touches nothing else: no team can have another team's images expired and deleted.
-- Applied at every start after the earlier files, so each statement can run again.

-- The check stands for rows written from now on; rows written before it are held
-- to the same rule by the retention function below, which never hands their path
-- out for deletion.
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_constraint
                  WHERE conname = 'map_stop_proof_photos_own_team_path'
                    AND conrelid = 'public.map_stop_proof_photos'::regclass) THEN
    ALTER TABLE public.map_stop_proof_photos
      ADD CONSTRAINT map_stop_proof_photos_own_team_path
      CHECK (storage_path IS NULL
             OR (starts_with(storage_path, team_id || '/')
                 AND storage_path !~ '(^|/)\.\.?(/|$)'))
      NOT VALID;
  END IF;
END $$;
COMMENT ON CONSTRAINT map_stop_proof_photos_own_team_path ON public.map_stop_proof_photos IS
  'storage_path lies in the folder of the row''s own team (TEAM_ID/...), without . or .. segments';

-- Proof image retention by team: as map_expire_proof_images, and each path answered
-- with its row's team. A due row whose path lies outside its team's folder loses the
-- path but is not answered: that object belongs to someone else.
CREATE OR REPLACE FUNCTION public.map_expire_team_proof_images(p_retention_days integer DEFAULT 30)
RETURNS TABLE (proof_id text, team_id text, storage_path text)
LANGUAGE plpgsql
VOLATILE
SECURITY DEFINER
SET search_path = public, pg_temp
AS $$
BEGIN
  RETURN QUERY
  WITH due AS (
    SELECT p.id, p.team_id AS team, p.storage_path AS path
      FROM map_stop_proof_photos p
     WHERE p.storage_path IS NOT NULL AND p.image_expired_at IS NULL
       AND p.captured_at <= now() - make_interval(days => p_retention_days)
     FOR UPDATE
  ), expired AS (
    UPDATE map_stop_proof_photos p
       SET storage_path = NULL, image_expired_at = now()
      FROM due
     WHERE p.id = due.id
    RETURNING p.id, due.team, due.path
  )
  SELECT e.id, e.team, e.path FROM expired e
   WHERE starts_with(e.path, e.team || '/') AND e.path !~ '(^|/)\.\.?(/|$)';
END;
$$;
REVOKE ALL ON FUNCTION public.map_expire_team_proof_images(integer) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION public.map_expire_team_proof_images(integer) TO qv_service;

-- The old form answers paths without their team; the server no longer calls it.
REVOKE ALL ON FUNCTION public.map_expire_proof_images(integer) FROM qv_service;

-- Sign-in backoff rows of names that name no team or user: each guess at an unknown
-- name leaves one, so they are dropped once a day has passed since their last
-- failure (their lock, at most 15 minutes, is long over by then). Rows of real names
-- stay. Answers the number of rows dropped.
CREATE OR REPLACE FUNCTION public.map_purge_unknown_backoff()
RETURNS integer
LANGUAGE plpgsql
VOLATILE
SECURITY DEFINER
SET search_path = public, pg_temp
AS $$
DECLARE
  v_count integer;
BEGIN
  DELETE FROM map_signin_backoff b
   WHERE coalesce(b.last_failure_at, '-infinity') < now() - interval '1 day'
     AND NOT (b.subject LIKE 'team:%'
              AND EXISTS (SELECT 1 FROM map_teams t WHERE t.login_name = substr(b.subject, 6)))
     AND NOT (b.subject LIKE 'user:%'
              AND EXISTS (SELECT 1 FROM map_users u WHERE u.id = substr(b.subject, 6)));
  GET DIAGNOSTICS v_count = ROW_COUNT;
  RETURN v_count;
END;
$$;
REVOKE ALL ON FUNCTION public.map_purge_unknown_backoff() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION public.map_purge_unknown_backoff() TO qv_service;
