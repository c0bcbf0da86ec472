-- qv-backend keeps what it learned of each table's columns and keys between requests.
-- Every schema change (a migration, or a change made by hand in psql) announces
-- itself on the channel its sessions listen on, and they read the catalog afresh.
CREATE OR REPLACE FUNCTION public.map_announce_schema_change()
RETURNS event_trigger
LANGUAGE plpgsql
AS $$
BEGIN
  PERFORM pg_notify('qv_schema_changed', '');
END $$;
REVOKE ALL ON FUNCTION public.map_announce_schema_change() FROM PUBLIC;

DROP EVENT TRIGGER IF EXISTS map_schema_changed;
CREATE EVENT TRIGGER map_schema_changed ON ddl_command_end
  EXECUTE FUNCTION public.map_announce_schema_change();
