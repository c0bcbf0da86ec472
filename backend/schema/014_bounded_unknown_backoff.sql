-- Sign-in backoff rows of login names that name no team, kept to a fixed number.
--
-- A failed sign-in counts against its login name whether a team has it or not, so
-- that the answer never tells the two apart. Left at that, a flood of made-up names
-- stores a row for each (at the rate one server checks passwords, over a gigabyte a
-- day), purged only a day after its last failure. So the rows of unknown names are
-- kept to the 500 that matter most: each failure of a team name drops those past that
-- number, first the ones whose lock is over, longest unused first, then the locked
-- ones whose lock ends soonest. An unknown name that keeps failing therefore meets the
-- same lock-out as a known one, unless hundreds of other unknown names fail after it.
-- Rows of names that a team has (active or not) and of users are never dropped here.

ALTER TABLE public.map_signin_backoff ADD COLUMN IF NOT EXISTS unknown_name boolean NOT NULL DEFAULT false;

-- The unknown names' rows, most worth keeping first: a lock in force ends after every
-- failure so far, and a row without one counts from its last failure.
CREATE INDEX IF NOT EXISTS map_signin_backoff_unknown_kept
  ON public.map_signin_backoff ((greatest(last_failure_at, locked_until)) DESC NULLS LAST, subject)
  WHERE unknown_name;

CREATE OR REPLACE FUNCTION public.map_backoff_keep_unknown()
RETURNS void
LANGUAGE sql
SET search_path = public, pg_temp
AS $$
  DELETE FROM map_signin_backoff b
   WHERE b.unknown_name
     AND b.subject IN (SELECT k.subject FROM map_signin_backoff k
                        WHERE k.unknown_name
                        ORDER BY greatest(k.last_failure_at, k.locked_until) DESC NULLS LAST, k.subject
                       OFFSET 500)
     AND NOT EXISTS (SELECT 1 FROM map_teams t WHERE t.login_name = substr(b.subject, 6));
$$;

-- Counts one more consecutive failure of `p_subject` and locks it as the count says.
-- Every failure of a team name does the same work, known or not (the name looked up,
-- the rows of unknown names kept in bound), so that its time does not tell them apart
-- either. Those failures take turns, so that the bound holds with many at once; each
-- takes the turn before it touches a row, so that none waits for another's row.
CREATE OR REPLACE FUNCTION public.map_backoff_fail(p_subject text)
RETURNS void
LANGUAGE plpgsql
SET search_path = public, pg_temp
AS $$
DECLARE
  v_team_name boolean := starts_with(p_subject, 'team:');
  v_unknown boolean;
  v_failures integer;
BEGIN
  IF v_team_name THEN
    PERFORM pg_advisory_xact_lock(hashtextextended('map_signin_backoff:unknown names', 0));
  END IF;
  v_unknown := v_team_name AND NOT EXISTS (SELECT 1 FROM map_teams t WHERE t.login_name = substr(p_subject, 6));
  INSERT INTO map_signin_backoff AS b (subject, failures, last_failure_at, unknown_name)
    VALUES (p_subject, 1, clock_timestamp(), v_unknown)
    ON CONFLICT (subject) DO UPDATE
      SET failures = b.failures + 1, last_failure_at = clock_timestamp(), unknown_name = EXCLUDED.unknown_name
    RETURNING b.failures INTO v_failures;
  IF map_backoff_seconds(v_failures) > 0 THEN
    UPDATE map_signin_backoff b
       SET locked_until = clock_timestamp() + make_interval(secs => map_backoff_seconds(v_failures))
     WHERE b.subject = p_subject;
  END IF;
  IF v_team_name THEN
    PERFORM map_backoff_keep_unknown();
  END IF;
END;
$$;

REVOKE ALL ON FUNCTION public.map_backoff_keep_unknown() FROM PUBLIC;
REVOKE ALL ON FUNCTION public.map_backoff_fail(text) FROM PUBLIC;

-- Rows stored before the bound: marked as failures now would mark them, then kept in
-- the bound.
UPDATE public.map_signin_backoff b
   SET unknown_name = true
 WHERE NOT b.unknown_name AND starts_with(b.subject, 'team:')
   AND NOT EXISTS (SELECT 1 FROM public.map_teams t WHERE t.login_name = substr(b.subject, 6));
SELECT public.map_backoff_keep_unknown();
