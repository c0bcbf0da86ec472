// The admin console inside the real desktop shell (WebKitGTK under Xvfb, driven by
// WebKitWebDriver) against the real local backend: the embedded page opens with its
// libraries and gate, and the backup export is saved through the shell's download
// handling into the download folder, as is a run report's CSV, and the page says where;
// names the file system cannot take are made one line and cut; another origin's
// download is refused.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, hookLimit, testLimit } from '../support/limits.js';
import { readFileSync, readdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import XLSX from '@e965/xlsx';
import { startBackend } from '../backend/harness.js';
import { IDENTIFIER, closeWindow, openWindow, seedTeamSession, startShell, waitFor, windowSkip } from './shell/app-env.js';
import { addUsers, newTeam, sqlText } from './admin/support.js';

const skip = windowSkip({ backend: true });
fileLimit(import.meta);
const DOWNLOADS = 'Downloads here';

let backend;
let shell;
let session;
let home;
let origin;
let downloads;
let team;
let other;

const logText = () => {
  try {
    return readFileSync(join(home, 'state', IDENTIFIER, 'logs', 'Quorvanel.log'), 'utf8');
  } catch {
    return '';
  }
};

before(async () => {
  if (skip) return;
  backend = await startBackend();
  team = await newTeam(backend, 'Shell Crew');
  await addUsers(backend, team, [{ name: 'Ann', role: 'administrator' }]);
  // A page of another origin that starts a download.
  other = createServer((req, res) => {
    if (req.url === '/file.txt') return res.writeHead(200, { 'content-type': 'text/plain' }).end('not from the app');
    res.writeHead(200, { 'content-type': 'text/html' }).end('<a id="get" href="/file.txt" download="other.txt">get</a>');
  });
  await new Promise((r) => other.listen(0, '127.0.0.1', r));
  shell = await startShell({ name: 'admin-shell', backend, env: (folder) => ({ XDG_DOWNLOAD_DIR: join(folder, DOWNLOADS) }) });
  ({ home, origin } = shell);
  downloads = join(home, DOWNLOADS);
  session = await openWindow(shell);
}, hookLimit);

after(async () => {
  await closeWindow({ session, ...shell });
  if (other) await new Promise((r) => other.close(r));
  if (backend) await backend.stop();
}, hookLimit);

test('the embedded console opens with its libraries and gate; the export lands in the download folder', { ...testLimit, skip }, async () => {
  await seedTeamSession(session, origin, { teamId: team.id, teamName: team.name, loginName: team.login }, team.token);
  await session.navigate(`${origin}/admin/`);
  const opened = await session.run(`
    for (let i = 0; i < 200 && !document.querySelector('#adminGateGrid .gate-avatar'); i += 1) await new Promise((r) => setTimeout(r, 100));
    return [typeof L, typeof XLSX, typeof jspdf, typeof jspdf?.jsPDF?.API?.autoTable,
      !document.getElementById('adminGate').hidden, document.querySelector('#adminGateGrid .gate-name')?.textContent];`);
  assert.deepEqual(opened, { value: ['object', 'object', 'object', 'function', true, 'Ann'] });

  const exported = await session.run(`
    document.querySelector('#adminGateGrid .gate-avatar').click();
    for (let i = 0; i < 200 && document.getElementById('appShell').hidden; i += 1) await new Promise((r) => setTimeout(r, 100));
    document.getElementById('settingsBtn').click();
    const status = document.getElementById('exportStatus');
    for (const round of [1, 2]) {
      status.textContent = '';
      document.getElementById('exportBackupBtn').click();
      for (let i = 0; i < 300 && !/started|failed/.test(status.textContent); i += 1) await new Promise((r) => setTimeout(r, 100));
    }
    return status.textContent;`);
  assert.deepEqual(exported, { value: 'Download started.' });

  const pad = (n) => String(n).padStart(2, '0');
  const now = new Date();
  const stem = `quorvanel-backup-${now.getFullYear()}${pad(now.getMonth() + 1)}${pad(now.getDate())}`;
  const wanted = [`${stem} (1).xlsx`, `${stem}.xlsx`];
  await waitFor(() => wanted.every((name) => logText().includes(join(downloads, name))), 'both downloads saved');
  assert.deepEqual(readdirSync(downloads).sort(), wanted.sort());
  for (const name of wanted) {
    const workbook = XLSX.read(readFileSync(join(downloads, name)));
    assert.equal(workbook.SheetNames.length, 12, name);
    assert.equal(XLSX.utils.sheet_to_json(workbook.Sheets.Users).find((u) => u.name === 'Ann')?.team_id, team.id);
  }
});

test("a run report's CSV lands in the download folder", { ...testLimit, skip }, async () => {
  const truck = await backend.sql(`INSERT INTO map_trucks (team_id, name) VALUES (${sqlText(team.id)}, 'Shell Truck') RETURNING id`);
  await backend.sql(`INSERT INTO map_route_sessions (team_id, truck_id, route_number, started_at, ended_at, end_reason)
    VALUES (${sqlText(team.id)}, ${sqlText(truck)}, 3, '2026-05-04T08:00:00Z', '2026-05-04T09:05:00Z', 'completed')`);
  await session.navigate(`${origin}/admin/`);
  const clicked = await session.run(`
    const wait = async (ok) => { for (let i = 0; i < 300 && !ok(); i += 1) await new Promise((r) => setTimeout(r, 100)); return ok(); };
    await wait(() => document.querySelector('#adminGateGrid .gate-avatar') || !document.getElementById('appShell').hidden);
    if (document.getElementById('appShell').hidden) document.querySelector('#adminGateGrid .gate-avatar').click();
    await wait(() => /loaded/.test(document.getElementById('dashStatus')?.textContent ?? ''));
    document.getElementById('tabReports').click();
    await wait(() => document.querySelector('#reportList tbody tr'));
    document.querySelector('#reportList tbody tr').click();
    if (!(await wait(() => document.getElementById('reportCsvBtn')))) return 'no report';
    document.getElementById('reportCsvBtn').click();
    return 'clicked';`);
  assert.deepEqual(clicked, { value: 'clicked' });
  const name = 'trip-2026-05-04-shell-truck-rt3.csv';
  await waitFor(() => logText().includes(join(downloads, name)), 'the CSV saved');
  // The page says where the file went.
  await waitFor(async () => (await session.execute(`return document.getElementById('downloadNotice')?.textContent ?? '';`))
    === `Saved to ${join(downloads, name)}`, 'the saved path on the page');
  const lines = readFileSync(join(downloads, name), 'utf8').split('\n');
  assert.deepEqual(lines.slice(0, 3), ['Truck,Shell Truck', 'Driver,—', 'Route,3']);
  assert.equal(lines[7], 'Duration (min),65');
});

test('download names are made one line and cut to the file system; the page stays', { ...testLimit, skip }, async () => {
  await seedTeamSession(session, origin, { teamId: team.id, teamName: team.name, loginName: team.login }, team.token);
  await session.navigate(`${origin}/admin/`);
  const page = await session.execute('return location.href;');
  const long = `${'Ünterwegs-Lastwagen-'.repeat(14)}.csv`; // 296 bytes
  const cut = Buffer.from(long.slice(0, -4)).subarray(0, 251).toString('utf8').replace(/\uFFFD$/, '') + '.csv';
  assert.ok(Buffer.byteLength(cut) <= 255 && Buffer.byteLength(cut) > 245, cut);
  // One at a time: a second link clicked in the same turn would replace the first.
  for (const [given, saved] of [['two\nlines.csv', 'two lines.csv'], [long, cut]]) {
    const clicked = await session.run(`
      const link = document.createElement('a');
      link.href = URL.createObjectURL(new Blob(['a,b\\n'], { type: 'text/csv' }));
      link.download = a[0];
      document.body.append(link);
      link.click();
      link.remove();
      return 'clicked';`, [given]);
    assert.deepEqual(clicked, { value: 'clicked' });
    await waitFor(() => logText().includes(`saved a download to ${join(downloads, saved)}`), `${saved} saved`).catch((error) => {
      const lines = logText().split('\n').filter((l) => /download/.test(l)).slice(-6);
      throw new Error(`${error.message}: ${JSON.stringify(readdirSync(downloads))} ${lines.join(' | ')}`);
    });
    assert.equal(readFileSync(join(downloads, saved), 'utf8'), 'a,b\n');
    assert.equal(await session.execute('return location.href;'), page, saved);
  }
});

test('a download started by another origin is refused', { ...testLimit, skip }, async () => {
  const before = readdirSync(downloads);
  const otherUrl = `http://127.0.0.1:${other.address().port}`;
  await session.navigate(`${otherUrl}/`);
  await session.execute(`document.getElementById('get').click();`);
  await waitFor(() => logText().includes(`refused a download from ${otherUrl}`), 'the refusal in the log');
  assert.deepEqual(readdirSync(downloads), before);
});
