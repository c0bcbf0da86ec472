// The directions bar's turn instruction, ETA and next stop, and the spoken maneuvers
// with their voice toggle. Road names come from the routing server and OSM: they
// enter the bar as text only.
import { state } from './state.js';
import { hooks } from './hooks.js';
import { formatWaypointLabel } from './stop-records.js';
import { _currentLegIndexForRoute } from './route-line.js';
import { hasLegs } from './route-rules.js';
import {
  VOICE_KEY,
  VOICE_NAME_KEY,
  chooseNavigationVoice,
  computeDirections,
  createTurnVoiceState,
  formatDistance,
  formatEta,
  nextStopText,
  resetTurnVoiceState,
  turnVoiceUtterance,
} from './directions-rules.js';

const SPEECH_RATE = 0.97;
const SPEECH_PITCH = 1;

Object.assign(state, { turnVoice: createTurnVoiceState(), navigationVoice: null });

const byId = (id) => document.getElementById(id);
// The bar is redrawn on every simulated frame: a text is written only when it changes,
// so an unchanged bar leaves the page's layout alone.
const setText = (id, text) => {
  const element = byId(id);
  if (element && element.textContent !== text) element.textContent = text;
};
const setIfEmpty = (id, text) => {
  const element = byId(id);
  if (element && !element.textContent) element.textContent = text;
};

function showBar() {
  const bar = byId('directions-bar');
  if (bar) bar.hidden = false;
}

export function showDefaultNavPanel() {
  showBar();
  hooks.adjustCaptureButtons();
  setText('directions-icon', '↑');
  setText('directions-text', 'Ready');
  setText('directions-announce', 'Ready');
  setText('directions-then', '');
  setText('directions-eta', '');
  const home = state.waypoints[0];
  setText('directions-nextstop', home ? `Next: ${formatWaypointLabel(home)} • --` : 'Next: --');
  setIfEmpty('nav-speed', '-- mph');
  setIfEmpty('nav-heading', '--°');
  setIfEmpty('nav-gps', 'GPS --');
  setText('nav-stop', 'Stop -- of --');
  setIfEmpty('nav-weather', state.weatherText || '--');
}

// A finished run leaves no instruction and no speed of its last moments in the bar;
// the next fix shows the speed again.
export function clearDirections() {
  setText('nav-speed', '-- mph');
  setText('speed', '-- mph');
  showDefaultNavPanel();
}

function targetRecord() {
  const s = state.waypoints.length - 1;
  return state.currentStopIndex < s ? state.waypoints[state.currentStopIndex + 1] : state.waypoints[0];
}

export function updateDirections() {
  const route = state.routeData;
  if (!hasLegs(route) || !state.routeStarted || !state.userLatLng) {
    showDefaultNavPanel();
    return;
  }
  const legIdx = _currentLegIndexForRoute(route);
  const leg = route.legs[legIdx];
  const [lat, lon] = state.userLatLng;
  const d = leg ? computeDirections(leg, lat, lon, state.lastSpeedMps) : null;
  if (!d) {
    showDefaultNavPanel();
    return;
  }
  setText('directions-icon', d.icon);
  const text = byId('directions-text');
  const distText = formatDistance(d.distanceM);
  if (text && (text.textContent !== `In ${distText}, ${d.text}` || !text.firstElementChild)) {
    const dist = document.createElement('span');
    dist.className = 'directions-inline-dist';
    dist.textContent = distText;
    text.replaceChildren('In ', dist, `, ${d.text}`);
  }
  setText('directions-then', d.then);
  // A screen reader is told each new maneuver once, as the voice says it; the distance
  // before it changes with every fix and would be read out again and again.
  setText('directions-announce', d.text);
  maybeSpeakTurnVoice(legIdx, d.stepIndex, d.text, d.distanceM);
  try {
    const eta = d.etaS === null ? '' : formatEta(d.etaS);
    setText('directions-eta', eta ? `ETA ${eta}` : '');
    setText('directions-nextstop', nextStopText(formatWaypointLabel(targetRecord()), d.remainingM));
  } catch {
    // these fields keep their last values
  }
  showBar();
}

export function isVoiceOn() {
  try {
    return localStorage.getItem(VOICE_KEY) === '1';
  } catch {
    return false;
  }
}

function speech() {
  return globalThis.speechSynthesis ?? null;
}

export function refreshNavigationVoice() {
  const synth = speech();
  if (!synth) return;
  try {
    let pinned = null;
    try {
      pinned = localStorage.getItem(VOICE_NAME_KEY);
    } catch {
      // no stored name
    }
    state.navigationVoice = chooseNavigationVoice(synth.getVoices(), pinned);
  } catch {
    state.navigationVoice = null;
  }
}

function speak(text) {
  const synth = speech();
  if (!synth || typeof globalThis.SpeechSynthesisUtterance !== 'function') return;
  if (!state.navigationVoice) refreshNavigationVoice();
  const utterance = new globalThis.SpeechSynthesisUtterance(text);
  if (state.navigationVoice) utterance.voice = state.navigationVoice;
  utterance.rate = SPEECH_RATE;
  utterance.pitch = SPEECH_PITCH;
  synth.cancel();
  synth.speak(utterance);
}

export function maybeSpeakTurnVoice(legIdx, stepIdx, turnText, distMeters) {
  if (!speech()) return;
  const utterance = turnVoiceUtterance(state.turnVoice, {
    legIdx,
    stepIdx,
    text: turnText,
    distM: distMeters,
    voiceOn: isVoiceOn(),
  });
  if (utterance) speak(utterance);
}

export function _resetTurnVoiceState() {
  resetTurnVoiceState(state.turnVoice);
  try {
    speech()?.cancel();
  } catch {
    // nothing was speaking
  }
}

function showVoiceToggle(button) {
  const on = isVoiceOn();
  button.textContent = on ? 'VOICE' : 'MUTE';
  button.classList.toggle('voice-active', on);
}

export function setupVoice() {
  const button = byId('voice-toggle');
  if (button) {
    showVoiceToggle(button);
    button.addEventListener('click', (event) => {
      event.stopPropagation();
      const on = !isVoiceOn();
      try {
        localStorage.setItem(VOICE_KEY, on ? '1' : '0');
      } catch {
        // the setting lasts for this page only
      }
      showVoiceToggle(button);
      if (!on) speech()?.cancel();
    });
  }
  const synth = speech();
  if (synth) {
    refreshNavigationVoice();
    synth.addEventListener?.('voiceschanged', refreshNavigationVoice);
  }
}

hooks.updateDirections = updateDirections;
hooks.setupVoice = setupVoice;
hooks.resetTurnVoiceState = _resetTurnVoiceState;
