-- The team tables. Every one carries team_id, defaulted to the requesting device's
-- team; the row policies of 004 keep each team to its own rows. Ids are text; rows that
-- arrive without one get a random UUID. Columns the pages write stay nullable (an array
-- insert fills a key that some rows lack with NULL); only keys, the required names and
-- the flags that only the backend writes are NOT NULL. Run history (sessions, fixes,
-- pickups, proofs) deliberately has no foreign keys: it may outlive the users, trucks,
-- waypoints and customers it names.

CREATE TABLE IF NOT EXISTS public.map_users (
  id text PRIMARY KEY DEFAULT gen_random_uuid()::text,
  team_id text NOT NULL DEFAULT public.map_request_team_id() REFERENCES public.map_teams (id) ON DELETE CASCADE,
  name text NOT NULL,
  phone text,
  email text,
  notes text,
  role text DEFAULT 'driver',
  is_admin boolean DEFAULT false,
  active boolean DEFAULT true,
  is_simulator boolean NOT NULL DEFAULT false,
  has_password boolean NOT NULL DEFAULT false,
  pin_hash text,
  pin_salt text,
  pin_length integer,
  password_hash text,
  password_salt text,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS map_users_team_name ON public.map_users (team_id, name);

CREATE TABLE IF NOT EXISTS public.map_trucks (
  id text PRIMARY KEY DEFAULT gen_random_uuid()::text,
  team_id text NOT NULL DEFAULT public.map_request_team_id() REFERENCES public.map_teams (id) ON DELETE CASCADE,
  name text NOT NULL,
  identifier text,
  vin text,
  nysdot text,
  make text,
  model text,
  year text,
  notes text,
  gps_port text,
  gps_baud integer,
  cam_provider text,
  cam_left_device_id text,
  cam_right_device_id text,
  active boolean DEFAULT true,
  is_simulator boolean NOT NULL DEFAULT false,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS map_trucks_team_name ON public.map_trucks (team_id, name);

-- Route numbers are the team's own: (team_id, route_number) is the key, and the
-- route upsert's conflict target route_number resolves to it.
CREATE TABLE IF NOT EXISTS public.map_routes (
  team_id text NOT NULL DEFAULT public.map_request_team_id() REFERENCES public.map_teams (id) ON DELETE CASCADE,
  route_number integer NOT NULL,
  name text,
  caption text,
  notes text,
  is_active boolean DEFAULT false,
  weekdays text[] DEFAULT '{}',
  osrm_response jsonb,
  polyline_coords jsonb,
  tile_bbox jsonb,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (team_id, route_number)
);

CREATE TABLE IF NOT EXISTS public.map_customers (
  id text PRIMARY KEY DEFAULT gen_random_uuid()::text,
  team_id text NOT NULL DEFAULT public.map_request_team_id() REFERENCES public.map_teams (id) ON DELETE CASCADE,
  name text NOT NULL,
  phone text,
  email text,
  notes text,
  active boolean DEFAULT true,
  created_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (team_id, id)
);
CREATE INDEX IF NOT EXISTS map_customers_team_name ON public.map_customers (team_id, name, id);

CREATE TABLE IF NOT EXISTS public.map_waypoints (
  id text PRIMARY KEY DEFAULT gen_random_uuid()::text,
  team_id text NOT NULL DEFAULT public.map_request_team_id() REFERENCES public.map_teams (id) ON DELETE CASCADE,
  customer_id text,
  label text,
  address text,
  lat double precision,
  lon double precision,
  notes text,
  alert text,
  active boolean DEFAULT true,
  is_inactive boolean DEFAULT false,
  needs_geocode boolean DEFAULT false,
  seasonal_start_month integer CHECK (seasonal_start_month BETWEEN 1 AND 12),
  seasonal_end_month integer CHECK (seasonal_end_month BETWEEN 1 AND 12),
  photo_url text,
  photo_provider text,
  photo_ref text,
  photo_attribution text,
  photo_captured_at timestamptz,
  photo_status text,
  photo_updated_at timestamptz,
  street_view_status text,
  street_view_pano_id text,
  street_view_checked_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now(),
  -- A waypoint names a customer of its own team (23503 otherwise) ...
  CONSTRAINT map_waypoints_customer_fkey FOREIGN KEY (team_id, customer_id)
    REFERENCES public.map_customers (team_id, id),
  -- ... and a customer has one waypoint per address (23505 otherwise).
  CONSTRAINT map_waypoints_customer_address_key UNIQUE (customer_id, address)
);
CREATE INDEX IF NOT EXISTS map_waypoints_team_created ON public.map_waypoints (team_id, created_at, id);
CREATE INDEX IF NOT EXISTS map_waypoints_customer ON public.map_waypoints (team_id, customer_id);

CREATE TABLE IF NOT EXISTS public.map_route_waypoints (
  id text PRIMARY KEY DEFAULT gen_random_uuid()::text,
  team_id text NOT NULL DEFAULT public.map_request_team_id() REFERENCES public.map_teams (id) ON DELETE CASCADE,
  route_number integer NOT NULL,
  waypoint_id text NOT NULL,
  sort_order integer DEFAULT 0,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS map_route_waypoints_route ON public.map_route_waypoints (team_id, route_number, sort_order, id);
CREATE INDEX IF NOT EXISTS map_route_waypoints_waypoint ON public.map_route_waypoints (team_id, waypoint_id);

CREATE TABLE IF NOT EXISTS public.map_services (
  id text PRIMARY KEY DEFAULT gen_random_uuid()::text,
  team_id text NOT NULL DEFAULT public.map_request_team_id() REFERENCES public.map_teams (id) ON DELETE CASCADE,
  name text,
  color text,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS map_services_team ON public.map_services (team_id, name);

CREATE TABLE IF NOT EXISTS public.map_waypoint_services (
  team_id text NOT NULL DEFAULT public.map_request_team_id() REFERENCES public.map_teams (id) ON DELETE CASCADE,
  waypoint_id text NOT NULL,
  service_id text NOT NULL,
  frequency text,
  cart_count integer,
  gallons_per_cart integer,
  cadence_anchor_date date,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (team_id, waypoint_id, service_id)
);
CREATE INDEX IF NOT EXISTS map_waypoint_services_service ON public.map_waypoint_services (team_id, service_id);

CREATE TABLE IF NOT EXISTS public.map_home_settings (
  id text PRIMARY KEY DEFAULT gen_random_uuid()::text,
  team_id text NOT NULL DEFAULT public.map_request_team_id() REFERENCES public.map_teams (id) ON DELETE CASCADE,
  name text DEFAULT 'Home',
  address text,
  lat double precision,
  lon double precision,
  notes text,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS map_home_settings_team ON public.map_home_settings (team_id);

CREATE TABLE IF NOT EXISTS public.map_published_waypoints (
  id text PRIMARY KEY DEFAULT gen_random_uuid()::text,
  team_id text NOT NULL DEFAULT public.map_request_team_id() REFERENCES public.map_teams (id) ON DELETE CASCADE,
  route_number integer NOT NULL,
  waypoint_id text,
  customer_id text,
  address text,
  lat double precision,
  lon double precision,
  sort_order integer DEFAULT 0,
  nickname text,
  is_home boolean DEFAULT false,
  customer_name text,
  service_names text[] DEFAULT '{}',
  service_colors text[] DEFAULT '{}',
  frequency text,
  cart_count integer,
  gallons_per_cart integer,
  cadence_anchor_date date,
  notes text,
  alert text,
  photo_url text,
  photo_provider text,
  photo_ref text,
  photo_attribution text,
  photo_captured_at timestamptz,
  photo_status text,
  street_view_status text,
  street_view_pano_id text,
  client_name text,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS map_published_waypoints_route ON public.map_published_waypoints (team_id, route_number, sort_order);
CREATE INDEX IF NOT EXISTS map_published_waypoints_waypoint ON public.map_published_waypoints (team_id, waypoint_id);

CREATE TABLE IF NOT EXISTS public.map_driver_routes (
  id text PRIMARY KEY DEFAULT gen_random_uuid()::text,
  team_id text NOT NULL DEFAULT public.map_request_team_id() REFERENCES public.map_teams (id) ON DELETE CASCADE,
  driver_id text NOT NULL,
  route_number integer NOT NULL,
  position integer,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS map_driver_routes_driver ON public.map_driver_routes (team_id, driver_id, position);

CREATE TABLE IF NOT EXISTS public.map_driver_trucks (
  team_id text NOT NULL DEFAULT public.map_request_team_id() REFERENCES public.map_teams (id) ON DELETE CASCADE,
  driver_id text NOT NULL,
  truck_id text NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (team_id, driver_id, truck_id)
);

CREATE TABLE IF NOT EXISTS public.map_trip_log (
  id text PRIMARY KEY DEFAULT gen_random_uuid()::text,
  team_id text NOT NULL DEFAULT public.map_request_team_id() REFERENCES public.map_teams (id) ON DELETE CASCADE,
  driver_id text,
  truck_id text,
  route_number integer,
  is_simulation boolean DEFAULT false,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS map_trip_log_team ON public.map_trip_log (team_id, created_at);

CREATE TABLE IF NOT EXISTS public.map_route_sessions (
  id text PRIMARY KEY DEFAULT gen_random_uuid()::text,
  team_id text NOT NULL DEFAULT public.map_request_team_id() REFERENCES public.map_teams (id) ON DELETE CASCADE,
  driver_id text,
  truck_id text,
  route_number integer,
  is_simulation boolean DEFAULT false,
  session_type text DEFAULT 'normal',
  started_at timestamptz,
  ended_at timestamptz,
  end_reason text,
  total_stops_planned integer,
  stops_serviced integer,
  stops_skipped integer,
  total_extra_gallons integer,
  distance_meters integer,
  gps_fix_count integer,
  notes text,
  superseded_by_split boolean NOT NULL DEFAULT false,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS map_route_sessions_started ON public.map_route_sessions (team_id, started_at);
CREATE INDEX IF NOT EXISTS map_route_sessions_open ON public.map_route_sessions (team_id, driver_id, truck_id) WHERE ended_at IS NULL;

CREATE TABLE IF NOT EXISTS public.map_truck_locations (
  id text PRIMARY KEY DEFAULT gen_random_uuid()::text,
  team_id text NOT NULL DEFAULT public.map_request_team_id() REFERENCES public.map_teams (id) ON DELETE CASCADE,
  driver_id text,
  truck_id text,
  route_number integer,
  session_id text,
  lat double precision,
  lon double precision,
  accuracy_m double precision,
  speed_mps double precision,
  heading_deg double precision,
  recorded_at timestamptz DEFAULT now(),
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS map_truck_locations_session ON public.map_truck_locations (team_id, session_id, recorded_at);
CREATE INDEX IF NOT EXISTS map_truck_locations_recorded ON public.map_truck_locations (team_id, recorded_at);
CREATE INDEX IF NOT EXISTS map_truck_locations_truck ON public.map_truck_locations (team_id, truck_id, recorded_at);

CREATE TABLE IF NOT EXISTS public.map_truck_locations_latest (
  team_id text NOT NULL DEFAULT public.map_request_team_id() REFERENCES public.map_teams (id) ON DELETE CASCADE,
  truck_id text NOT NULL,
  driver_id text,
  route_number integer,
  lat double precision,
  lon double precision,
  recorded_at timestamptz,
  speed_mps double precision,
  heading_deg double precision,
  PRIMARY KEY (team_id, truck_id)
);

CREATE TABLE IF NOT EXISTS public.map_waypoint_pickup_events (
  id text PRIMARY KEY DEFAULT gen_random_uuid()::text,
  team_id text NOT NULL DEFAULT public.map_request_team_id() REFERENCES public.map_teams (id) ON DELETE CASCADE,
  route_number integer,
  published_waypoint_id text,
  waypoint_id text,
  customer_id text,
  driver_id text,
  truck_id text,
  session_id text,
  pickup_outcome text,
  extra_cans double precision,
  extra_gallons integer,
  note text,
  recorded_at timestamptz DEFAULT now(),
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS map_pickup_events_recorded ON public.map_waypoint_pickup_events (team_id, recorded_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS map_pickup_events_session ON public.map_waypoint_pickup_events (team_id, session_id);
CREATE INDEX IF NOT EXISTS map_pickup_events_customer ON public.map_waypoint_pickup_events (team_id, customer_id, recorded_at);

CREATE TABLE IF NOT EXISTS public.map_stop_proof_photos (
  id text PRIMARY KEY DEFAULT gen_random_uuid()::text,
  team_id text NOT NULL DEFAULT public.map_request_team_id() REFERENCES public.map_teams (id) ON DELETE CASCADE,
  waypoint_id text,
  customer_id text,
  session_id text,
  pickup_event_id text,
  side text CHECK (side IN ('left', 'right')),
  storage_path text,
  captured_at timestamptz,
  replaced_at timestamptz,
  driver_id text,
  truck_id text,
  admin_note text,
  image_expired_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS map_stop_proof_photos_customer ON public.map_stop_proof_photos (team_id, customer_id, captured_at);
CREATE INDEX IF NOT EXISTS map_stop_proof_photos_due ON public.map_stop_proof_photos (captured_at) WHERE storage_path IS NOT NULL;
