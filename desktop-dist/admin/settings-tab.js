// The Settings tab's own blocks: appearance, session, updates (inside the desktop shell
// only), the test report and the version history. The backup export is backup.js;
// the Team and Home blocks are filled here and saved by the users and home module.
import { getTeamSession } from '../shared/team-auth.js';
import { THEME_KEY, applyTheme } from '../shared/theme.js';
import { QUORVANEL_VERSION } from '../shared/version.js';
import { renderVersionHistoryHtml } from '../shared/version-history.js';
import { checkNow } from '../shared/updater.js';
import { isInShell } from '../shared/gps.js';
import { state } from './state.js';
import { renderReportHtml } from './report-view.js';
import { setStatus } from './status.js';

const $ = (id) => document.getElementById(id);
let reportLoaded = false;
let historyWritten = false;

function storedTheme() {
  try {
    return localStorage.getItem(THEME_KEY) || 'light';
  } catch {
    return 'light';
  }
}

function markThemeButtons() {
  const mode = storedTheme();
  for (const button of document.querySelectorAll('[data-theme-mode]')) {
    button.classList.toggle('is-active', button.dataset.themeMode === mode);
  }
}

export async function loadReport() {
  const view = $('testReportView');
  if (!view) return;
  view.textContent = 'Loading the test report…';
  try {
    const url = new URL(`./test-report.json?t=${Date.now()}`, import.meta.url);
    const response = await fetch(url, { cache: 'no-store' });
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    view.innerHTML = renderReportHtml(await response.json());
  } catch {
    view.textContent = 'No test report found.';
  }
}

export function openSettingsTab() {
  // The history is this build's own and never changes: written at the first opening.
  if (!historyWritten) {
    $('versionHistoryList').innerHTML = renderVersionHistoryHtml();
    historyWritten = true;
  }
  if (!reportLoaded) {
    reportLoaded = true;
    void loadReport();
  }
  try {
    $('homeNameInput').value = state.home?.name || 'Home';
    $('homeAddressInput').value = state.home?.address ?? '';
    $('teamDisplayNameInput').value = getTeamSession()?.teamName ?? '';
    markThemeButtons();
  } catch {
    // The next opening fills them again.
  }
}

async function checkForUpdates() {
  const button = $('checkUpdatesBtn');
  const status = $('updateStatus');
  const label = button.textContent;
  button.disabled = true;
  button.textContent = 'Checking…';
  setStatus(status, '');
  try {
    const result = await checkNow();
    if (result.available) setStatus(status, `Quorvanel ${result.version} available.`);
    else if (result.error) setStatus(status, 'Check failed.', 'error');
    else setStatus(status, `You're up to date (v${QUORVANEL_VERSION}).`);
  } catch {
    setStatus(status, 'Check failed.', 'error');
  } finally {
    button.textContent = label;
    button.disabled = false;
  }
}

// The Updates block shows only inside the desktop shell; the shell's object may come
// a moment after the page, so the test runs once more shortly after.
function showUpdatesWhenInShell() {
  const show = () => {
    if (isInShell()) $('updatesBlock').hidden = false;
  };
  show();
  setTimeout(show, 300);
}

export function wireSettings({ signOutAdmin, signOutTeamFromAdmin, exportBackup }) {
  for (const button of document.querySelectorAll('[data-theme-mode]')) {
    button.addEventListener('click', () => {
      try {
        localStorage.setItem(THEME_KEY, button.dataset.themeMode);
      } catch {
        // The theme still applies for this page.
      }
      applyTheme();
      markThemeButtons();
    });
  }
  $('adminSignOutBtn').addEventListener('click', () => signOutAdmin());
  $('teamSignOutBtn').addEventListener('click', () => signOutTeamFromAdmin());
  $('exportBackupBtn').addEventListener('click', () => exportBackup());
  $('checkUpdatesBtn').addEventListener('click', checkForUpdates);
  $('refreshReportBtn').addEventListener('click', () => loadReport());
  showUpdatesWhenInShell();
}
