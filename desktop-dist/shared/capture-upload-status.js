// How far a captured drive has travelled: from the device's GPS log, through its outbox,
// to the backend. The driver app and the admin console read the same summary, so both
// show the same truth about what has left the device and what the server holds.

const count = (value) => {
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? n : 0;
};

// `fixPending` counts only the session's queued location rows; the session's own row
// may wait in the queue too, and counting it as a fix would read "119/120 off this
// device" although every fix has gone. Callers that cannot tell the two apart leave it
// out and the whole session queue stands in.
export function summarizeCaptureUpload(input = {}) {
  const logged = count(input?.logged);
  const sessionPending = count(input?.sessionPending);
  const orphanPending = count(input?.orphanPending);
  const serverUploaded = count(input?.serverUploaded);
  const expected = count(input?.expected);
  const hasFixPending = input?.fixPending !== undefined && input?.fixPending !== null;
  const fixPending = hasFixPending ? count(input.fixPending) : sessionPending;

  const localSynced = Math.max(0, logged - fixPending);
  const target = Math.max(expected, logged);
  const queueEmpty = sessionPending === 0;
  const serverComplete = target === 0
    ? queueEmpty && serverUploaded === 0
    : serverUploaded >= target && queueEmpty;

  let phase;
  if (logged === 0 && serverUploaded === 0) phase = 'empty';
  else if (!queueEmpty) phase = 'uploading';
  else if (target > 0 && serverUploaded < target) phase = 'waiting_server';
  else if (serverComplete) phase = 'complete';
  else phase = 'uploading';

  return {
    phase,
    headline: headlineFor(phase, { localSynced, target, serverUploaded }),
    logged,
    localSynced,
    target,
    sessionPending,
    fixPending,
    orphanPending,
    serverUploaded,
    serverComplete,
    inferReady: serverUploaded >= 2 && serverComplete,
  };
}

function headlineFor(phase, { localSynced, target, serverUploaded }) {
  switch (phase) {
    case 'complete':
      return target === 1
        ? '1 GPS fix uploaded — ready to infer order in admin.'
        : `${serverUploaded} GPS fixes uploaded — ready to infer order in admin.`;
    case 'empty':
      return 'No GPS fixes recorded for this capture yet.';
    case 'waiting_server':
      return `This device finished uploading (${localSynced}/${target} local). Waiting for server (${serverUploaded}/${target})…`;
    default:
      return `Uploading capture… ${localSynced}/${target} off this device · ${serverUploaded}/${target} on server`;
  }
}
