// The import review's state rules (a stop's state, its colour and the source label) at
// the shared path where they once lived. No page loads this file; the console takes
// them from admin/import-review-rules.js.
export { IMPORT_STATE_COLORS, importSourceLabel, importStopState } from '../admin/import-review-rules.js';
