// Rules of the capture review and the drive order proposal: the return address, the
// panel's title, lines and which of its controls show, the drive label, and the
// proposal's order and texts. Plain records in, plain values out.

export const MIN_INFER_GPS_POINTS = 50;
export const DRIVE_LIST_LIMIT = 40;
export const CAPTURE_POLL_MS = 5000;
export const INFER_FIX_CEILING = 20000;
export const CAPTURE_SESSION_TYPE = 'order_capture';

const plural = (n, one, many = `${one}s`) => (n === 1 ? one : many);
const count = (value) => {
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? n : 0;
};

// The capture the console was sent back from, or null. `route` is parsed as an integer.
export function parseCaptureReturn(search) {
  const params = new URLSearchParams(search ?? '');
  const sessionId = params.get('captureSession') ?? '';
  if (params.get('captureReturn') !== '1' || !sessionId) return null;
  const route = Number.parseInt(params.get('route') ?? '', 10);
  return { sessionId, routeNumber: Number.isFinite(route) ? route : null };
}

// The address without the two capture keys; path, other keys and fragment kept.
export function withoutCaptureKeys(href) {
  const url = new URL(href);
  url.searchParams.delete('captureReturn');
  url.searchParams.delete('captureSession');
  return `${url.pathname}${url.search}${url.hash}`;
}

export const isCapture = (row) => row?.session_type === CAPTURE_SESSION_TYPE;

export function driveLabel(row, knownFixes, statusLabel, formatTime) {
  const fixes = Number.isFinite(knownFixes) ? knownFixes : count(row?.gps_fix_count);
  return `${formatTime(row?.started_at)} · ${isCapture(row) ? 'capture' : 'normal'} · ${fixes} GPS · ${statusLabel}`;
}

// The summary a panel without statistics works from: only the drive's known fix count.
export function fallbackSummary(knownFixes) {
  const serverUploaded = count(knownFixes);
  return {
    phase: 'empty', headline: '', logged: 0, localSynced: 0, target: 0, sessionPending: 0, orphanPending: 0,
    serverUploaded, serverComplete: false, inferReady: serverUploaded >= 2,
  };
}

export function capturePanelTitle(row, summary) {
  if (!row || !isCapture(row)) return 'Drive for ordering';
  if (!row.ended_at) return 'Capture in progress';
  if (row.end_reason === 'abandoned') return 'Capture abandoned';
  if (summary?.inferReady || count(summary?.serverUploaded) >= 2) return 'Capture ready';
  return 'Capture drive finished';
}

export function capturePanelPhaseClass(row, summary) {
  const base = 'capture-return-phase';
  if (row && !row.ended_at) return `${base} ${base}--recording`;
  if (row?.end_reason === 'abandoned') return `${base} ${base}--abandoned`;
  if (summary?.phase === 'complete' || count(summary?.serverUploaded) >= 2) return `${base} ${base}--complete`;
  if (summary?.phase === 'uploading' || summary?.phase === 'waiting_server') return `${base} ${base}--pending`;
  return base;
}

export function capturePanelHeadline(row, summary) {
  const uploaded = count(summary?.serverUploaded);
  if (!isCapture(row)) {
    return uploaded >= 2
      ? `${uploaded} GPS fixes on this drive — ready to infer stop order.`
      : 'Select a recorded drive with enough GPS to infer stop order.';
  }
  if (!row.ended_at) {
    const n = Math.max(uploaded, count(summary?.logged), count(row.gps_fix_count));
    return n > 0
      ? `Driver is recording — ${n} GPS ${plural(n, 'fix', 'fixes')} so far.`
      : 'Driver is recording this route in Capture Order mode.';
  }
  if (row.end_reason === 'abandoned') return 'This capture was abandoned before completion.';
  if (uploaded >= 2 && summary?.phase !== 'complete') {
    return `${uploaded} GPS fixes on the server — ready to infer (session counter may still be catching up).`;
  }
  return summary?.headline ?? '';
}

