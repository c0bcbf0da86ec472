// The update checks and the update toast in a real browser over the fake shell, with the
// page's clock in the test's hands: timers, dismissal, hold-back, a check asked for while
// another is out, install progress, failure and retry, outside text, the stored state.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser } from './browser/harness.js';
import { startPageServer } from './browser/page-server.js';
import { installFakeShell } from './fakes/fake-shell.js';
import { fileLimit, hookLimit, suiteLimit, testLimit, WAIT_MS } from '../support/limits.js';

fileLimit(import.meta);
const T0 = Date.UTC(2026, 11, 16, 8, 0, 0);
const MINUTE = 60 * 1000;
const HOURS_4 = 4 * 60 * MINUTE;
const STATE_KEY = 'quorvanel_updater_state';
const UPDATE = {
  rid: 7,
  currentVersion: '4.184.0',
  version: '4.185.0',
  date: '2026-12-15T12:00:00Z',
  body: 'Quorvanel 4.185.0',
  rawJson: {},
};

let browser;
let pages;
before(async () => {
  browser = await launchBrowser();
  pages = await startPageServer({ backendUrl: 'http://127.0.0.1:9' });
}, hookLimit);
after(async () => {
  await browser?.close();
  await pages?.stop();
}, hookLimit);

async function until(check, what, ms = WAIT_MS) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// A blank page of the pages' origin with the module loaded as `window.updater` and the
// page's clock installed at T0. `state` is put into storage before the module runs.
async function openPage({ shell, state, noChannel = false } = {}) {
  const opened = await browser.newPage(noChannel ? {} : { shell });
  const { context, page } = opened;
  if (noChannel) {
    // A shell object without the channel constructor; the fake shell keeps it.
    await context.addInitScript(() => {
      window.__QV_SHELL__ = {
        core: {
          call: async (name, args) => {
            const answer = await window.__qvFakeShellCall(String(name), args ?? null);
            if ('err' in answer) throw answer.err;
            return answer.ok;
          },
        },
        event: { listen: async () => () => {} },
      };
    });
    opened.shell = await installFakeShell(context, shell);
  }
  if (state !== undefined) {
    await context.addInitScript(
      ([key, value]) => {
        if (!sessionStorage.getItem('seeded')) {
          localStorage.setItem(key, value);
          sessionStorage.setItem('seeded', '1');
        }
      },
      [STATE_KEY, typeof state === 'string' ? state : JSON.stringify(state)],
    );
  }
  await context.route(`${pages.url}/updater-blank.html`, (route) =>
    route.fulfill({ contentType: 'text/html', body: '<!doctype html><html><head></head><body></body></html>' }),
  );
  // Time stands still at T0 until a test moves it.
  await page.clock.install({ time: T0 - MINUTE });
  await page.clock.pauseAt(T0);
  await page.goto(`${pages.url}/updater-blank.html`);
  await page.evaluate(async () => {
    window.updater = await import('/shared/updater.js');
  });
  return opened;
}

const checks = (shell) => shell.calls.filter((c) => c.name === 'updater.check');

const toastState = (page) =>
  page.evaluate(() => {
    const toast = document.getElementById('quorvanel-update-toast');
    if (!toast) return null;
    const text = (selector) => toast.querySelector(selector)?.textContent ?? null;
    return {
      className: toast.className,
      title: text('.qv-update-title'),
      body: text('.qv-update-body'),
      meta: text('.qv-update-meta'),
      buttons: [...toast.querySelectorAll('button')].map((b) => [b.textContent, b.disabled]),
      bars: [...toast.querySelectorAll('.qv-update-progress > div')].map((b) => b.style.width),
      toasts: document.querySelectorAll('.qv-update-toast').length,
      styles: document.querySelectorAll('style#qv-update-style').length,
    };
  });

const UPDATE_BUTTONS = [
  ['×', false],
  ['Later', false],
  ['Install & Restart', false],
];

const storedState = (page) => page.evaluate((key) => JSON.parse(localStorage.getItem(key)), STATE_KEY);

