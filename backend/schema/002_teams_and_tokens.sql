-- Teams, the device tokens that bind a request to its team, and the sign-in backoff.

CREATE TABLE IF NOT EXISTS public.map_teams (
  id text PRIMARY KEY DEFAULT gen_random_uuid()::text,
  name text NOT NULL DEFAULT '',
  -- Stored trimmed and in lower case; the sign-in looks it up the same way.
  login_name text NOT NULL UNIQUE CHECK (login_name = lower(btrim(login_name)) AND login_name <> ''),
  active boolean NOT NULL DEFAULT true,
  updated_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now(),
  -- bcrypt hash (pgcrypto crypt with a 'bf' salt); the salt column keeps the salt
  -- setting the hash was made with. Neither is granted to any request role.
  password_hash text,
  password_salt text
);

-- One row per issued device token. Only the SHA-256 of the token is kept; the token
-- itself is returned once, by the team login.
CREATE TABLE IF NOT EXISTS public.map_device_tokens (
  token_hash text PRIMARY KEY,
  team_id text NOT NULL REFERENCES public.map_teams (id) ON DELETE CASCADE,
  created_at timestamptz NOT NULL DEFAULT now(),
  revoked_at timestamptz
);
CREATE INDEX IF NOT EXISTS map_device_tokens_team ON public.map_device_tokens (team_id);

-- Consecutive failed sign-ins per subject: "team:" and the login name (known or not,
-- so that the answer never tells the two apart), or "user:" and the user id for the
-- admin console's password gate.
CREATE TABLE IF NOT EXISTS public.map_signin_backoff (
  subject text PRIMARY KEY,
  failures integer NOT NULL DEFAULT 0,
  last_failure_at timestamptz,
  locked_until timestamptz
);

-- The team of the current request: the device token in the request header named by
-- the setting quorvanel.team_token_header (default x-team-token), resolved to an
-- active team through its hash. NULL when the header is missing, unknown or revoked.
-- Used by every row policy as (SELECT public.map_request_team_id()), so it is
-- evaluated once per statement.
CREATE OR REPLACE FUNCTION public.map_request_team_id()
RETURNS text
LANGUAGE plpgsql
STABLE
SECURITY DEFINER
SET search_path = public, extensions, pg_temp
AS $$
DECLARE
  v_header text := lower(coalesce(nullif(current_setting('quorvanel.team_token_header', true), ''),
                                  'x-team-token'));
  v_headers text := nullif(current_setting('request.headers', true), '');
  v_token text;
  v_team text;
BEGIN
  IF v_headers IS NULL THEN
    RETURN NULL;
  END IF;
  v_token := v_headers::json ->> v_header;
  IF v_token IS NULL OR v_token = '' THEN
    RETURN NULL;
  END IF;
  SELECT t.team_id INTO v_team
    FROM map_device_tokens t
    JOIN map_teams m ON m.id = t.team_id
   WHERE t.token_hash = encode(digest(v_token, 'sha256'), 'hex')
     AND t.revoked_at IS NULL
     AND m.active;
  RETURN v_team;
END;
$$;
REVOKE ALL ON FUNCTION public.map_request_team_id() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION public.map_request_team_id() TO anon, authenticated, qv_service;

-- The team of the current request, or an insufficient_privilege error (answered as
-- HTTP 401) when the request carries no valid device token.
CREATE OR REPLACE FUNCTION public.map_require_team_id()
RETURNS text
LANGUAGE plpgsql
STABLE
SECURITY DEFINER
SET search_path = public, pg_temp
AS $$
DECLARE
  v_team text := map_request_team_id();
BEGIN
  IF v_team IS NULL THEN
    RAISE EXCEPTION 'team sign-in required: the device token is missing, unknown or revoked'
      USING ERRCODE = '42501', HINT = 'Sign this device in to the team again.';
  END IF;
  RETURN v_team;
END;
$$;
REVOKE ALL ON FUNCTION public.map_require_team_id() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION public.map_require_team_id() TO anon, authenticated;
