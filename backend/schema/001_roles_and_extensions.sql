-- Roles and extensions. Every migration is idempotent: the start script applies all of
-- them, in file-name order, on every start.
--
-- anon, authenticated   request roles; the server switches to one of them (the role
--                       claim of the public API key) for every request, so the grants
--                       and row policies below decide what a request may touch.
-- qv_service            the server's own maintenance jobs (proof image retention).
-- qv_authenticator      the login role of the server: owns nothing, may only switch
--                       into the three roles above. Its password is set by the start
--                       script, never here.
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'anon') THEN
    CREATE ROLE anon NOLOGIN NOINHERIT;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'authenticated') THEN
    CREATE ROLE authenticated NOLOGIN NOINHERIT;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'qv_service') THEN
    CREATE ROLE qv_service NOLOGIN NOINHERIT;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'qv_authenticator') THEN
    CREATE ROLE qv_authenticator LOGIN NOINHERIT;
  END IF;
END $$;

GRANT anon, authenticated, qv_service TO qv_authenticator;

-- pgcrypto lives outside the exposed schema so that none of its functions can be
-- called as a remote procedure.
CREATE SCHEMA IF NOT EXISTS extensions;
CREATE EXTENSION IF NOT EXISTS pgcrypto WITH SCHEMA extensions;
GRANT USAGE ON SCHEMA extensions TO anon, authenticated, qv_service;

-- Nothing in public is executable by a request role unless granted by name. (Default
-- privileges given per schema only add to the global ones, so the revoke is global:
-- it covers every function the migrating role creates from here on.)
ALTER DEFAULT PRIVILEGES REVOKE EXECUTE ON FUNCTIONS FROM PUBLIC;
REVOKE CREATE ON SCHEMA public FROM PUBLIC;
GRANT USAGE ON SCHEMA public TO anon, authenticated, qv_service;
