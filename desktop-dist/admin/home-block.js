// The Settings tab's Home / Start Point block: the depot every published route starts
// from and returns to.
import { supabase } from '../shared/supabase.js';
import { TABLES, state } from './state.js';
import { loadAllData } from './data.js';
import { setStatus } from './status.js';
import { attachAddressAutocomplete, resolveAddressInput, reverseGeocode } from './address-search.js';
import { syncAllPublishedRoutes } from './route-save.js';
import { failureText } from './record-dom.js';

const $ = (id) => document.getElementById(id);

function currentPosition() {
  return new Promise((resolve, reject) => {
    if (!navigator.geolocation) return reject(new Error('no geolocation'));
    navigator.geolocation.getCurrentPosition(resolve, reject, { enableHighAccuracy: true, timeout: 15000, maximumAge: 2000 });
  });
}

export async function setHomeToCurrentPosition() {
  const status = $('homeStatus');
  setStatus(status, 'Locating...');
  let position;
  try {
    position = await currentPosition();
  } catch {
    return setStatus(status, 'Could not get current location.', 'error');
  }
  const { latitude: lat, longitude: lon } = position.coords;
  try {
    $('homeAddressInput').value = await reverseGeocode(lat, lon);
  } catch {
    return setStatus(status, 'Could not reverse-geocode current position.', 'error');
  }
  state.homeOverrideCoords = { lat, lon };
  setStatus(status, 'Current position ready to save.', 'success');
}

let saving = false;

// Every step that can fail ends the save with its text: nothing stays on "Saving...".
export async function saveHome() {
  if (saving) return;
  const status = $('homeStatus');
  saving = true;
  setStatus(status, 'Saving...');
  try {
    let resolved;
    try {
      resolved = await resolveAddressInput($('homeAddressInput').value, state.homeOverrideCoords);
    } catch (error) {
      console.warn('home geocoding failed', error);
      return setStatus(status, 'Could not reach the geocoder.', 'error');
    }
    if (!resolved || !Number.isFinite(resolved.lat) || !Number.isFinite(resolved.lon)) {
      return setStatus(status, 'Enter a valid home address first.', 'error');
    }
    const row = {
      name: $('homeNameInput').value.trim() || 'Home',
      address: resolved.address,
      lat: resolved.lat,
      lon: resolved.lon,
      notes: '',
    };
    const { data, error } = await supabase.from(TABLES.homeSettings).update(row).eq('id', state.home?.id).select('id');
    if (error || !data?.length) return setStatus(status, 'Home save failed.', 'error');
    state.homeOverrideCoords = null;
    await loadAllData();
    await syncAllPublishedRoutes();
    setStatus(status, 'Home saved.', 'success');
  } catch (error) {
    setStatus(status, failureText('Home saved, but publishing failed: ', error), 'error');
  } finally {
    saving = false;
  }
}

export function wireHomeBlock() {
  const input = $('homeAddressInput');
  attachAddressAutocomplete(input, {
    onSelect: ({ lat, lon }) => {
      state.homeOverrideCoords = Number.isFinite(lat) && Number.isFinite(lon) ? { lat, lon } : null;
    },
    onChange: () => {
      state.homeOverrideCoords = null;
    },
  });
  $('homeUseCurrentBtn').addEventListener('click', () => void setHomeToCurrentPosition());
  $('saveHomeBtn').addEventListener('click', () => void saveHome());
}
