// The update host on loopback: HTTPS, as the window's update check insists, with a
// certificate made at start for 127.0.0.1 and handed to the window as its trusted
// bundle. Its manifest offers the version the program already is, for every platform
// none, so the check finds no update.
//
//   const host = await startUpdateHost();
//   host.settings    // QUORVANEL_UPDATE_ENDPOINT and QUORVANEL_UPDATE_CA_FILE
//   host.requests    // how many manifests were answered so far
//   await host.stop()
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { REPO_ROOT } from './paths.js';

const MANIFEST_PATH = '/download/updater.json';

export async function startUpdateHost() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-update-host-'));
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  // Gone with the process too, however it ends.
  const remove = () => fs.rmSync(dir, { recursive: true, force: true });
  process.once('exit', remove);
  try {
    await promisify(execFile)('openssl', [
      'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-keyout', key, '-out', cert, '-days', '30', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
    ], { timeout: 60_000 });
  } catch (error) {
    remove();
    throw new Error(`no certificate for the update host: ${error.message}`);
  }
  const { version } = JSON.parse(fs.readFileSync(path.join(REPO_ROOT, 'app.config.json'), 'utf8'));
  const manifest = JSON.stringify({ version, notes: '', pub_date: new Date().toISOString(), platforms: {} });
  let requests = 0;
  const server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (req, res) => {
    if (req.method !== 'GET' || req.url !== MANIFEST_PATH) return res.writeHead(404).end();
    requests += 1;
    return res.writeHead(200, { 'content-type': 'application/json' }).end(manifest);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {
    settings: {
      QUORVANEL_UPDATE_ENDPOINT: `https://127.0.0.1:${server.address().port}${MANIFEST_PATH}`,
      QUORVANEL_UPDATE_CA_FILE: cert,
    },
    requests: () => requests,
    stop: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(() => {
        remove();
        resolve();
      });
    }),
  };
}
