import { test } from 'node:test';
import assert from 'node:assert/strict';
import { QUORVANEL_VERSION } from '../../desktop-dist/shared/version.js';
import { VERSION_HISTORY, renderVersionHistoryHtml } from '../../desktop-dist/shared/version-history.js';

test('history runs newest first from the current version to 1.0, without repeats', () => {
  assert.equal(QUORVANEL_VERSION, '4.184');
  assert.equal(VERSION_HISTORY.length, 177);
  assert.equal(VERSION_HISTORY[0].version, QUORVANEL_VERSION);
  assert.equal(VERSION_HISTORY.at(-1).version, '1.0');
  const key = ({ version }) => version.split('.').map(Number);
  for (let i = 1; i < VERSION_HISTORY.length; i += 1) {
    const [a, b] = [key(VERSION_HISTORY[i - 1]), key(VERSION_HISTORY[i])];
    assert.ok(a[0] > b[0] || (a[0] === b[0] && a[1] > b[1]), `${a} before ${b}`);
  }
});

test('history markup: one version-item per entry, joined with nothing', () => {
  assert.equal(
    renderVersionHistoryHtml([
      { version: '2.1', description: 'Adds <em>maps</em>' },
      { version: '2.0', description: 'First' },
    ]),
    '<div class="version-item"><strong>v2.1</strong> - Adds <em>maps</em></div>' +
      '<div class="version-item"><strong>v2.0</strong> - First</div>',
  );
  assert.equal(renderVersionHistoryHtml([]), '');
});
