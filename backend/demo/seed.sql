-- The demo team's working day, for `make run` on a machine without the public services:
-- the team itself, a depot, a driver with a PIN, a truck assigned to them, customers with
-- services and one published route through Monaco (the streets of
-- data/osm/monaco.overpass.json), due every weekday. Run by backend/dev.sh start as the
-- cluster's superuser with
--   -v login=LOGIN -v password=TEXT -v name=TEXT -v pin=DIGITS
-- The team and its day are written in one transaction, and only when no team has the
-- login name yet: once the demo exists, whatever the office made of it (a publish gives
-- the route's rows new ids, stops may be moved or removed) is left as it is, and no row
-- of the seed comes back beside it.

\set ON_ERROR_STOP on
SET search_path = public, extensions, pg_temp;
SELECT NOT EXISTS (SELECT 1 FROM map_teams WHERE login_name = lower(:'login')) AS new_team \gset
\if :new_team
BEGIN;
SELECT map_admin_create_team(:'login', :'password', :'name') AS team \gset

INSERT INTO map_home_settings (id, team_id, name, address, lat, lon)
VALUES (:'team' || '-demo-depot', :'team', 'Depot', 'Casino, Avenue de la Costa, Monaco', 43.7384, 7.4246);

INSERT INTO map_users (id, team_id, name, role, active, pin_salt, pin_hash, pin_length)
SELECT :'team' || '-demo-driver', :'team', 'Demo Driver', 'driver', true, s.salt, map_pin_hash(:'pin', s.salt), length(:'pin')
  FROM (SELECT encode(gen_random_bytes(16), 'hex') AS salt) s;

INSERT INTO map_trucks (id, team_id, name, identifier, active)
VALUES (:'team' || '-demo-truck', :'team', 'Truck 1', 'DEMO-1', true);

INSERT INTO map_driver_trucks (team_id, driver_id, truck_id)
VALUES (:'team', :'team' || '-demo-driver', :'team' || '-demo-truck');

INSERT INTO map_services (id, team_id, name, color) VALUES
  (:'team' || '-demo-garbage', :'team', 'Garbage', '#2563eb'),
  (:'team' || '-demo-recycling', :'team', 'Recycling', '#16a34a');

-- The stops in route order: customer, address, point, recycling too.
CREATE TEMP TABLE demo_stops ON COMMIT DROP AS
SELECT n, :'team' || '-demo-stop-' || n AS id, :'team' || '-demo-customer-' || n AS customer_id, customer, address, lat, lon, recycling
  FROM (VALUES
    (1, 'Albert Bakery', '12 Avenue Albert II, Monaco', 43.7311, 7.4197, true),
    (2, 'Gabian Workshop', 'Rue du Gabian, Monaco', 43.7335, 7.4165, false),
    (3, 'Charles III Flats', 'Boulevard Charles III, Monaco', 43.7365, 7.4215, true),
    (4, 'Moulins Grocery', 'Boulevard des Moulins, Monaco', 43.7401, 7.4266, false),
    (5, 'Princess Grace Hotel', 'Avenue Princesse Grace, Monaco', 43.7440, 7.4310, true)
  ) AS s (n, customer, address, lat, lon, recycling);

INSERT INTO map_customers (id, team_id, name)
SELECT customer_id, :'team', customer FROM demo_stops;

INSERT INTO map_waypoints (id, team_id, customer_id, label, address, lat, lon)
SELECT id, :'team', customer_id, customer, address, lat, lon FROM demo_stops;

-- Carts of the sizes the office can choose (30, 60 or 95 gallons).
INSERT INTO map_waypoint_services (team_id, waypoint_id, service_id, frequency, cart_count, gallons_per_cart)
SELECT :'team', id, :'team' || '-demo-garbage', 'weekly', 1, 95 FROM demo_stops
UNION ALL
SELECT :'team', id, :'team' || '-demo-recycling', 'weekly', 1, 60 FROM demo_stops WHERE recycling;

INSERT INTO map_routes (team_id, route_number, name, caption, notes, is_active, weekdays)
VALUES (:'team', 1, 'Harbour loop', 'Harbour loop', '', true, ARRAY['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun']);

INSERT INTO map_route_waypoints (id, team_id, route_number, waypoint_id, sort_order)
SELECT id || '-on-route', :'team', 1, id, n FROM demo_stops;

-- The route on the driver's first launcher button (slots count from 1).
INSERT INTO map_driver_routes (id, team_id, driver_id, route_number, position)
VALUES (:'team' || '-demo-driver-route', :'team', :'team' || '-demo-driver', 1, 1);

-- What publishing the route gives the drivers: the depot first, then each stop with its
-- customer and services as the office's publish writes them.
INSERT INTO map_published_waypoints
  (id, team_id, route_number, waypoint_id, customer_id, address, lat, lon, sort_order, nickname, is_home,
   customer_name, service_names, service_colors, frequency, cart_count, gallons_per_cart, notes, alert)
SELECT :'team' || '-demo-published-home', :'team', 1, NULL, NULL, h.address, h.lat, h.lon, 0, h.name, true,
       '', '{}', '{}', NULL, NULL, NULL, '', ''
  FROM map_home_settings h WHERE h.team_id = :'team'
UNION ALL
SELECT s.id || '-published', :'team', 1, s.id, s.customer_id, s.address, s.lat, s.lon, s.n, s.customer, false,
       s.customer,
       CASE WHEN s.recycling THEN ARRAY['Garbage 1x95gal weekly', 'Recycling 1x60gal weekly'] ELSE ARRAY['Garbage 1x95gal weekly'] END,
       CASE WHEN s.recycling THEN ARRAY['#2563eb', '#16a34a'] ELSE ARRAY['#2563eb'] END,
       'weekly', 1, 95, '', ''
  FROM demo_stops s;

COMMIT;
\endif
