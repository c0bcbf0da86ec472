// Team login page: recovers a session the device already has, else signs the device in
// to its team and returns to the page that asked for the sign-in.
import { supabase } from '../shared/supabase.js';
import {
  getTeamSession,
  loginTeam,
  restoreTeamSessionFromDisk,
  safeReturnTarget,
} from '../shared/team-auth.js';
import { applyTheme, bindThemeButton, loadWebFont } from '../shared/theme.js';
import { showVersion } from '../shared/version.js';

const form = document.getElementById('loginForm');
const nameInput = document.getElementById('loginName');
const passwordInput = document.getElementById('loginPassword');
const errorLine = document.getElementById('loginError');
const noticeLine = document.getElementById('loginNotice');
const submit = document.getElementById('loginSubmit');

function setLine(line, text) {
  line.textContent = text;
  line.hidden = !text;
}

function leave() {
  const requested = new URLSearchParams(location.search).get('return');
  const target = safeReturnTarget(requested, location.href) ?? new URL('../index.html', location.href).href;
  location.replace(target);
}

async function onSubmit(event) {
  event.preventDefault();
  setLine(errorLine, '');
  setLine(noticeLine, '');
  submit.disabled = true;
  submit.textContent = 'Signing in…';
  try {
    const answer = await loginTeam(supabase, nameInput.value, passwordInput.value);
    if (!answer.session) {
      setLine(errorLine, answer.error || 'Sign-in failed.');
      passwordInput.value = '';
      passwordInput.focus();
      return;
    }
    if (answer.offline) {
      setLine(noticeLine, 'Signed in offline — this device will re-verify when it has a connection.');
    }
    leave();
  } catch (error) {
    console.error('team login failed:', error);
    setLine(errorLine, 'Sign-in failed.');
  } finally {
    submit.textContent = 'Sign In';
    submit.disabled = false;
  }
}

// Inside the desktop window the app is already installed, and the download page has no
// way back into it.
function hideDownloadInShell() {
  document.getElementById('downloadLink').hidden = Boolean(globalThis.__QV_SHELL__);
}

async function start() {
  hideDownloadInShell();
  applyTheme();
  bindThemeButton(document.getElementById('themeToggle'));
  showVersion('loginVersion');
  void loadWebFont();
  form.addEventListener('submit', onSubmit);

  if (getTeamSession() || (await restoreTeamSessionFromDisk())) {
    leave();
    return;
  }
  hideDownloadInShell();
  form.hidden = false;
  nameInput.focus();
}

start();
