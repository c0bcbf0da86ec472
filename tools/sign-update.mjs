#!/usr/bin/env node
// Signs a built program for the update host and writes the update manifest beside it.
//
//   QUORVANEL_MINISIGN_KEY=/path/to/minisign.key node tools/sign-update.mjs PROGRAM OUT_DIR \
//     [--version 4.185.0] [--host https://updates.example]
//
// OUT_DIR receives linux/Quorvanel-latest-<machine> (a copy of PROGRAM), its .minisig
// and updater.json; upload the folder as the host's /download/. The secret key never
// enters the repository: its path comes from the environment, and minisign asks for
// its password when it has one. The version defaults to app.config.json's, the host to
// the origin of its update endpoint. The signature's trusted comment names the version
// and the machine, which the installer checks against the manifest and itself.
import { spawnSync } from 'node:child_process';
import { copyFileSync, chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { machine } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildUpdateManifest, normalizeVersion } from '../desktop-dist/shared/updater-metadata.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

function fail(message) {
  console.error(`sign-update: ${message}`);
  process.exit(1);
}

const positional = [];
const flags = {};
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i += 1) {
  if (argv[i] === '--version' || argv[i] === '--host') flags[argv[i].slice(2)] = argv[(i += 1)];
  else positional.push(argv[i]);
}
if (positional.length !== 2) fail('usage: sign-update.mjs PROGRAM OUT_DIR [--version V] [--host URL]');
const [program, outDir] = positional;
const secretKey = process.env.QUORVANEL_MINISIGN_KEY;
if (!secretKey) fail('QUORVANEL_MINISIGN_KEY must name the minisign secret key file');

const config = JSON.parse(readFileSync(path.join(root, 'app.config.json'), 'utf8'));
const version = normalizeVersion(flags.version ?? config.version);
const updateHost = flags.host ?? new URL(config.updater.endpoints[0]).origin;
const arch = machine();

const packageFile = path.join(outDir, 'linux', `Quorvanel-latest-${arch}`);
mkdirSync(path.dirname(packageFile), { recursive: true });
copyFileSync(program, packageFile);
chmodSync(packageFile, 0o755);
const signatureFile = `${packageFile}.minisig`;
// The trusted comment is signed too: naming the version and machine in it keeps an
// older signed program from being offered again under a newer version.
const trusted = [
  `timestamp:${Math.floor(Date.now() / 1000)}`,
  `file:${path.basename(packageFile)}`,
  `version:${version}`,
  `machine:${arch}`,
  'hashed',
].join('\t');
const signed = spawnSync('minisign', ['-S', '-s', secretKey, '-m', packageFile, '-x', signatureFile, '-t', trusted], {
  stdio: 'inherit',
});
if (signed.error) fail(`cannot run minisign: ${signed.error.message}`);
if (signed.status !== 0) fail(`minisign failed with status ${signed.status}`);

const manifest = buildUpdateManifest({
  version,
  pubDate: Date.now(),
  updateHost,
  machine: arch,
  signatureText: readFileSync(signatureFile, 'utf8'),
});
writeFileSync(path.join(outDir, 'updater.json'), `${JSON.stringify(manifest, null, 2)}\n`);
console.log(`sign-update: ${manifest.version} for linux-${arch} in ${outDir}`);
