// The pages' changelog, newest first, and its renderer. Descriptions may hold markup
// (they are the product's own text, never outside input).
import { QUORVANEL_VERSION } from './version.js';

export const VERSION_HISTORY = [
  {
    version: QUORVANEL_VERSION,
    description:
      'Team sign-in binds each device to its team with a device token; the offline sign-in check is a salted, slow hash.',
  },
  { version: '4.183', description: 'GPS port picker lists USB receivers with their vendor and product ids.' },
  { version: '4.182', description: 'Theme control cycles Light, Dark and Auto on every page.' },
  { version: '4.180', description: 'Team session survives a wipe of the web view storage inside the desktop app.' },
  { version: '4.170', description: 'Long customer and stop lists load past the 1000-row server limit.' },
  { version: '4.150', description: 'Offline routing between stops from a downloaded road graph.' },
  { version: '4.100', description: 'Serial NMEA GPS receivers as the position source in the desktop app.' },
  { version: '3.0', description: 'Admin console: routes, stops, services, scheduling and run reports.' },
  { version: '2.0', description: 'Driver app works without a network and sends collected data later.' },
  { version: '1.0', description: 'First release: launcher, driver map and stop list.' },
];

export function renderVersionHistoryHtml(history = VERSION_HISTORY) {
  return history
    .map(
      (entry) =>
        `<div class="version-item"><strong>v${entry.version}</strong> - ${entry.description}</div>`,
    )
    .join('');
}
