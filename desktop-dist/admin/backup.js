// "Download Database as .XLSX": every table of the team, one sheet each, read whole
// and one after the other, as a workbook download.
import { isMissingColumnError } from '../shared/supabase.js';
import { readAllRows } from './data.js';
import { BACKUP_SHEETS, backupFileName, buildSheet, sheetName } from './backup-plan.js';
import { setStatus } from './status.js';

// Reads one sheet's table; a database without a newer optional column is asked once
// more without those columns.
async function readSheet(plan) {
  const first = await readAllRows(plan.table, plan.order, plan.columns.join(','));
  if (!first.error || plan.optional.length === 0) return first;
  if (!isMissingColumnError(first.error, [...plan.optional, 'schema cache', 'column'])) return first;
  const columns = plan.columns.filter((c) => !plan.optional.includes(c));
  return readAllRows(plan.table, plan.order, columns.join(','));
}

// Builds the workbook; answers { workbook, cuts } (cuts: { sheet, row, column }).
export async function buildBackupWorkbook(XLSX = globalThis.XLSX) {
  const workbook = XLSX.utils.book_new();
  const cuts = [];
  for (const plan of BACKUP_SHEETS) {
    const read = performance.now();
    const { data, error } = await readSheet(plan);
    const built = performance.now();
    performance.measure('export-read', { start: read, end: built });
    if (error) {
      console.error(`Export ${plan.sheet} failed:`, error);
      continue;
    }
    const { sheet, cuts: sheetCuts } = buildSheet(XLSX, plan, data ?? []);
    XLSX.utils.book_append_sheet(workbook, sheet, sheetName(plan.sheet));
    for (const cut of sheetCuts) cuts.push({ sheet: plan.sheet, ...cut });
    performance.measure('export-sheets', { start: built });
  }
  return { workbook, cuts };
}

export async function exportBackup() {
  const status = document.getElementById('exportStatus');
  setStatus(status, 'Exporting...');
  performance.mark('export-start');
  try {
    const { workbook, cuts } = await buildBackupWorkbook();
    for (const cut of cuts) {
      console.warn(`Export ${cut.sheet}: row ${cut.row + 1}, column ${cut.column} was cut to the cell limit`);
    }
    const write = performance.now();
    globalThis.XLSX.writeFile(workbook, backupFileName(new Date()));
    performance.measure('export-write', { start: write });
    performance.measure('export', 'export-start');
    setStatus(status, 'Download started.', 'success');
  } catch (error) {
    console.error('Export failed:', error);
    setStatus(status, 'Export failed.', 'error');
  }
}
