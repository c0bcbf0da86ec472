import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { buildUpdateManifest, normalizeVersion } from '../../desktop-dist/shared/updater-metadata.js';
import { fileLimit, suiteLimit, testLimit } from '../support/limits.js';

fileLimit(import.meta);

describe('update manifest helpers', suiteLimit, () => {
  test('version rule: two parts gain ".0", three stay, anything else is refused', testLimit, () => {
    const accepted = [
      ['4.184', '4.184.0'],
      ['4.185.0', '4.185.0'],
      ['0.0', '0.0.0'],
      ['10.20.30', '10.20.30'],
    ];
    for (const [input, expected] of accepted) assert.equal(normalizeVersion(input), expected, input);
    for (const input of ['4', '4.184.0.1', 'v4.184', '4.184 ', '4..1', '4.x', '', '4.-1', null, 4.184]) {
      assert.throws(() => normalizeVersion(input), { message: `Invalid Quorvanel version: ${input}` });
    }
  });

  const signatureText =
    'untrusted comment: signature from minisign secret key\n' +
    'RUQ6HPRlbXxQ9mXW0example\n' +
    'trusted comment: timestamp:1765843200\tfile:quorvanel\thashed\n' +
    'global==\n';

  test('manifest: key order, notes, date, this build entry with base64 signature', testLimit, () => {
    const manifest = buildUpdateManifest({
      version: '4.185',
      pubDate: Date.UTC(2026, 11, 16, 1, 2, 3),
      updateHost: 'https://updates.example.test:8443',
      machine: 'x86_64',
      signatureText,
    });
    assert.deepEqual(Object.keys(manifest), ['version', 'notes', 'pub_date', 'platforms']);
    assert.deepEqual(manifest, {
      version: '4.185.0',
      notes: 'Quorvanel 4.185.0',
      pub_date: '2026-12-16T01:02:03.000Z',
      platforms: {
        'linux-x86_64': {
          signature: Buffer.from(signatureText, 'utf8').toString('base64'),
          url: 'https://updates.example.test:8443/download/linux/Quorvanel-latest-x86_64',
        },
      },
    });
  });

  test('manifest refuses a plain-HTTP host, a bad version and a text that is no signature', testLimit, () => {
    const good = { version: '4.185.0', pubDate: 0, updateHost: 'https://u.test', machine: 'x86_64', signatureText };
    assert.throws(() => buildUpdateManifest({ ...good, updateHost: 'http://u.test' }), /HTTPS/);
    assert.throws(() => buildUpdateManifest({ ...good, version: '4.185.0-rc1' }), /Invalid Quorvanel version/);
    assert.throws(() => buildUpdateManifest({ ...good, signatureText: 'RWQ...' }), /minisign signature/);
  });
});
