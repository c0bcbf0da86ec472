// The version of the pages, shown as the "v" badge; the program's configured version
// is the three-part form of the same number.
export const QUORVANEL_VERSION = '4.184';

export function versionLabel() {
  return `v${QUORVANEL_VERSION}`;
}

// Fills the version badge with the element id `id`, when the page has one.
export function showVersion(id) {
  const badge = document.getElementById(id);
  if (badge) badge.textContent = versionLabel();
}
