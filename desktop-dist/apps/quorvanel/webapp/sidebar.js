// The stop sidebar: shown or hidden on wide windows, an overlay on narrow ones.
import { state } from './state.js';
import { hooks } from './hooks.js';

export const NARROW_MAX_WIDTH = 768;
const SLIDE_SETTLE_MS = 320;

const narrow = () => globalThis.innerWidth <= NARROW_MAX_WIDTH;

export function toggleSidebar() {
  const sidebar = document.getElementById('sidebar');
  if (!sidebar) return;
  if (narrow()) {
    sidebar.classList.toggle('mobile-open');
    return;
  }
  const hidden = document.body.classList.toggle('sidebar-hidden');
  sidebar.classList.toggle('desktop-hidden', hidden);
  setTimeout(() => {
    state.map?.resize();
    hooks.resetSimulationPanelPosition();
  }, SLIDE_SETTLE_MS);
}

export function wireSidebar() {
  const sidebar = document.getElementById('sidebar');
  const toggles = ['sidebar-toggle', 'nav-menu-toggle'].map((id) => document.getElementById(id));
  toggles[0]?.addEventListener('click', () => toggleSidebar());
  toggles[1]?.addEventListener('click', (event) => {
    event.stopPropagation();
    toggleSidebar();
  });
  document.addEventListener('click', (event) => {
    if (!narrow() || !sidebar?.classList.contains('mobile-open')) return;
    const target = event.target;
    if (sidebar.contains(target) || toggles.some((toggle) => toggle?.contains(target))) return;
    sidebar.classList.remove('mobile-open');
  });
  globalThis.addEventListener('resize', () => {
    if (narrow()) {
      document.body.classList.remove('sidebar-hidden');
      sidebar?.classList.remove('desktop-hidden');
    } else {
      sidebar?.classList.remove('mobile-open');
    }
  });
}
