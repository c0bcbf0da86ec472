// A saved customer's two read-mostly panels: the recent pickup events with the 30-day
// extra gallons, and the stop-proof photos with their admin notes. Each loads once per
// customer and page visit; the open customer's view places both, in this order.
import { supabase } from '../shared/supabase.js';
import { state } from './state.js';
import { hooks } from './hooks.js';
import { getWaypointDisplayName } from './route-rules.js';
import { setInlineClientStatus } from './status.js';
import { el } from './record-dom.js';
import {
  PICKUP_LIST_LIMIT,
  PICKUP_READ_LIMIT,
  PROOF_READ_LIMIT,
  PROOF_URL_SECONDS,
  attachSignedUrls,
  formatProofTime,
  pickupBadge,
  pickupRowText,
  safeImageUrl,
  signablePaths,
  thirtyDayExtraGallons,
} from './pickup-rules.js';

export const STOP_PROOF_BUCKET = 'stop-proof-photos';
const PICKUP_COLUMNS = 'id,route_number,extra_gallons,extra_cans,pickup_outcome,note,recorded_at,published_waypoint_id';
const PROOF_COLUMNS = 'id,waypoint_id,side,storage_path,captured_at,replaced_at,admin_note,image_expired_at,driver_id,truck_id';

// The driver app's quarter-can label, once its module is present.
let cansLabel = String;
import('../shared/driver-events.js')
  .then((module) => {
    if (typeof module.formatExtraCansLabel === 'function') cansLabel = module.formatExtraCansLabel;
  })
  .catch(() => {});

function rebuildIfOpen(customerId) {
  if (String(state.selectedClientId) === String(customerId)) hooks.renderClientList();
}

function startLoad(cache, customerId, read) {
  const key = String(customerId);
  if (cache.has(key)) return;
  const entry = { loading: true, rows: [], error: false };
  cache.set(key, entry);
  requestAnimationFrame(async () => {
    try {
      entry.rows = await read(key);
    } catch (error) {
      console.warn('customer history load failed', error);
      entry.error = true;
    } finally {
      entry.loading = false;
      rebuildIfOpen(key);
    }
  });
}

async function readPickups(customerId) {
  const { data, error } = await supabase
    .from('map_waypoint_pickup_events')
    .select(PICKUP_COLUMNS)
    .eq('customer_id', customerId)
    .order('recorded_at', { ascending: false })
    .limit(PICKUP_READ_LIMIT);
  if (error) throw error;
  return data ?? [];
}

async function readProofs(customerId) {
  const { data, error } = await supabase
    .from('map_stop_proof_photos')
    .select(PROOF_COLUMNS)
    .eq('customer_id', customerId)
    .order('captured_at', { ascending: false })
    .limit(PROOF_READ_LIMIT);
  if (error) throw error;
  const rows = data ?? [];
  const paths = signablePaths(rows);
  if (paths.length === 0) return attachSignedUrls(rows, []);
  // Rows whose URL the storage does not give show as expired; the rows still load.
  const signed = await supabase.storage.from(STOP_PROOF_BUCKET).createSignedUrls(paths, PROOF_URL_SECONDS);
  if (signed.error) console.warn('proof links failed', signed.error);
  return attachSignedUrls(rows, signed.data ?? []);
}

export function loadPickupEventsForCustomer(customerId) {
  startLoad(state.pickupEventsByCustomer, customerId, readPickups);
}

export function loadProofPhotosForCustomer(customerId) {
  startLoad(state.proofPhotosByCustomer, customerId, readProofs);
}

function panel(className, title) {
  const node = el('div', `history-panel ${className}`);
  const head = el('div', 'history-head');
  head.append(el('h4', '', title));
  node.append(head);
  return { node, head };
}

// The note of a panel whose rows are not here yet: still loading, or the read failed
// (`failedText`). True when it placed one, and the panel shows nothing more.
function placedPendingNote(node, entry, failedText) {
  if (!entry || entry.loading) {
    node.append(el('p', 'muted', 'Loading…'));
    return true;
  }
  if (entry.error) {
    node.append(el('p', 'muted', failedText));
    return true;
  }
  return false;
}

