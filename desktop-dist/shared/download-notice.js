// Where a download went: in the desktop window the shell saves each download the page
// starts into the download folder and announces the file ("download-saved", {path,
// name}); this shows that path in a small notice at the foot of the page, so the
// office sees where the backup or the report landed. In a browser the browser's own
// download bar says it, and nothing is shown here.
const NOTICE_ID = 'downloadNotice';
const SHOWN_MS = 12000;

let started = false;
let hideTimer = null;

function noticeElement() {
  let el = document.getElementById(NOTICE_ID);
  if (el) return el;
  el = document.createElement('div');
  el.id = NOTICE_ID;
  el.setAttribute('role', 'status');
  el.setAttribute('aria-live', 'polite');
  Object.assign(el.style, {
    position: 'fixed', left: '50%', bottom: '1.2em', transform: 'translateX(-50%)', zIndex: '10000',
    maxWidth: '90vw', padding: '.6em 1em', borderRadius: '.5em', background: 'rgba(20, 28, 40, .92)',
    color: '#fff', font: '14px/1.4 sans-serif', overflowWrap: 'anywhere', boxShadow: '0 2px 10px rgba(0,0,0,.3)',
  });
  document.body.append(el);
  return el;
}

export function showSavedPath(path) {
  const el = noticeElement();
  el.textContent = `Saved to ${path}`;
  el.hidden = false;
  clearTimeout(hideTimer);
  hideTimer = setTimeout(() => { el.hidden = true; }, SHOWN_MS);
}

// Starts listening once per page; a page outside the window has nothing to listen to.
export async function announceSavedDownloads(shell = globalThis.__QV_SHELL__) {
  if (started || !shell?.event?.listen) return;
  started = true;
  await shell.event.listen('download-saved', (event) => {
    const path = event?.payload?.path;
    if (typeof path === 'string' && path) showSavedPath(path);
  });
}
