// The Routes tab plugged into the console: the cards, the editor and its saves fill
// the frame's hooks, and the route's device sync fills the card's sync hooks when its
// module is present.
import { supabase } from '../shared/supabase.js';
import { registerHooks } from './hooks.js';
import { state } from './state.js';
import { loadAllData } from './data.js';
import { renderRouteCards, setRouteCardsAway } from './route-cards.js';
import { renderRouteEditor } from './route-editor.js';
import { saveRoute, saveRouteWaypointFull } from './route-save.js';
import { wireNewClientModal } from './stop-add.js';
import { registerRouteHooks } from './route-hooks.js';
import { routesByNumber } from './state-index.js';

registerHooks({
  renderRouteList: renderRouteCards,
  setRouteCardsAway,
  renderRouteEditor,
  saveRouteWaypoint: (id) => void saveRouteWaypointFull(id),
  saveOpenRoute: () => void saveRoute(),
});
wireNewClientModal();

// The device sync module arrives with the offline store's sync; until then the card
// keeps its "SYNC TO DEVICE" action without effect.
import('./route-sync.js')
  .then(({ mountRouteSync }) => {
    const sync = mountRouteSync({
      client: supabase,
      reloadAllTables: loadAllData,
      tileBboxOf: (n) => routesByNumber(state.routes).get(n)?.tile_bbox ?? null,
    });
    registerRouteHooks({
      updateRouteSyncAction: sync.updateRouteSyncAction,
      updateRouteSyncActions: sync.updateRouteSyncActions,
      syncRouteOffline: sync.syncRouteOffline,
      syncRunning: (n) => sync.runningSyncs.has(n),
    });
    if (state.selectedRouteNumber === null) renderRouteCards();
  })
  .catch(() => {});
