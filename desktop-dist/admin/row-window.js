// A long list drawn a window at a time: with thousands of rows only those near the
// viewport are in the page, between two spacers as tall as the rows left out, so the
// page keeps the height (and the scroll bar) of the whole list. Short lists are drawn
// whole. The page scrolls, not the list; the window follows the page's scrolling. A
// windowed list has the class "row-window": its rows are laid out at their own height
// (a placeholder height for rows off screen would throw the spacers' sums out).

// Lists of more rows than this are windowed.
export const WINDOW_THRESHOLD = 300;
// Rows drawn beyond each edge of the viewport, so that a quick scroll shows no gap.
export const WINDOW_OVERSCAN = 30;
// A row's height with its gap when none can be measured yet (the tab hidden).
const FALLBACK_ROW_PX = 64;

// The rows [start, end) to draw: `listTop` is the list's top edge from the viewport's
// top, `viewport` the viewport's height, `rowPx` one row with its gap.
export function windowRange({ count, rowPx, listTop, viewport, overscan = WINDOW_OVERSCAN }) {
  const step = rowPx > 0 ? rowPx : FALLBACK_ROW_PX;
  const from = Math.max(0, -listTop);
  const to = Math.max(0, viewport - listTop);
  const start = Math.max(0, Math.min(count, Math.floor(from / step) - overscan));
  const end = Math.max(start, Math.min(count, Math.ceil(to / step) + overscan));
  return { start, end };
}

const lists = new Map();
let scrollHooked = false;
let framePending = false;
// A list drawn while its tab was hidden had no place to measure from; its first size
// when the tab shows draws the window again.
const resizes = typeof ResizeObserver === 'function' ? new ResizeObserver(() => onScroll()) : null;

// One row's height with its gap, from a drawn row inside the viewport (rows outside it
// may be laid out at a placeholder size); 0 when none is.
function measuredRowPx(view, viewport) {
  const row = view.drawn.find((node) => {
    const box = node.getBoundingClientRect();
    return box.height > 0 && box.top >= 0 && box.bottom <= viewport;
  });
  if (!row) return 0;
  return row.offsetHeight + (parseFloat(getComputedStyle(row).marginBottom) || 0);
}

function spacer() {
  const node = document.createElement('div');
  node.className = 'row-window-spacer';
  node.setAttribute('aria-hidden', 'true');
  return node;
}

// `shown` false: the list's tab is hidden, and asking where the list is would lay out
// the whole page for nothing; the first rows are drawn and the list's first size, when
// the tab shows, places the window.
function drawWindow(view, remeasure = true, shown = true) {
  const { list, count, rowAt } = view;
  const viewport = window.innerHeight || document.documentElement.clientHeight;
  const listTop = shown ? list.getBoundingClientRect().top : 0;
  const { start, end } = windowRange({ count, rowPx: view.rowPx, listTop, viewport });
  if (start === view.start && end === view.end) return;
  view.start = start;
  view.end = end;
  const rows = [];
  for (let i = start; i < end; i += 1) rows.push(rowAt(i));
  view.drawn = rows;
  view.top.style.height = `${start * view.rowPx}px`;
  view.bottom.style.height = `${(count - end) * view.rowPx}px`;
  list.replaceChildren(view.top, ...rows, view.bottom);
  // The first drawing guesses the row height; once a row shows, its measure places
  // the window again (once: the measure of the same rows does not change).
  const measured = remeasure && shown ? measuredRowPx(view, viewport) : 0;
  if (measured > 0 && Math.abs(measured - view.rowPx) > 0.5) {
    view.rowPx = measured;
    view.start = view.end = -1;
    drawWindow(view, false);
  }
}

// Whether the list is drawn at all. A list whose tab is away, or that is skipped itself
// (put away), is left as it is: asking where it is would lay out the skipped tab for
// nothing, and a skipped list takes no room to place a window in.
function isRendered(list) {
  if (typeof list.checkVisibility === 'function') return list.checkVisibility() && getComputedStyle(list).contentVisibility !== 'hidden';
  return !list.hidden && list.offsetParent !== null;
}

function onScroll() {
  if (framePending) return;
  framePending = true;
  requestAnimationFrame(() => {
    framePending = false;
    for (const [list, view] of lists) {
      if (!list.isConnected) {
        lists.delete(list);
        resizes?.unobserve(list);
      }
      else if (isRendered(list)) drawWindow(view);
    }
  });
}

// Places the window of every list again on the next frame: a list drawn while its tab
// was away is placed once the tab shows.
export function placeRowWindows() {
  if (lists.size) onScroll();
}

// Draws `count` rows into `list`, `rowAt(i)` answering the node of row i (the caller
// keeps them, so a row drawn again is the same node); `shown` whether the list's tab
// is the one showing.
export function drawRows(list, count, rowAt, { shown = true } = {}) {
  list.classList.toggle('row-window', count > WINDOW_THRESHOLD);
  if (count <= WINDOW_THRESHOLD) {
    if (lists.delete(list)) resizes?.unobserve(list);
    const rows = [];
    for (let i = 0; i < count; i += 1) rows.push(rowAt(i));
    list.replaceChildren(...rows);
    return;
  }
  const held = lists.get(list);
  if (!held) resizes?.observe(list);
  const view = { list, count, rowAt, rowPx: held?.rowPx ?? FALLBACK_ROW_PX, start: -1, end: -1, drawn: [], top: spacer(), bottom: spacer() };
  lists.set(list, view);
  if (!scrollHooked) {
    scrollHooked = true;
    window.addEventListener('scroll', onScroll, { passive: true });
    window.addEventListener('resize', onScroll, { passive: true });
  }
  drawWindow(view, true, shown);
}
