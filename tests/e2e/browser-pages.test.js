// Shared page modules in a real browser: theme marks and cycling, the early head
// script, the serial port picker over the fake shell, and the harness's CDN fake.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './browser/harness.js';
import { startPageServer } from './browser/page-server.js';
import { startOutsideServices } from '../../tools/outside-services/outside-services.js';
import { fileLimit, hookLimit, testLimit } from '../support/limits.js';

fileLimit(import.meta);

let browser;
let pages;
let services;
before(async () => {
  browser = await launchBrowser();
  pages = await startPageServer({ backendUrl: 'http://127.0.0.1:9' });
  services = await startOutsideServices();
}, hookLimit);
after(async () => {
  await browser?.close();
  await pages?.stop();
  await services?.stop();
}, hookLimit);

const themeMarks = (page) =>
  page.evaluate(() => ({
    theme: document.documentElement.dataset.theme,
    // The style is read back normalised ("light only"); compare its words.
    scheme: document.documentElement.style.colorScheme.split(' ').sort().join(' '),
    meta: document.querySelector('meta[name="color-scheme"]').content,
  }));

test('early head script marks the page before the modules run', testLimit, async () => {
  const cases = [
    [null, 'light', 'light'],
    ['dark', 'light', 'dark'],
    ['system', 'dark', 'dark'],
    ['system', 'light', 'light'],
    ['sepia', 'dark', 'light'],
  ];
  for (const [stored, system, expected] of cases) {
    const { page, context } = await browser.newPage({ colorScheme: system });
    await context.addInitScript((mode) => {
      if (mode) localStorage.setItem('quorvanel_theme', mode);
    }, stored);
    // The module never runs: only the inline head script can have marked the page.
    await context.route('**/login/app.js', (route) => route.fulfill({ body: '', contentType: 'text/javascript' }));
    await page.goto(`${pages.url}/login/`);
    assert.deepEqual(
      await themeMarks(page),
      { theme: expected, scheme: [expected, 'only'].sort().join(' '), meta: `only ${expected}` },
      `${stored} on a ${system} system`,
    );
    await context.close();
  }
});

test('theme button cycles Light, Dark, Auto and follows the system in Auto', testLimit, async () => {
  const { page, context, pageErrors } = await browser.newPage({ colorScheme: 'dark' });
  await page.goto(`${pages.url}/login/`);
  const button = page.locator('#themeToggle');
  assert.equal(await button.textContent(), 'Light');
  assert.equal((await themeMarks(page)).theme, 'light');

  const seen = [];
  for (let i = 0; i < 3; i += 1) {
    await button.click();
    seen.push([await button.textContent(), (await themeMarks(page)).theme]);
  }
  assert.deepEqual(seen, [['Dark', 'dark'], ['Auto', 'dark'], ['Light', 'light']]);

  await button.click();
  await button.click();
  assert.equal(await page.evaluate(() => localStorage.getItem('quorvanel_theme')), 'system');
  await page.emulateMedia({ colorScheme: 'light' });
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  assert.deepEqual(pageErrors, []);
  await context.close();
});

test('wordmark and version badge on the launcher', testLimit, async () => {
  const { page, context } = await browser.newPage();
  await context.addInitScript(() =>
    localStorage.setItem('quorvanel_team_session', JSON.stringify({ teamId: 't', teamName: 'T', loginName: 't' })),
  );
  await page.goto(`${pages.url}/`);
  await page.waitForFunction(() => document.getElementById('homeVersion').textContent !== 'v--');
  assert.equal(await page.locator('#homeVersion').textContent(), 'v4.184');
  const letters = page.locator('.wordmark .title-letter');
  assert.equal((await letters.allTextContents()).join(''), 'quorvanel');
  const active = () => page.evaluate(() =>
    [...document.querySelectorAll('.title-letter')].flatMap((l, i) => (l.classList.contains('active') ? [i] : [])),
  );
  const first = await active();
  assert.equal(first.length, 1);
  await page.waitForFunction((i) => !document.querySelectorAll('.title-letter')[i].classList.contains('active'), first[0]);
  assert.equal((await active()).length, 1);
  await context.close();
});

