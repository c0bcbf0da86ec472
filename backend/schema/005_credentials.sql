-- Team sign-in, passwords and PINs.
--
-- Passwords (team and user): bcrypt through pgcrypto's crypt() with gen_salt('bf', 10).
-- PINs: pin_salt is 16 random bytes written as 32 lower-case hex digits; pin_hash is
-- the lower-case hex of PBKDF2-HMAC-SHA256 with the PIN's digits (UTF-8) as the
-- password, the UTF-8 bytes of the 32-character pin_salt text (not the 16 bytes it
-- spells) as the salt, 10000 iterations and a 32-byte result. The launcher computes
-- the same with Web Crypto.
--
-- Sign-in backoff: after 3 consecutive failures for a login name (or, for the admin
-- gate, a user) each further failure locks it for 2^(failures-3) seconds, at most 15
-- minutes. While locked the password is not checked and the call fails with SQLSTATE
-- PT429 (answered as HTTP 429) saying how long to wait. A failure is recorded by a
-- transaction that commits (the zero-row or false answer), never by one that raises.

-- PBKDF2-HMAC-SHA256 for one 32-byte block (dkLen = hLen), so T1 is the whole key.
CREATE OR REPLACE FUNCTION public.map_pbkdf2_sha256(p_password bytea, p_salt bytea, p_iterations integer)
RETURNS bytea
LANGUAGE plpgsql
IMMUTABLE
STRICT
SET search_path = public, extensions, pg_temp
AS $$
DECLARE
  u bytea := hmac(p_salt || '\x00000001'::bytea, p_password, 'sha256');
  t bit(256) := ('x' || encode(u, 'hex'))::bit(256);
BEGIN
  IF p_iterations < 1 THEN
    RAISE EXCEPTION 'PBKDF2 needs at least one iteration' USING ERRCODE = '22023';
  END IF;
  FOR i IN 2..p_iterations LOOP
    u := hmac(u, p_password, 'sha256');
    t := t # ('x' || encode(u, 'hex'))::bit(256);
  END LOOP;
  RETURN decode(to_hex_bits(t), 'hex');
END;
$$;

-- bit(256) to 64 lower-case hex digits.
CREATE OR REPLACE FUNCTION public.to_hex_bits(p bit(256))
RETURNS text
LANGUAGE sql
IMMUTABLE
STRICT
AS $$
  SELECT string_agg(lpad(to_hex(substring(p FROM k * 32 + 1 FOR 32)::bit(32)::int), 8, '0'), '' ORDER BY k)
    FROM generate_series(0, 7) AS k;
$$;

CREATE OR REPLACE FUNCTION public.map_pin_hash(p_pin text, p_salt_hex text)
RETURNS text
LANGUAGE sql
IMMUTABLE
STRICT
SET search_path = public, pg_temp
AS $$
  SELECT encode(map_pbkdf2_sha256(convert_to(p_pin, 'UTF8'), convert_to(p_salt_hex, 'UTF8'), 10000), 'hex');
$$;

-- Seconds a name stays locked after its n-th consecutive failure (0: not locked).
CREATE OR REPLACE FUNCTION public.map_backoff_seconds(p_failures integer)
RETURNS integer
LANGUAGE sql
IMMUTABLE
AS $$
  SELECT CASE WHEN p_failures <= 3 THEN 0 ELSE least(900, (2 ^ least(p_failures - 3, 20))::integer) END;
$$;

-- Fails with PT429 while `p_subject` is locked; records nothing. Attempts on one
-- subject take turns (a lock held to the end of the transaction), so that attempts
-- sent at once each see the failures recorded before them.
CREATE OR REPLACE FUNCTION public.map_backoff_check(p_subject text)
RETURNS void
LANGUAGE plpgsql
SET search_path = public, pg_temp
AS $$
DECLARE
  v_until timestamptz;
  v_wait integer;
BEGIN
  PERFORM pg_advisory_xact_lock(hashtextextended('map_signin_backoff:' || p_subject, 0));
  SELECT b.locked_until INTO v_until FROM map_signin_backoff b WHERE b.subject = p_subject;
  IF v_until IS NOT NULL AND v_until > clock_timestamp() THEN
    v_wait := greatest(1, ceil(extract(epoch FROM v_until - clock_timestamp()))::integer);
    RAISE EXCEPTION 'Too many failed sign-in attempts. Wait % seconds and try again.', v_wait
      USING ERRCODE = 'PT429', DETAIL = format('retry_after=%s', v_wait);
  END IF;
