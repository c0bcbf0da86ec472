// "Upload Route": reading a workbook into a review record and resolving its addresses
// (one request chain per distinct address, strictly one after another so Nominatim's
// rate limit holds), then handing the record to the review window. Nothing is written
// before the operator commits there.
import { state } from './state.js';
import { getHomeViewbox } from './geocoding.js';
import { importResolver } from './import-geocoder.js';
import { buildImportReview, readImportWorkbook } from './import-sheet.js';
import { applyResolution, groupStopsByQuery } from './import-review-rules.js';
import { openImportReviewModal, setUploadStatus } from './import-review.js';

// Phases 1 and 2 of an import, then the review window. Throws nothing: a failure shows
// "Import failed: " and its message.
export async function importSpreadsheet(file) {
  const input = document.getElementById('uploadRouteFile');
  if (input) input.disabled = true;
  try {
    setUploadStatus('Reading file...');
    const workbook = readImportWorkbook(globalThis.XLSX, file.name, new Uint8Array(await file.arrayBuffer()));
    const review = buildImportReview(globalThis.XLSX, workbook, file.name, importResolver.normalizeImportAddress);
    const viewbox = getHomeViewbox(state.home);
    const groups = groupStopsByQuery(review.stops);
    for (const [k, group] of groups.entries()) {
      setUploadStatus(`Resolving address ${k + 1}/${groups.length}: ${group[0].address}`);
      const { resolution } = await importResolver.resolveImportAddress(group[0].address, viewbox);
      for (const stop of group) applyResolution(stop, resolution);
    }
    const accepted = review.stops.filter((s) => s.accepted).length;
    setUploadStatus(`Resolved ${accepted}/${review.stops.length} stops automatically. Review before import.`);
    openImportReviewModal(review);
  } catch (error) {
    setUploadStatus(`Import failed: ${error?.message ?? String(error)}`, 'error');
  } finally {
    if (input) {
      input.value = '';
      input.disabled = false;
    }
  }
}

export function wireImport() {
  const input = document.getElementById('uploadRouteFile');
  input?.addEventListener('change', () => {
    const file = input.files?.[0];
    if (file) void importSpreadsheet(file);
  });
}

wireImport();
