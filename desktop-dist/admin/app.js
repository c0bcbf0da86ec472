// The admin console: boot order and wiring. The tabs live in the modules beside this
// one and share the one state record of state.js.
import { requireTeamSession } from '../shared/team-auth.js';
import { animateWordmark, applyTheme, loadWebFont } from '../shared/theme.js';
import { showVersion } from '../shared/version.js';
import { initAutoUpdate } from '../shared/updater.js';
import { announceSavedDownloads } from '../shared/download-notice.js';
import { state } from './state.js';
import { hooks } from './hooks.js';
import { TABS, renderTabs } from './render.js';
import { showAdminGate, signOutAdmin, signOutTeamFromAdmin, wireGate } from './gate.js';
import { wireSettings } from './settings-tab.js';
import { exportBackup } from './backup.js';
import { wireCalendar } from './calendar.js';
import { initAddressEditorBlurGuards } from './blur-save.js';
import { wireRecords } from './records.js';
// These fill their tabs' hooks as they load.
import './dashboard-tab.js';
import './live-map.js';
import './reports-tab.js';
import './routes-tab.js';
import './curb-photos.js';
import './import.js';
import './route-optimise.js';
import './capture-review.js';
import './capture-proposal.js';
import './camera-picking.js';
import './sync-debug.js';
import './simulate.js';

// Without a team session the page goes to the team login, and this throws to end here.
const session = requireTeamSession('../login/');

applyTheme();
initAutoUpdate();
// The backup export and the run reports are saved by the window: say where.
announceSavedDownloads();
void loadWebFont();

const teamLabel = session.teamName || session.loginName || 'team';
for (const id of ['gateTeamName', 'headerTeamName']) document.getElementById(id).textContent = teamLabel;
for (const id of ['gateTeamBar', 'headerTeamBar']) document.getElementById(id).hidden = false;
for (const id of ['gateSignOutBtn', 'headerSignOutBtn']) {
  document.getElementById(id).addEventListener('click', () => signOutTeamFromAdmin());
}

hooks.installSyncDebugOverlay();

showVersion('appVersion');
animateWordmark(document.getElementById('headerWordmark'));

for (const [buttonId, tab] of TABS) {
  document.getElementById(buttonId).addEventListener('click', () => {
    state.activeTab = tab;
    if (tab === 'calendar' && !state.calendarSelectedDate) {
      const now = new Date();
      state.calendarSelectedDate = `${now.getFullYear()}-${String(now.getMonth() + 1).padStart(2, '0')}-${String(now.getDate()).padStart(2, '0')}`;
    }
    renderTabs();
  });
}
// The tab list's own keys move the focus between its tabs (each one stays in the Tab
// order as well); Enter or Space shows the focused tab's section, as a click does.
const TAB_STEPS = { ArrowRight: 1, ArrowLeft: -1 };
document.querySelector('[role="tablist"]').addEventListener('keydown', (event) => {
  const buttons = TABS.map(([buttonId]) => document.getElementById(buttonId));
  const at = buttons.indexOf(event.target);
  if (at < 0 || event.altKey || event.ctrlKey || event.metaKey) return;
  let to = null;
  if (event.key in TAB_STEPS) to = (at + TAB_STEPS[event.key] + buttons.length) % buttons.length;
  else if (event.key === 'Home') to = 0;
  else if (event.key === 'End') to = buttons.length - 1;
  if (to === null) return;
  event.preventDefault();
  buttons[to].focus();
});
wireSettings({ signOutAdmin, signOutTeamFromAdmin, exportBackup });
wireCalendar();
wireGate();
wireRecords();

initAddressEditorBlurGuards();
showAdminGate();
