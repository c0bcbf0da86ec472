// The console's sync attempt log and the routes whose sync runs, shared by the route
// sync and the Shift+D overlay.
import { createSyncDebugLog } from '../shared/sync-debug-log.js';
import { installSyncDebugOverlay } from '../shared/sync-debug-overlay.js';
import { registerHooks } from './hooks.js';

export const adminSyncDebug = createSyncDebugLog({ maxAttempts: 20, maxLog: 400 });
export const runningSyncs = new Set();
globalThis._syncDebug = adminSyncDebug;

registerHooks({
  installSyncDebugOverlay: () =>
    installSyncDebugOverlay({
      debug: adminSyncDebug,
      side: 'admin',
      activeSyncs: () => [...runningSyncs].sort((a, b) => a - b),
    }),
});
