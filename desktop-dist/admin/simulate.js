// SIMULATE on a route card: opens the driver app on the route as a console-launched
// simulation, as the team's simulator driver and truck, with a one-time grant that lets
// that page write a reordered stop list back.
import { supabase } from '../shared/supabase.js';
import { buildSimulationUrl } from '../shared/navigation.js';
import { SIM_GRANT_KEY, createSimGrant } from '../apps/quorvanel/webapp/simulation-rules.js';
import { TABLES, state } from './state.js';
import { registerRouteHooks } from './route-hooks.js';

// A trip-log write that does not answer by then no longer holds the launch: a tab opened
// long after the click would be refused as a pop-up.
export const TRIP_LOG_WAIT_MS = 2000;
export const SIMULATOR_MISSING =
  'Simulator identity not found. Apply the latest database migration (backend/schema/006_runs_and_upkeep.sql) and reload.';

async function fetchSimulatorIdentity() {
  try {
    const [users, trucks] = await Promise.all([
      supabase.from(TABLES.users).select('*').eq('is_simulator', true).eq('role', 'driver').limit(1),
      supabase.from(TABLES.trucks).select('*').eq('is_simulator', true).limit(1),
    ]);
    if (users.error || trucks.error) console.warn('Simulator identity fetch failed:', users.error ?? trucks.error);
    if (!state.simulatorDriver && users.data?.[0]) state.simulatorDriver = users.data[0];
    if (!state.simulatorTruck && trucks.data?.[0]) state.simulatorTruck = trucks.data[0];
  } catch (error) {
    console.warn('Simulator identity fetch failed:', error);
  }
}

async function writeTripLog(row) {
  let { error } = await supabase.from(TABLES.tripLog).insert(row);
  if (error && /is_simulation/i.test(String(error.message ?? ''))) {
    const { is_simulation: _flag, ...plain } = row;
    ({ error } = await supabase.from(TABLES.tripLog).insert(plain));
  }
  if (error) console.warn('Trip log write failed:', error);
}

function withTimeout(promise, ms) {
  let timer;
  const expiry = new Promise((resolve) => {
    timer = setTimeout(() => resolve('timeout'), ms);
  });
  return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}

function newNonce() {
  if (globalThis.crypto?.randomUUID) return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
}

export async function simulateRoute(routeNumber) {
  const n = Number(routeNumber);
  if (!Number.isFinite(n)) return;
  if (!state.simulatorDriver || !state.simulatorTruck) await fetchSimulatorIdentity();
  const driver = state.simulatorDriver;
  const truck = state.simulatorTruck;
  if (!driver || !truck) {
    window.alert(SIMULATOR_MISSING);
    return;
  }
  const logged = writeTripLog({ driver_id: driver.id, truck_id: truck.id, route_number: n, is_simulation: true }).catch((error) =>
    console.warn('Trip log write failed:', error),
  );
  if ((await withTimeout(logged, TRIP_LOG_WAIT_MS)) === 'timeout') console.warn('Trip log write still pending; opening the simulation');

  // Only the console, past its sign-in gate, gets here: the grant carries that gate's
  // word to the one page opened now (see the driver app's simulation module).
  const nonce = newNonce();
  try {
    localStorage.setItem(SIM_GRANT_KEY, JSON.stringify(createSimGrant(n, Date.now(), nonce)));
  } catch (error) {
    console.warn('Simulation grant not stored; the stop order stays read-only:', error);
  }
  const url = `${buildSimulationUrl({ routeNumber: n, driverId: driver.id, truckId: truck.id, basePath: '../apps/quorvanel/webapp/' })}&simgrant=${encodeURIComponent(nonce)}`;
  if (globalThis.__QV_SHELL__) window.location.href = url;
  else window.open(url, '_blank', 'noopener');
}

registerRouteHooks({ simulateRoute });
