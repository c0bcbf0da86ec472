// A run report as a CSV file and as a one-run PDF trip report, both handed to the
// browser (or the desktop shell) as a download through a temporary link.
import { PDF_AUTOTABLE_BW, PDF_PAGE_MARGIN_PT, renderQuorvanelLogoDataUrl, renderTripPathMapDataUrl, stopTableColumnStyles } from '../shared/report-pdf.js';
import { csvCell, csvTextCell, durationMinutes, formatDateTime, formatDuration, formatExtrasCell, metersToMiles, reportFileName } from './report-format.js';
import { formatStopsServiced } from '../shared/reporting.js';
import { usePdfFont } from './pdf-font.js';

function download(blob, name) {
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

// The figures every view of the report shows alike (detail, CSV, PDF).
export function reportFigures(report) {
  const s = report.session;
  return {
    fixCount: report.traceCut ? (s.gps_fix_count ?? report.fixes.length) : report.fixes.length || s.gps_fix_count || 0,
    stopsText: formatStopsServiced(s.stops_serviced, report.planned),
    skipped: s.stops_skipped ?? 0,
    extraGallons: s.total_extra_gallons ?? 0,
    nothingOut: report.visits.filter((v) => v.outcome === 'nothing_out').length,
  };
}

export function buildReportCsv(report) {
  const s = report.session;
  const f = reportFigures(report);
  const minutes = s.ended_at ? durationMinutes(s.started_at, s.ended_at) : null;
  const pairs = [
    ['Truck', csvTextCell(report.truckName)],
    ['Driver', csvTextCell(report.driverName)],
    ['Route', csvCell(s.route_number ?? '')],
    ['Simulation', csvCell(s.is_simulation ? 'yes' : 'no')],
    ['Status', csvCell(report.status.label)],
    ['Started', csvCell(s.started_at ?? '')],
    ['Ended', csvCell(s.ended_at ?? '')],
    ['Duration (min)', csvCell(minutes ?? '')],
    ['Mileage (mi)', csvCell(metersToMiles(s.distance_meters).toFixed(2))],
    ['GPS fixes', csvCell(s.gps_fix_count ?? 0)],
    ['Stops serviced', csvCell(s.stops_serviced ?? 0)],
    ['Stops planned', csvCell(report.planned ?? '')],
    ['Stops skipped', csvCell(f.skipped)],
    ['Extra gallons', csvCell(f.extraGallons)],
    ['Nothing out', csvCell(f.nothingOut)],
  ];
  const lines = pairs.map(([label, cell]) => `${csvCell(label)},${cell}`);
  lines.push('');
  lines.push(['Stop', 'Time', 'Customer', 'Address', 'Outcome', 'Extra cans', 'Extra gallons', 'Stop notes', 'Driver note'].map(csvCell).join(','));
  for (const v of report.visits) {
    lines.push([
      csvCell(v.stopLabel), csvCell(v.recordedAt ?? ''), csvTextCell(v.customerName), csvTextCell(v.address),
      csvCell(v.outcome === 'nothing_out' ? 'Nothing out' : 'Collected'), csvCell(v.extraCans ?? 0), csvCell(v.extraGallons ?? 0),
      csvTextCell(v.waypointNotes), csvTextCell(v.note),
    ].join(','));
  }
  return lines.join('\n');
}

export function downloadReportCsv(report) {
  download(new Blob([buildReportCsv(report)], { type: 'text/csv;charset=utf-8;' }), reportFileName(report.session, report.truckName, 'csv'));
}

export async function downloadReportPdf(report) {
  const JsPdf = window.jspdf?.jsPDF;
  if (!JsPdf) {
    alert('PDF library not loaded.');
    return;
  }
  const s = report.session;
  const f = reportFigures(report);
  const doc = new JsPdf({ orientation: 'landscape', unit: 'pt', format: 'letter' });
  // Every text of the report is set in the embedded face, through `fit`.
  const { family, fit } = await usePdfFont(doc);
  const fitRows = (rows) => rows.map((row) => row.map(fit));
  const tableStyles = (extra = {}) => ({ ...PDF_AUTOTABLE_BW.styles, font: family, ...extra });
  const margin = PDF_PAGE_MARGIN_PT;
  const width = doc.internal.pageSize.getWidth() - 2 * margin;
  let y = margin;

  const logo = await renderQuorvanelLogoDataUrl();
  if (logo) {
    doc.addImage(logo.dataUrl, 'PNG', margin, y, logo.widthPt, logo.heightPt);
    y += logo.heightPt + 10;
  } else {
    doc.setFont(family, 'bold');
    doc.setFontSize(18);
    doc.text('quorvanel', margin, y + 18);
    y += 28;
  }

  doc.setFont(family, 'bold');
  doc.setFontSize(13);
  doc.setTextColor(0);
  y += 13;
  doc.text(fit(`Trip Report — ${report.truckName} · Route ${s.route_number ?? '—'}${s.is_simulation ? ' (SIM)' : ''}`), margin, y);
  y += 16;
  doc.setFont(family, 'normal');
  doc.setFontSize(9);
  doc.setTextColor(60);
  doc.text(fit(`Driver: ${report.driverName}   ·   Status: ${report.status.label}`), margin, y);
  y += 14;

  const image = await renderTripPathMapDataUrl(report.fixes, {
    truckId: s.truck_id, isSimulation: Boolean(s.is_simulation), routeWaypoints: report.routeStops,
    servicedWaypointIds: report.visits.map((v) => v.waypointId).filter(Boolean), width: 1200, height: 420,
  });
  if (image) {
    doc.setTextColor(0);
    doc.setFontSize(9);
    y += 9;
    doc.text('Route path', margin, y);
    y += 4;
    const h = (width * 420) / 1200;
    doc.addImage(image, 'JPEG', margin, y, width, h);
    y += h + 12;
  }

  const pct = [0.15, 0.15, 0.09, 0.1, 0.09, 0.12, 0.09, 0.1, 0.11];
  doc.autoTable({
    ...PDF_AUTOTABLE_BW,
    styles: tableStyles(),
    startY: y,
    margin: { left: margin, right: margin },
    head: [['Started', 'Ended', 'Duration', 'Mileage', 'GPS fixes', 'Stops', 'Skipped', 'Extra gal', 'Nothing out']],
    body: fitRows([[
      formatDateTime(s.started_at), s.ended_at ? formatDateTime(s.ended_at) : '—', s.ended_at ? formatDuration(s.started_at, s.ended_at) : '—',
      `${metersToMiles(s.distance_meters).toFixed(2)} mi`, String(f.fixCount), f.stopsText, String(f.skipped), String(f.extraGallons), String(f.nothingOut),
    ]]),
    columnStyles: Object.fromEntries(pct.map((p, i) => [i, { cellWidth: width * p }])),
  });
  const after = doc.lastAutoTable.finalY;

  if (report.visits.length) {
    doc.autoTable({
      ...PDF_AUTOTABLE_BW,
      styles: tableStyles({ fontSize: 7.5 }),
      startY: after + 14,
      margin: { left: margin, right: margin },
      showHead: 'everyPage',
      head: [['Stop', 'Time', 'Customer', 'Address', 'Outcome', 'Extras', 'Stop notes', 'Driver note']],
      body: fitRows(report.visits.map((v) => [
        v.stopLabel, formatDateTime(v.recordedAt), v.customerName, v.address, v.outcome === 'nothing_out' ? 'Nothing out' : 'Collected',
        formatExtrasCell(v), v.waypointNotes, v.note,
      ])),
      columnStyles: stopTableColumnStyles(width),
    });
  } else {
    doc.setFont(family, 'normal');
    doc.setFontSize(9);
    doc.setTextColor(80);
    doc.text('No per-stop data recorded for this run.', margin, after + 20);
  }
  doc.save(reportFileName(s, report.truckName, 'pdf'));
}