test('port picker: lists ports as text, marks the saved one, resolves the choice', testLimit, async () => {
  const hostile = '<img src=x onerror="window.__pwned=1">';
  let listing = [
    { name: 'COM3', port_type: 'PCI' },
    { name: 'COM7', port_type: hostile },
  ];
  const { page, context } = await browser.newPage({
    shell: { list_serial_ports: () => listing },
  });
  await page.goto(`${pages.url}/login/`);
  // The dialog is drawn only once the shell has listed the ports: wait for it, or a
  // dismissal would hit nothing and the choice would never settle.
  const pick = async (options) => {
    await page.evaluate(async (opts) => {
      const gps = await import('/shared/gps.js');
      window.__choice = gps.pickSerialPort(opts);
    }, options);
    await page.locator('.qv-gps-card').waitFor();
  };
  const choice = () => page.evaluate(() => window.__choice);

  await pick({ savedPort: 'COM7' });
  const rows = page.locator('.qv-gps-port');
  assert.deepEqual(await rows.allInnerTexts(), ['COM3\nPCI', `COM7\n${hostile} · last used`]);
  assert.equal(await page.locator('.qv-gps-port.saved strong').textContent(), 'COM7');
  assert.equal(await page.locator('.qv-gps-title').textContent(), 'Choose GPS port');
  assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
  assert.equal(await page.locator('.qv-gps-card img').count(), 0);
  const style = await page.evaluate(() => {
    const s = getComputedStyle(document.querySelector('.qv-gps-backdrop'));
    return [s.zIndex, s.backgroundColor];
  });
  assert.deepEqual(style, ['9999', 'rgba(15, 12, 8, 0.55)']);
  await rows.nth(1).click();
  assert.equal(await choice(), 'COM7');
  assert.equal(await page.locator('.qv-gps-backdrop').count(), 0);

  // Backdrop, close button and Cancel all answer null.
  for (const dismiss of [
    () => page.mouse.click(5, 5),
    () => page.getByRole('button', { name: 'Close' }).click(),
    () => page.getByRole('button', { name: 'Cancel' }).click(),
  ]) {
    await pick({ title: 'Truck GPS' });
    await dismiss();
    assert.equal(await choice(), null);
  }

  // Rescan redraws in place, also to an empty list.
  await pick({});
  listing = [{ name: '/dev/ttyUSB0', port_type: 'USB (VID:1546 PID:01a7 u-blox GNSS receiver)' }, ...listing];
  await page.getByRole('button', { name: 'Rescan' }).click();
  await page.waitForFunction(() => document.querySelectorAll('.qv-gps-port').length === 3);
  listing = [];
  await page.getByRole('button', { name: 'Rescan' }).click();
  await page.waitForFunction(() => document.querySelectorAll('.qv-gps-port').length === 0);
  assert.equal(await page.locator('.qv-gps-card').count(), 1);
  assert.equal(await page.locator('style#qv-gps-picker-style').count(), 1);
  await context.close();
});

test('harness: pages cannot leave loopback; CDN fake serves pinned packages', testLimit, async () => {
  const { page, context } = await browser.newPage();
  await page.goto(`${pages.url}/login/`);
  const outcome = await page.evaluate(async (cdn) => {
    const text = async (url) => {
      try {
        const res = await fetch(url);
        return res.ok ? (await res.text()).length : res.status;
      } catch (error) {
        return String(error);
      }
    };
    return {
      outside: await text('https://example.com/'),
      leaflet: await text(`${cdn}/leaflet@1.9.4/dist/leaflet.js`),
      wrongVersion: await text(`${cdn}/leaflet@1.9.3/dist/leaflet.js`),
      scoped: await text(`${cdn}/@e965/xlsx@0.20.3/dist/xlsx.full.min.js`),
    };
  }, services.cdnUrl);
  assert.match(outcome.outside, /Failed to fetch/);
  assert.ok(outcome.leaflet > 1000);
  assert.equal(outcome.wrongVersion, 404);
  assert.ok(outcome.scoped > 1000);
  await context.close();
});

test('harness: fake shell commands, events and channels', testLimit, async () => {
  const { page, context, shell } = await browser.newPage({
    shell: {
      is_serial_gps_active: true,
      connect_serial_gps: ({ portName }) => {
        if (portName === 'COM9') throw 'Failed to open COM9: No such file or directory';
        return null;
      },
    },
  });
  await page.goto(`${pages.url}/login/`);
  const result = await page.evaluate(async () => {
    const s = window.__QV_SHELL__;
    const seen = [];
    const unlisten = await s.event.listen('serial-gps-position', (e) => seen.push(e.payload));
    const channel = new s.core.Channel();
    channel.onmessage = (m) => seen.push(m);
    window.__seen = seen;
    window.__unlisten = unlisten;
    const errors = [];
    for (const [name, args] of [['connect_serial_gps', { portName: 'COM9', baudRate: 9600 }], ['nope', {}]]) {
      await s.core.call(name, args).catch((e) => errors.push(e));
    }
    return { active: await s.core.call('is_serial_gps_active'), errors, channel: JSON.parse(JSON.stringify({ channel })) };
  });
  assert.deepEqual(result.errors, ['Failed to open COM9: No such file or directory', 'Command nope not found']);
  assert.equal(result.active, true);
  await shell.emit(page, 'serial-gps-position', { lat: 1, lon: 2, accuracy: 5 });
  await shell.send(page, result.channel.channel.__qvChannel, { event: 'Finished' });
  assert.equal(await shell.listenerCount(page, 'serial-gps-position'), 1);
  await page.evaluate(() => window.__unlisten());
  await shell.emit(page, 'serial-gps-position', { lat: 3, lon: 4, accuracy: 5 });
  assert.deepEqual(await page.evaluate(() => window.__seen), [{ lat: 1, lon: 2, accuracy: 5 }, { event: 'Finished' }]);
  assert.deepEqual(
    shell.calls.map((c) => c.name),
    ['read_team_session', 'event.listen', 'connect_serial_gps', 'nope', 'is_serial_gps_active'],
  );
  await context.close();
});