END;
$$;

-- Counts one more consecutive failure of `p_subject` and locks it as the count says.
CREATE OR REPLACE FUNCTION public.map_backoff_fail(p_subject text)
RETURNS void
LANGUAGE plpgsql
SET search_path = public, pg_temp
AS $$
DECLARE
  v_failures integer;
BEGIN
  INSERT INTO map_signin_backoff AS b (subject, failures, last_failure_at)
    VALUES (p_subject, 1, clock_timestamp())
    ON CONFLICT (subject) DO UPDATE SET failures = b.failures + 1, last_failure_at = clock_timestamp()
    RETURNING b.failures INTO v_failures;
  IF map_backoff_seconds(v_failures) > 0 THEN
    UPDATE map_signin_backoff b
       SET locked_until = clock_timestamp() + make_interval(secs => map_backoff_seconds(v_failures))
     WHERE b.subject = p_subject;
  END IF;
END;
$$;

CREATE OR REPLACE FUNCTION public.map_backoff_clear(p_subject text)
RETURNS void
LANGUAGE sql
SET search_path = public, pg_temp
AS $$
  DELETE FROM map_signin_backoff WHERE subject = p_subject;
$$;

CREATE OR REPLACE FUNCTION public.map_team_login(p_login_name text, p_password text)
RETURNS TABLE (id text, name text, login_name text, device_token text)
LANGUAGE plpgsql
VOLATILE
SECURITY DEFINER
SET search_path = public, extensions, pg_temp
AS $$
DECLARE
  v_login text := lower(btrim(coalesce(p_login_name, '')));
  v_team map_teams%ROWTYPE;
  v_token text;
  v_match boolean;
BEGIN
  PERFORM map_backoff_check('team:' || v_login);
  SELECT * INTO v_team FROM map_teams t WHERE t.login_name = v_login AND t.active;
  -- An unknown name costs the same bcrypt round as a known one (a stand-in salt of
  -- the same cost), so the time of the answer does not tell the two apart either.
  v_match := crypt(coalesce(p_password, ''),
                   coalesce(v_team.password_hash, '$2a$10$......................')) = v_team.password_hash;
  IF v_team.id IS NULL OR p_password IS NULL OR NOT coalesce(v_match, false) THEN
    PERFORM map_backoff_fail('team:' || v_login);
    RETURN;
  END IF;

  PERFORM map_backoff_clear('team:' || v_login);
  v_token := encode(gen_random_bytes(32), 'hex');
  INSERT INTO map_device_tokens (token_hash, team_id) VALUES (encode(digest(v_token, 'sha256'), 'hex'), v_team.id);
  id := v_team.id;
  name := v_team.name;
  login_name := v_team.login_name;
  device_token := v_token;
  RETURN NEXT;
END;
$$;

-- The user p_user_id of the requesting device's team, or an error.
CREATE OR REPLACE FUNCTION public.map_team_user(p_user_id text)
RETURNS map_users
LANGUAGE plpgsql
SECURITY DEFINER
SET search_path = public, pg_temp
AS $$
DECLARE
  v_team text := map_require_team_id();
  v_user map_users%ROWTYPE;
BEGIN
  SELECT * INTO v_user FROM map_users u WHERE u.id = p_user_id AND u.team_id = v_team FOR UPDATE;
  IF v_user.id IS NULL THEN
    RAISE EXCEPTION 'user % is not a user of this team', coalesce(p_user_id, 'null')
      USING ERRCODE = '42501';
  END IF;
  RETURN v_user;
END;
$$;

CREATE OR REPLACE FUNCTION public.map_set_team_password(p_team_id text, p_password text)
RETURNS void
LANGUAGE plpgsql
VOLATILE
SECURITY DEFINER
SET search_path = public, extensions, pg_temp
AS $$
DECLARE
  v_salt text;
