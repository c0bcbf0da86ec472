// A table whose column headers sort it: the rows, their cells and the sort state come
// from the caller; a click on a header asks for the next sort state.
import { escapeHtml } from './markup.js';
import { nextSortState, sortRows } from '../shared/dashboard.js';

const ARIA = { asc: 'ascending', desc: 'descending' };

// columns: { key, label, type, value(row), cell(row) (markup), align }
export function renderSortTable(container, { columns, rows, sort, onSort, onOpen, empty, rowKey }) {
  if (!rows.length) {
    const p = document.createElement('p');
    p.className = 'empty-line';
    p.textContent = empty;
    container.replaceChildren(p);
    return;
  }
  const byKey = new Map(columns.map((c) => [c.key, c]));
  const sorted = sortRows(rows, sort, (row, key) => byKey.get(key)?.value(row));
  const head = columns.map((c) => {
    const state = sort?.key === c.key ? ARIA[sort.dir] : 'none';
    const arrow = state === 'ascending' ? ' ▲' : state === 'descending' ? ' ▼' : '';
    return `<th scope="col" aria-sort="${state}" class="${c.align ? `is-${c.align}` : ''}"><button type="button" class="sort-button" data-sort-key="${escapeHtml(c.key)}">${escapeHtml(c.label)}${arrow}</button></th>`;
  }).join('');
  const body = sorted.map((row, i) => `<tr tabindex="0" data-row-index="${i}" data-row-key="${escapeHtml(String(rowKey(row)))}">${columns.map((c) => `<td class="${c.align ? `is-${c.align}` : ''}">${c.cell(row)}</td>`).join('')}</tr>`).join('');
  container.innerHTML = `<table class="data-table"><thead><tr>${head}</tr></thead><tbody>${body}</tbody></table>`;
  for (const button of container.querySelectorAll('[data-sort-key]')) {
    const column = byKey.get(button.dataset.sortKey);
    button.addEventListener('click', () => onSort(nextSortState(sort, column.key, column.type)));
  }
  container.querySelectorAll('tbody tr').forEach((tr) => {
    const row = sorted[Number(tr.dataset.rowIndex)];
    tr.addEventListener('click', () => onOpen(row));
    tr.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        onOpen(row);
      }
    });
  });
}