describe('update checks and toast', suiteLimit, () => {
  test('timers: first check after 4000 ms, then every 4 h, 2 s after online; only the first start counts', testLimit, async () => {
    const { page, context, shell } = await openPage({ shell: { 'updater.check': null } });
    await page.evaluate(() => {
      window.updater.initAutoUpdate();
      window.updater.initAutoUpdate({ firstCheckDelayMs: 10 });
    });
    const countAfter = async (ms, expected) => {
      await page.clock.runFor(ms);
      await until(async () => checks(shell).length >= expected, `${expected} checks`);
      await page.evaluate(() => 0);
      assert.equal(checks(shell).length, expected, `after ${ms} ms more`);
    };
    await countAfter(3999, 0);
    await countAfter(1, 1);
    assert.deepEqual(checks(shell)[0].args, { headers: [] });
    await countAfter(HOURS_4 - 1, 1);
    await countAfter(1, 2);
    await page.evaluate(() => window.dispatchEvent(new Event('online')));
    await countAfter(1999, 2);
    await countAfter(1, 3);
    await countAfter(HOURS_4, 4);
    // Silent checks that find nothing show nothing.
    assert.equal(await toastState(page), null);
    await context.close();

    const custom = await openPage({ shell: { 'updater.check': null } });
    await custom.page.evaluate(() => window.updater.initAutoUpdate({ firstCheckDelayMs: 1500 }));
    await custom.page.clock.runFor(1500);
    await until(async () => checks(custom.shell).length === 1, 'the early check');
    await custom.page.clock.runFor(4000);
    await custom.page.evaluate(() => 0);
    assert.equal(checks(custom.shell).length, 1);
    await custom.context.close();
  });

  test('dismissal window: hidden 10 minutes after "Later", offered after 31, manual at once', testLimit, async () => {
    const dismissed = (minutesAgo) => ({ dismissedVersion: '4.185.0', dismissedAt: T0 - minutesAgo * MINUTE });
    for (const [state, expectShown] of [
      [dismissed(10), false],
      [dismissed(31), true],
      [{ dismissedVersion: '4.184.9', dismissedAt: T0 - MINUTE }, true],
    ]) {
      const { page, context } = await openPage({ shell: { 'updater.check': UPDATE }, state });
      await page.evaluate(() => window.updater.initAutoUpdate({ firstCheckDelayMs: 0 }));
      await page.clock.runFor(0);
      await until(async () => (await storedState(page))?.lastSeenVersion === '4.185.0', 'the check');
      assert.equal((await toastState(page)) !== null, expectShown, JSON.stringify(state));
      await context.close();
    }

    const { page, context } = await openPage({ shell: { 'updater.check': UPDATE }, state: dismissed(1) });
    assert.deepEqual(await page.evaluate(() => window.updater.checkNow()), {
      available: true,
      version: '4.185.0',
      currentVersion: '4.184.0',
    });
    assert.deepEqual(await toastState(page), {
      className: 'qv-update-toast',
      title: 'Quorvanel 4.185.0 available',
      body: 'A new version is ready to install. The app will restart automatically.',
      meta: 'Currently running 4.184',
      buttons: UPDATE_BUTTONS,
      bars: [],
      toasts: 1,
      styles: 1,
    });
    // "Later" stores the dismissal, plays the leave animation and removes the toast.
    await page.clock.runFor(5 * MINUTE);
    await page.getByRole('button', { name: 'Later' }).click();
    assert.deepEqual(await storedState(page), {
      dismissedVersion: '4.185.0',
      dismissedAt: T0 + 5 * MINUTE,
      lastSeenVersion: '4.185.0',
      lastSeenAt: T0,
    });
    assert.equal((await toastState(page)).className, 'qv-update-toast is-leaving');
    await page.clock.runFor(179);
    assert.notEqual(await toastState(page), null);
    await page.clock.runFor(1);
    assert.equal(await toastState(page), null);
    await context.close();
  });

  test('held back while a route is driven, offered again when it completes', testLimit, async () => {
    const { page, context } = await openPage({ shell: { 'updater.check': UPDATE } });
    await page.evaluate(() => {
      window.__quorvanelRouteActive = true;
      window.updater.initAutoUpdate({ firstCheckDelayMs: 50 });
    });
    assert.equal((await page.evaluate(() => window.updater.checkNow())).available, true);
    assert.equal(await toastState(page), null, 'a manual check shows nothing while a route runs');
    await page.clock.runFor(50);
    await until(async () => (await storedState(page))?.lastSeenAt === T0 + 50, 'the silent check');
    assert.equal(await toastState(page), null);

    await page.evaluate(() => {
      window.__quorvanelRouteActive = false;
      window.dispatchEvent(new Event('quorvanel-route-completed'));
    });
    assert.equal((await toastState(page)).title, 'Quorvanel 4.185.0 available');
    // "Later" keeps the pending update, so the next completed route offers it again; a
    // toast already up is not doubled.
    await page.getByRole('button', { name: 'Later' }).click();
    await page.clock.runFor(200);
    await page.evaluate(() => window.dispatchEvent(new Event('quorvanel-route-completed')));
    await page.evaluate(() => window.dispatchEvent(new Event('quorvanel-route-completed')));
    const shown = await toastState(page);
    assert.equal(shown.title, 'Quorvanel 4.185.0 available');
    assert.equal(shown.toasts, 1);
    await context.close();
  });

  test('a manual check during a background check gets its outcome and its toast, with one request', testLimit, async () => {
    const cases = [
      ['update', UPDATE, {}, { available: true, version: '4.185.0', currentVersion: '4.184.0' }, 'Quorvanel 4.185.0 available'],
      [
        'update dismissed a moment ago',
        UPDATE,
        { dismissedVersion: '4.185.0', dismissedAt: T0 - MINUTE },
        { available: true, version: '4.185.0', currentVersion: '4.184.0' },
        'Quorvanel 4.185.0 available',
      ],
      ['no update', null, {}, { available: false, currentVersion: '4.184' }, "You're up to date"],
      [
        'failure',
        new Error('Manifest unreachable'),
        {},
        { available: false, currentVersion: '4.184', error: 'Manifest unreachable' },
        'Update check failed',
      ],
    ];
    for (const [name, outcome, state, expected, title] of cases) {
      const gate = deferred();
      const { page, context, shell } = await openPage({
        shell: {
          'updater.check': async () => {
            await gate.promise;
            if (outcome instanceof Error) throw outcome.message;
            return outcome;
          },
        },
        state,
      });
      await page.evaluate(() => window.updater.initAutoUpdate({ firstCheckDelayMs: 0 }));
      await page.clock.runFor(0);
      await until(async () => checks(shell).length === 1, 'the background check');
      await page.evaluate(() => {
        window.manual = window.updater.checkNow();
        window.second = window.updater.checkNow();
      });
      gate.resolve();
      assert.deepEqual(await page.evaluate(() => window.manual), expected, name);
      assert.deepEqual(await page.evaluate(() => window.second), expected, name);
      const shown = await toastState(page);
      assert.equal(shown?.title, title, name);
      assert.equal(shown.toasts, 1);
      assert.equal(checks(shell).length, 1, `${name}: one request`);
      // The mark is cleared: the next check asks again.
      await page.evaluate(() => window.updater.checkNow());
      assert.equal(checks(shell).length, 2, name);
      await context.close();
    }
  });

  test('up-to-date and failure toasts close themselves after 4 and 6 seconds', testLimit, async () => {
    let reply = null;
    const { page, context } = await openPage({
      shell: {
        'updater.check': () => {
          if (reply instanceof Error) throw reply.message;
          return reply;
        },
      },
    });
    assert.deepEqual(await page.evaluate(() => window.updater.checkNow()), { available: false, currentVersion: '4.184' });
    const upToDate = await toastState(page);
    assert.deepEqual([upToDate.title, upToDate.body, upToDate.buttons], [
      "You're up to date",
      'Quorvanel 4.184 is the latest version.',
      [['×', false]],
    ]);
    await page.clock.runFor(3999);
    assert.equal((await toastState(page)).className, 'qv-update-toast');
    await page.clock.runFor(1);
    assert.equal((await toastState(page)).className, 'qv-update-toast is-leaving');
    await page.clock.runFor(180);
    assert.equal(await toastState(page), null);

    reply = new Error('Could not reach <b>updates</b>');
    const failed = await page.evaluate(() => window.updater.checkNow());
    assert.deepEqual(failed, { available: false, currentVersion: '4.184', error: 'Could not reach <b>updates</b>' });
    const failure = await toastState(page);
    assert.deepEqual([failure.title, failure.body], ['Update check failed', 'Could not reach <b>updates</b>']);
    assert.equal(await page.locator('.qv-update-toast b').count(), 0);
    await page.clock.runFor(5999);
    assert.equal((await toastState(page)).className, 'qv-update-toast');
    await page.clock.runFor(181);
    assert.equal(await toastState(page), null);
    assert.equal(await page.locator('style#qv-update-style').count(), 1);
    await context.close();
  });

  test('install: progress by size, restart; no size leaves the bar empty until "Finished"', testLimit, async () => {
    for (const withSize of [true, false]) {
      const download = deferred();
      const { page, context, shell } = await openPage({
        shell: {
          'updater.check': UPDATE,
          'updater.download_and_install': () => download.promise,
          'process.restart': null,
        },
      });
      await page.evaluate(() => window.updater.checkNow());
      await page.getByRole('button', { name: 'Install & Restart' }).click();
      await until(() => shell.calls.some((c) => c.name === 'updater.download_and_install'), 'the download call');
      const installCall = shell.calls.find((c) => c.name === 'updater.download_and_install');
      assert.deepEqual(Object.keys(installCall.args), ['onEvent', 'rid']);
      assert.equal(installCall.args.rid, 7);
      const channel = installCall.args.onEvent.__qvChannel;
      const state = async () => {
        const s = await toastState(page);
        return [s.buttons.map(([text, disabled]) => `${text}${disabled ? ' (off)' : ''}`), s.bars];
      };
      assert.deepEqual(await state(), [['× (off)', 'Later (off)', 'Downloading… (off)'], ['0%']]);
      // A check meanwhile does not take the running install's toast away.
      await page.evaluate(() => window.updater.checkNow());
      assert.deepEqual(await state(), [['× (off)', 'Later (off)', 'Downloading… (off)'], ['0%']]);

      await shell.send(page, channel, { event: 'Started', data: { contentLength: withSize ? 4000 : null } });
      await shell.send(page, channel, { event: 'Progress', data: { chunkLength: 500 } });
      const first = await state();
      await shell.send(page, channel, { event: 'Progress', data: { chunkLength: 500 } });
      const second = await state();
      if (withSize) {
        assert.deepEqual([first[0][2], first[1]], ['Downloading 13% (off)', ['13%']]);
        assert.deepEqual([second[0][2], second[1]], ['Downloading 25% (off)', ['25%']]);
      } else {
        assert.deepEqual([second[0][2], second[1]], ['Downloading… (off)', ['0%']]);
      }
      await shell.send(page, channel, { event: 'Finished', data: null });
      assert.deepEqual((await state())[1], ['100%']);
      assert.equal((await state())[0][2], 'Installing… (off)');
      assert.ok(!shell.calls.some((c) => c.name === 'process.restart'), 'no restart before the install answers');
      download.resolve(null);
      await until(() => shell.calls.some((c) => c.name === 'process.restart'), 'the restart');
      assert.equal((await state())[0][2], 'Restarting… (off)');
      await context.close();
    }
  });

  test('failed install, then "Retry install" with one bar from 0%', testLimit, async () => {
    let attempt = 0;
    const second = deferred();
    const { page, context, shell } = await openPage({
      shell: {
        'updater.check': UPDATE,
        'updater.download_and_install': () => {
          attempt += 1;
          if (attempt === 1) throw 'Signature check failed: <i>foreign key</i>';
          return second.promise;
        },
        'process.restart': null,
      },
    });
    await page.evaluate(() => window.updater.checkNow());
    await page.getByRole('button', { name: 'Install & Restart' }).click();
    await page.locator('.qv-update-toast button', { hasText: 'Retry install' }).waitFor({ timeout: WAIT_MS });
    const failed = await toastState(page);
    assert.equal(failed.body, 'Install failed: Signature check failed: <i>foreign key</i>');
    assert.deepEqual(failed.buttons, [
      ['×', false],
      ['Later', false],
      ['Retry install', false],
    ]);
    assert.equal(await page.locator('.qv-update-toast i').count(), 0);

    await page.getByRole('button', { name: 'Retry install' }).click();
    await until(() => attempt === 2, 'the second attempt');
    const calls = shell.calls.filter((c) => c.name === 'updater.download_and_install');
    assert.equal(calls[1].args.rid, 7);
    assert.notEqual(calls[1].args.onEvent.__qvChannel, calls[0].args.onEvent.__qvChannel);
    assert.deepEqual((await toastState(page)).bars, ['0%']);
    const channel = calls[1].args.onEvent.__qvChannel;
    await shell.send(page, channel, { event: 'Started', data: { contentLength: 1000 } });
    await shell.send(page, channel, { event: 'Progress', data: { chunkLength: 100 } });
    assert.deepEqual((await toastState(page)).bars, ['10%']);
    second.resolve(null);
    await until(() => shell.calls.some((c) => c.name === 'process.restart'), 'the restart');
    await context.close();
  });

  test('without the channel constructor the install fails at once', testLimit, async () => {
    const { page, context, shell } = await openPage({
      noChannel: true,
      shell: { 'updater.check': UPDATE, 'updater.download_and_install': null },
    });
    await page.evaluate(() => window.updater.checkNow());
    await page.getByRole('button', { name: 'Install & Restart' }).click();
    await page.locator('.qv-update-toast button', { hasText: 'Retry install' }).waitFor({ timeout: WAIT_MS });
    assert.match((await toastState(page)).body, /^Install failed: .*channel facility is unavailable/);
    assert.ok(!shell.calls.some((c) => c.name === 'updater.download_and_install'));
    await context.close();
  });

  test('a version holding markup is shown as text', testLimit, async () => {
    const version = '<img src=x onerror="window.__pwned=1">4.185.0';
    const { page, context } = await openPage({ shell: { 'updater.check': { ...UPDATE, version } } });
    await page.evaluate(() => window.updater.checkNow());
    assert.equal((await toastState(page)).title, `Quorvanel ${version} available`);
    assert.equal(await page.locator('.qv-update-toast img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
    await context.close();
  });

  test('stored state: fields merge into what is there; unreadable JSON counts as empty', testLimit, async () => {
    for (const [stored, expected] of [
      [
        { dismissedVersion: '4.180.0', dismissedAt: 5, keep: 'me' },
        { dismissedVersion: '4.180.0', dismissedAt: 5, keep: 'me', lastSeenVersion: '4.185.0', lastSeenAt: T0 },
      ],
      ['{not json', { lastSeenVersion: '4.185.0', lastSeenAt: T0 }],
      ['[1,2]', { lastSeenVersion: '4.185.0', lastSeenAt: T0 }],
    ]) {
      const { page, context } = await openPage({ shell: { 'updater.check': UPDATE }, state: stored });
      await page.evaluate(() => window.updater.checkNow());
      assert.deepEqual(await storedState(page), expected, JSON.stringify(stored));
      await context.close();
    }
  });

  test('outside the shell nothing happens', testLimit, async () => {
    const { page, context, pageErrors } = await openPage({});
    await page.evaluate(() => window.updater.initAutoUpdate({ firstCheckDelayMs: 0 }));
    assert.deepEqual(await page.evaluate(() => window.updater.checkNow()), { available: false, currentVersion: '4.184' });
    await page.clock.runFor(HOURS_4 + 5000);
    assert.equal(await toastState(page), null);
    assert.equal(await page.evaluate((key) => localStorage.getItem(key), STATE_KEY), null);
    assert.deepEqual(pageErrors, []);
    await context.close();
  });
});