// What the panel shows for a drive row. `olderPending`: queued rows this browser may
// drop (other sessions' rows, less those of a run still open in another tab).
export function capturePanelView({ row, summary, knownFixes = 0, olderPending = 0 }) {
  const uploaded = count(summary?.serverUploaded);
  const fixCount = Math.max(uploaded, count(row?.gps_fix_count), count(knownFixes));
  const capture = isCapture(row);
  const when = row?.ended_at || row?.started_at;
  const sessionPending = count(summary?.sessionPending);
  const orphanPending = count(summary?.orphanPending);
  return {
    title: capturePanelTitle(row, summary),
    fixCount,
    whenText: when ?? null,
    fixText: fixCount > 0 ? `${fixCount} GPS ${plural(fixCount, 'fix', 'fixes')}` : '',
    captureText: capture ? 'capture' : '',
    headline: capturePanelHeadline(row, summary),
    phaseClass: capturePanelPhaseClass(row, summary),
    queueWarning: capture && olderPending > 0 ? olderPending : 0,
    showPath: uploaded >= 1 || count(summary?.logged) >= 1 || fixCount >= 1,
    showUpload: capture && (sessionPending > 0 || orphanPending > 0),
    inferEnabled: uploaded >= 2 || fixCount >= 2,
    clearCount: capture && olderPending > 0 ? olderPending : 0,
  };
}

// Whether the panel keeps polling: a capture still recording, uploading or queued here.
export function shouldPollCapture(row, summary) {
  if (!isCapture(row)) return false;
  return !row.ended_at || !summary?.serverComplete || count(summary?.sessionPending) > 0;
}

export function queueWarningLead(n) {
  return `${n} queued item${plural(n, '')} from earlier runs on `;
}

export const QUEUE_WARNING_TAIL =
  ' are still waiting. Upload from this device flushes everything; Clear older queue drops only the backlog from other sessions.';

export function discardConfirmText(n, pickups) {
  const lines = [`Discard ${n} queued item${plural(n, '')} from earlier runs on this browser?`];
  if (pickups > 0) {
    lines.push(`${pickups} of them ${pickups === 1 ? 'is a pickup record' : 'are pickup records'}, which will be lost.`);
  }
  lines.push('', "This capture's own queued rows are kept. Only use this if Upload from this device did not clear a stuck backlog.");
  return lines.join('\n');
}

export function clearedText(n) {
  return n > 0 ? `Cleared ${n} older queued item${plural(n, '')}.` : 'No older queue items to clear.';
}

// --- the proposal ---

// The inferred order, then every draft stop the inference left out, in draft order, so
// that accepting can never lose a stop.
export function proposedOrderFrom(inferredIds, draftIds) {
  const seen = new Set(inferredIds ?? []);
  return [...(inferredIds ?? []), ...(draftIds ?? []).filter((id) => !seen.has(id))];
}

// What Accept stores: the proposal's stops still in the draft, in proposed order, then
// the draft's other stops (added since the inference) in draft order.
export function acceptedOrder(proposedIds, draftIds) {
  const inDraft = new Set(draftIds ?? []);
  const kept = (proposedIds ?? []).filter((id) => inDraft.has(id));
  const taken = new Set(kept);
  return [...kept, ...(draftIds ?? []).filter((id) => !taken.has(id))];
}

export function sameOrder(a, b) {
  return a.length === b.length && a.every((id, i) => id === b[i]);
}

export function proposalStopLabel(wp) {
  if (!wp) return '(unknown)';
  return String(wp.label ?? '').trim() || String(wp.address ?? '').trim() || '(unnamed)';
}

export function flagText(flag, labelOf) {
  switch (flag?.type) {
    case 'never_visited':
      return `Never visited: ${labelOf(flag.waypointId)}`;
    case 'drove_past':
      return `Drove past (~${flag.nearestApproachM}m, not stopped): ${labelOf(flag.waypointId)}`;
    case 'revisited':
      return `Revisited ${flag.entryCount}×: ${labelOf(flag.waypointId)}`;
    case 'ambiguous':
      return `Ambiguous order: ${labelOf(flag.waypointIds?.[0])} ↔ ${labelOf(flag.waypointIds?.[1])}`;
    default:
      return '';
  }
}

export function isStillSyncing(uploaded, expected) {
  return expected > 0 && uploaded < expected;
}

export function tooFewFixesText(uploaded, expected) {
  const syncing = isStillSyncing(uploaded, expected) ? ` of ${expected} — still syncing from the device` : '';
  return `Drive has ${uploaded} uploaded fix(es)${syncing}. Wait for sync to finish, then try again.`;
}

export function copyRouteName(name) {
  return `${name} – Captured Order`;
}
