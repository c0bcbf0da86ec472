// Pieces the record tabs (users, trucks, services, customers) share: elements with
// text, the open record of a selection, the list row with its pill and its keys, the
// list redrawn around its open detail pane, the failure text, the update by id that
// notices a vanished row, and the delete of the open record.
import { supabase } from '../shared/supabase.js';
import { loadAllData } from './data.js';
import { setStatus } from './status.js';

export function el(tag, className = '', text = null) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== null && text !== undefined) node.textContent = String(text);
  return node;
}

// The stored record `id` names among `records`: none while nothing or a new record
// ('new') is open.
export function selectedRecord(records, id) {
  if (!id || id === 'new') return null;
  return records.find((record) => String(record.id) === String(id)) ?? null;
}

// Makes a list row a button for the keyboard: it is in the Tab order and Enter or
// Space opens it as a click does. Opening redraws the list, which takes the row with
// the focus out of the page; the focus then goes to the redrawn row of the same record
// (`key`, the row's `data-row-key`) unless the open gave it elsewhere (a field of the
// opened record, a prompt).
export function openOnKeys(row, key, onOpen) {
  row.tabIndex = 0;
  row.setAttribute('role', 'button');
  row.dataset.rowKey = String(key);
  row.addEventListener('keydown', async (event) => {
    if (event.target !== row || (event.key !== 'Enter' && event.key !== ' ')) return;
    if (event.altKey || event.ctrlKey || event.metaKey || event.repeat) return;
    event.preventDefault(); // Space would scroll the page
    const list = row.parentNode;
    await onOpen();
    const lost = !document.activeElement || document.activeElement === document.body;
    if (row.isConnected || !lost || !list) return;
    list.querySelector(`[data-row-key="${CSS.escape(String(key))}"]`)?.focus();
  });
}

export function recordRow({ key, name, caption = '', subtitle, active, selected, onOpen }) {
  const row = el('div', `record-row${selected ? ' is-selected' : ''}`);
  const main = el('div', 'record-row-main');
  const title = el('div', 'record-row-title', name || 'Unnamed');
  if (caption) title.append(' ', el('span', 'record-muted', caption));
  main.append(title, el('div', 'record-row-subtitle', subtitle));
  row.append(main, el('span', `record-pill ${active ? 'is-active' : 'is-inactive'}`, active ? 'Active' : 'Inactive'));
  row.addEventListener('click', onOpen);
  openOnKeys(row, key, onOpen);
  return row;
}

// Makes `nodes` the children of `list`. The open detail pane (one of `nodes`, or none)
// stays attached when it is already in the list: taking it out of the document, even to
// put it straight back, drops the focus of the field being typed in, and every key after
// a redraw (a load finishing, a save elsewhere) would go nowhere.
export function replaceAroundPane(list, nodes, pane) {
  const at = nodes.indexOf(pane);
  if (at < 0 || pane.parentNode !== list) {
    list.replaceChildren(...nodes);
    return;
  }
  for (const child of [...list.childNodes]) if (child !== pane) child.remove();
  pane.before(...nodes.slice(0, at));
  pane.after(...nodes.slice(at + 1));
}

// Draws `records` into `list` with the detail `pane` right under the selected row: a new
// record ('new') shows the pane alone, no records `emptyText`. `rowFor(record, selected)`
// builds a row. A pane with no row to sit under goes back to `home` so it is not lost.
export function drawRecordList({ list, pane, home, records, selectedId, emptyText, rowFor }) {
  const nodes = [];
  if (selectedId === 'new') {
    nodes.push(pane);
  } else if (records.length === 0) {
    nodes.push(el('p', 'empty-note', emptyText));
  } else {
    for (const record of records) {
      const selected = String(record.id) === String(selectedId);
      nodes.push(rowFor(record, selected));
      if (selected) nodes.push(pane);
    }
  }
  replaceAroundPane(list, nodes, pane);
  pane.hidden = !selectedId;
  if (!pane.isConnected) home?.append(pane);
}

export function failureText(prefix, error) {
  const message = error?.message ?? (typeof error === 'string' ? error : '');
  return `${prefix}${message || 'unknown error'}`;
}

// Updates one row by id and asks for it back: a row deleted elsewhere changes nothing,
// which is a failure with `goneText`, not a silent success.
export async function writeRowById(table, id, row, goneText) {
  const { data, error } = await supabase.from(table).update(row).eq('id', id).select('id');
  if (error) throw error;
  if (!data || data.length === 0) throw new Error(goneText);
  return data[0];
}

// Deletes the open record after `question`: a failure keeps it open with the error in
// `status`; a success closes it (`onDeleted`) and reloads.
export async function deleteOpenRecord({ table, record, question, status, onDeleted }) {
  if (!record || !confirm(question)) return;
  const { error } = await supabase.from(table).delete().eq('id', record.id);
  if (error) return setStatus(status, failureText('Delete failed: ', error), 'error');
  onDeleted();
  setStatus(status, '');
  try {
    await loadAllData();
  } catch (loadError) {
    setStatus(status, failureText('Reload failed: ', loadError), 'error');
  }
}