export function renderRecentPickupsPanel(customer) {
  const { node, head } = panel('recent-pickups', 'Recent pickups');
  const entry = state.pickupEventsByCustomer.get(String(customer.id));
  if (!entry) loadPickupEventsForCustomer(customer.id);
  if (placedPendingNote(node, entry, 'Failed to load.')) return node;
  const sum = el('span', 'history-sum', '30-day extra: ');
  sum.append(el('strong', '', `${thirtyDayExtraGallons(entry.rows)} gal`));
  head.append(sum);
  if (entry.rows.length === 0) {
    node.append(el('p', 'muted', 'No pickup events recorded yet.'));
    return node;
  }
  const list = el('ul', 'history-list');
  for (const row of entry.rows.slice(0, PICKUP_LIST_LIMIT)) {
    const text = pickupRowText(row);
    const badge = pickupBadge(row, cansLabel);
    const item = el('li', 'history-row');
    item.dataset.eventId = row.id;
    item.append(
      el('span', 'history-date', text.date),
      ' ',
      el('span', 'history-route', text.route),
      ' ',
      el('span', `pickup-badge${badge.extra ? ' is-extra' : ''}`, badge.text),
    );
    if (text.note) item.append(` · ${text.note}`);
    list.append(item);
  }
  node.append(list);
  return node;
}

function waypointName(waypointId) {
  const wp = state.waypoints.find((w) => String(w.id) === String(waypointId));
  return wp ? getWaypointDisplayName(wp) || 'Stop' : 'Stop';
}

export function renderStopProofsPanel(customer) {
  const { node, head } = panel('stop-proofs', 'Stop proofs');
  head.append(el('span', 'muted', 'Admin only · images auto-delete after 30 days'));
  const entry = state.proofPhotosByCustomer.get(String(customer.id));
  if (!entry) loadProofPhotosForCustomer(customer.id);
  if (placedPendingNote(node, entry, 'Proofs unavailable (apply stop-proof migration if this is a new database).')) return node;
  if (entry.rows.length === 0) {
    node.append(el('p', 'muted', 'No proof photos yet. Drivers capture with the Photo key (toast only — they cannot browse proofs).'));
    return node;
  }
  for (const row of entry.rows) {
    const item = el('div', 'proof-row');
    item.dataset.proofId = row.id;
    item.append(
      el('span', 'proof-time', formatProofTime(row.captured_at)),
      ' ',
      el('span', 'proof-side', row.side ?? ''),
      ' ',
      el('span', 'proof-stop', waypointName(row.waypoint_id)),
    );
    const url = safeImageUrl(row.signedUrl);
    if (url) {
      const link = el('a', 'proof-link', 'Open image');
      link.href = url;
      link.target = '_blank';
      link.rel = 'noopener noreferrer';
      item.append(' ', link);
    } else {
      item.append(' ', el('span', 'proof-expired', 'Image expired (30-day retention)'));
    }
    const label = el('label', 'proof-note');
    const note = document.createElement('input');
    note.type = 'text';
    note.value = row.admin_note ?? '';
    note.dataset.proofNote = row.id;
    label.append(el('span', '', 'Admin note'), note);
    const save = el('button', 'secondary-button', 'Save note');
    save.type = 'button';
    save.addEventListener('click', () => void saveProofAdminNote(row.id));
    item.append(label, save);
    node.append(item);
  }
  return node;
}

export async function saveProofAdminNote(photoId) {
  const input = document.querySelector(`[data-proof-note="${CSS.escape(String(photoId))}"]`);
  const text = String(input?.value ?? '').trim();
  const { data, error } = await supabase
    .from('map_stop_proof_photos')
    .update({ admin_note: text })
    .eq('id', photoId)
    .select('id');
  if (error || !data?.length) {
    setInlineClientStatus(`Proof note failed: ${error?.message ?? 'this photo no longer exists.'}`, 'error');
    return false;
  }
  for (const entry of state.proofPhotosByCustomer.values()) {
    for (const row of entry.rows) if (String(row.id) === String(photoId)) row.admin_note = text;
  }
  if (input) input.value = text;
  setInlineClientStatus('Proof note saved.', 'success');
  return true;
}