BEGIN
  IF p_team_id IS DISTINCT FROM map_require_team_id() THEN
    RAISE EXCEPTION 'team % is not the signed-in team', coalesce(p_team_id, 'null') USING ERRCODE = '42501';
  END IF;
  IF coalesce(p_password, '') = '' THEN
    RAISE EXCEPTION 'the team password must not be empty' USING ERRCODE = '22023';
  END IF;
  v_salt := gen_salt('bf', 10);
  UPDATE map_teams SET password_hash = crypt(p_password, v_salt), password_salt = v_salt WHERE id = p_team_id;
END;
$$;

CREATE OR REPLACE FUNCTION public.map_verify_user_password(p_user_id text, p_password text)
RETURNS boolean
LANGUAGE plpgsql
VOLATILE
SECURITY DEFINER
SET search_path = public, extensions, pg_temp
AS $$
DECLARE
  v_user map_users%ROWTYPE := map_team_user(p_user_id);
BEGIN
  IF NOT v_user.has_password OR v_user.password_hash IS NULL THEN
    RETURN false;
  END IF;
  PERFORM map_backoff_check('user:' || v_user.id);
  IF p_password IS NOT NULL AND crypt(p_password, v_user.password_hash) = v_user.password_hash THEN
    PERFORM map_backoff_clear('user:' || v_user.id);
    RETURN true;
  END IF;
  PERFORM map_backoff_fail('user:' || v_user.id);
  RETURN false;
END;
$$;

CREATE OR REPLACE FUNCTION public.map_set_user_password(p_user_id text, p_password text)
RETURNS void
LANGUAGE plpgsql
VOLATILE
SECURITY DEFINER
SET search_path = public, extensions, pg_temp
AS $$
DECLARE
  v_user map_users%ROWTYPE := map_team_user(p_user_id);
  v_salt text;
BEGIN
  IF coalesce(p_password, '') = '' THEN
    UPDATE map_users SET password_hash = NULL, password_salt = NULL, has_password = false WHERE id = v_user.id;
  ELSE
    v_salt := gen_salt('bf', 10);
    UPDATE map_users SET password_hash = crypt(p_password, v_salt), password_salt = v_salt, has_password = true
     WHERE id = v_user.id;
  END IF;
  PERFORM map_backoff_clear('user:' || v_user.id);
END;
$$;

CREATE OR REPLACE FUNCTION public.map_set_driver_pin(p_user_id text, p_pin text)
RETURNS void
LANGUAGE plpgsql
VOLATILE
SECURITY DEFINER
SET search_path = public, extensions, pg_temp
AS $$
DECLARE
  v_user map_users%ROWTYPE := map_team_user(p_user_id);
  v_salt text;
BEGIN
  IF coalesce(p_pin, '') = '' THEN
    UPDATE map_users SET pin_hash = NULL, pin_salt = NULL, pin_length = NULL WHERE id = v_user.id;
    RETURN;
  END IF;
  IF p_pin !~ '^[0-9]{4,6}$' THEN
    RAISE EXCEPTION 'a PIN is 4 to 6 digits' USING ERRCODE = '22023';
  END IF;
  v_salt := encode(gen_random_bytes(16), 'hex');
  UPDATE map_users SET pin_salt = v_salt, pin_hash = map_pin_hash(p_pin, v_salt), pin_length = length(p_pin)
   WHERE id = v_user.id;
END;
$$;

DO $$
DECLARE
  f text;
BEGIN
  FOREACH f IN ARRAY ARRAY[
    'map_pbkdf2_sha256(bytea, bytea, integer)', 'to_hex_bits(bit)', 'map_pin_hash(text, text)',
    'map_backoff_seconds(integer)', 'map_backoff_check(text)', 'map_backoff_fail(text)',
    'map_backoff_clear(text)', 'map_team_user(text)',
    'map_team_login(text, text)', 'map_set_team_password(text, text)',
    'map_verify_user_password(text, text)', 'map_set_user_password(text, text)',
    'map_set_driver_pin(text, text)'] LOOP
    EXECUTE format('REVOKE ALL ON FUNCTION public.%s FROM PUBLIC', f);
  END LOOP;
END $$;
GRANT EXECUTE ON FUNCTION public.map_team_login(text, text), public.map_set_team_password(text, text),
  public.map_verify_user_password(text, text), public.map_set_user_password(text, text),
  public.map_set_driver_pin(text, text)
  TO anon, authenticated;
