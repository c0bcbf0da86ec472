// Plugs the Users and Trucks, Services and Customers tabs and the Team and Home blocks into the console's hooks.
import { registerHooks } from './hooks.js';
import {
  closeDriverDetail,
  openDriverHasPassword,
  renderDriverDetail,
  renderDriverList,
  startNewUser,
} from './users-tab.js';
import { renderTruckDetail, renderTruckList, startNewTruck } from './trucks-tab.js';
import { wireTeamBlock } from './team-block.js';
import { wireHomeBlock } from './home-block.js';
import { refreshGoogleKeyStatus } from './google-key.js';
import { renderServiceDetail, renderServiceList } from './services-tab.js';
import { renderClientList } from './customers-tab.js';
import { saveInlineWaypoint } from './waypoint-save.js';

export function wireRecords() {
  registerHooks({
    renderDriverList,
    renderDriverDetail,
    renderTruckList,
    renderTruckDetail,
    openDriverHasPassword,
    closeDriverDetail,
    renderServiceList,
    renderServiceDetail,
    renderClientList,
    saveClientWaypoint: saveInlineWaypoint,
  });
  document.getElementById('newDriverBtn').addEventListener('click', startNewUser);
  document.getElementById('newTruckBtn').addEventListener('click', startNewTruck);
  wireTeamBlock();
  wireHomeBlock();
  refreshGoogleKeyStatus();
}
