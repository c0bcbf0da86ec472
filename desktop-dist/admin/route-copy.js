// A proposed stop order taken as a new route beside the open one ("Accept as Copy" of
// the optimisation and of the drive order proposals). The copy is inactive, carries the
// source's notes but no weekdays or drivers, and stays unpublished until the office
// saves it from the editor.
import { supabase } from '../shared/supabase.js';
import { state } from './state.js';
import { loadAllData } from './data.js';
import { routeDisplayName } from './route-rules.js';
import { selectRoute } from './route-open.js';
import { setRouteStatus } from './route-save.js';

// Makes the copy of route `sourceNumber` holding `order`, reloads and opens it. The
// caller gives its own texts: `nameFor(source's name)` names the copy, `creating` is
// shown meanwhile and `createdText(name)` on success. Answers the new route's number,
// or null when none was made.
export async function createRouteCopy({ sourceNumber, order, nameFor, creating, createdText }) {
  const source = state.routes.find((r) => r.route_number === sourceNumber);
  const name = nameFor(routeDisplayName(source, sourceNumber));
  setRouteStatus(creating);
  // The number comes from the backend's counter, which never hands out a number that a
  // deleted route held (its runs, assignments and devices' graph files still name it).
  const created = await supabase.rpc('map_create_route', { p_name: name, p_notes: source?.notes ?? '' });
  if (created.error || !Number.isInteger(created.data)) {
    console.error('Route copy failed:', created.error);
    setRouteStatus('Failed to create route copy.', 'error');
    return null;
  }
  const number = created.data;
  if (order.length) {
    const { error } = await supabase.rpc('map_replace_route_stops', { p_route_number: number, p_waypoint_ids: order });
    if (error) {
      console.error('Route copy stops failed:', error);
      // The copy without stops is stored; the console lists it so that it can be seen to.
      await loadAllData().catch(() => {});
      setRouteStatus('Route copy created but waypoints failed.', 'error');
      return number;
    }
  }
  try {
    await loadAllData();
  } catch (error) {
    // The copy is stored, but the console does not know it yet: no success, no selection.
    console.error('Reload after route copy failed:', error);
    setRouteStatus(`Created "${name}", but reloading failed: ${error?.message ?? error}`, 'error');
    return number;
  }
  selectRoute(number);
  setRouteStatus(createdText(name), 'success');
  return number;
}
