// The admin console in Chromium against the real local backend: the team gate, the
// sign-in gate and password prompt, the full-table load and the Settings blocks.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { TEST_MS, fileLimit, hookLimit, suiteLimit, testLimit } from '../support/limits.js';
import { addUsers, consoleSkip, consoleStack, enterAs, newTeam, openConsole, sqlText, until } from './admin/support.js';
import { pageCall } from './browser/harness.js';

const skip = consoleSkip();
fileLimit(import.meta);

let backend;
let pages;
let browser;
const stack = consoleStack();
before(async () => {
  if (skip) return;
  ({ backend, pages, browser } = await stack.start());
}, hookLimit);
after(() => stack.stop(), hookLimit);

const text = (page, selector) => page.locator(selector).textContent();
const visible = (page, selector) => page.locator(selector).waitFor({ state: 'visible', timeout: 20000 });
const inPage = (page, module, body) =>
  page.evaluate(pageCall(`async (m) => { ${body} }`, [module]));

// Polls `body` (run as in inPage) until it answers true, for at most `ms`.
const untilInPage = (page, module, body, ms = 20000) => until(() => inPage(page, module, body), body, ms);

describe('sign-in gate', { ...suiteLimit, skip }, () => {
  test('no team session sends the page to the team login with its address', testLimit, async () => {
    const { page, context } = await browser.newPage();
    await page.goto(`${pages.url}/admin/?route=4`);
    await page.waitForURL((url) => url.pathname === '/login/');
    assert.equal(new URL(page.url()).searchParams.get('return'), '/admin/?route=4');
    await context.close();
  });

  test('an administrator without a password enters at once; reload enters again; Sign Out shows the picker', testLimit, async () => {
    const team = await newTeam(backend, 'Quay "Crew" <Team>');
    const [ann] = await addUsers(backend, team, [{ name: 'Ann', role: 'administrator' }]);
    const { page, context, pageErrors } = await openConsole(browser, pages.url, team);
    assert.equal(await text(page, '#gateTeamName'), 'Quay "Crew" <Team>', 'the team name is text, not markup');
    assert.equal(await page.locator('#adminGateGrid .gate-avatar').count(), 1);
    await enterAs(page, 'Ann');
    assert.equal(await page.locator('#authOverlay').isVisible(), false);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('quorvanel_admin_session')), ann.id);
    for (const id of ['tabDashboard', 'tabRoutes', 'tabDrivers', 'tabTrucks', 'tabClients', 'tabServices', 'tabCalendar', 'tabLiveMap', 'tabReports', 'settingsBtn']) {
      assert.ok(await page.locator(`#${id}`).isVisible(), id);
    }
    assert.equal(await text(page, '#appVersion'), 'v4.184');

    await page.reload();
    await visible(page, '#appShell');
    assert.equal(await page.locator('#adminGate').isVisible(), false);

    await page.click('#settingsBtn');
    await page.evaluate(() => sessionStorage.setItem('quorvanel_user_unlocks', '["x"]'));
    await page.click('#adminSignOutBtn');
    await visible(page, '#adminGate');
    await visible(page, '#adminGateGrid .gate-avatar');
    assert.deepEqual(
      await page.evaluate(() => [sessionStorage.getItem('quorvanel_admin_session'), sessionStorage.getItem('quorvanel_user_unlocks')]),
      [null, null],
    );
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  test('a password: blanks and a wrong one are refused, the right one as typed enters', testLimit, async () => {
    const team = await newTeam(backend);
    const [bo] = await addUsers(backend, team, [{ name: 'Bo', role: 'administrator', password: ' two words ' }]);
    const { page, context } = await openConsole(browser, pages.url, team);
    await page.getByRole('button', { name: 'Sign in as Bo' }).click();
    await visible(page, '#authOverlay');
    assert.equal(await text(page, '#authMessage'), 'Enter the password for Bo.');
    await page.waitForFunction(() => document.activeElement?.id === 'authPasswordInput', null, { timeout: 5000 });

    await page.fill('#authPasswordInput', '   ');
    await page.click('#authUnlockBtn');
    assert.equal(await text(page, '#authError'), 'Enter a password.');

    await page.fill('#authPasswordInput', 'two words');
    await page.press('#authPasswordInput', 'Enter');
    await page.locator('#authError', { hasText: 'Incorrect password.' }).waitFor({ timeout: 15000 });
    assert.deepEqual(
      await page.evaluate(() => {
        const input = document.getElementById('authPasswordInput');
        return [input.selectionStart, input.selectionEnd, input.value.length];
      }),
      [0, 9, 9],
      'the wrong password is selected so typing replaces it',
    );

    await page.fill('#authPasswordInput', ' two words ');
    await page.click('#authUnlockBtn');
    await visible(page, '#appShell');
    assert.deepEqual(JSON.parse(await page.evaluate(() => sessionStorage.getItem('quorvanel_user_unlocks'))), [bo.id]);
    await context.close();
  });

  test('a failed check shows its message and never unlocks; Unlock waits for the call', testLimit, async () => {
    const team = await newTeam(backend);
    const [cy] = await addUsers(backend, team, [{ name: 'Cy', role: 'administrator', password: 'right one' }]);
    const { page, context } = await openConsole(browser, pages.url, team);
    await page.getByRole('button', { name: 'Sign in as Cy' }).click();
    await visible(page, '#authOverlay');

    // While the call runs Unlock is disabled; a network failure shows its text.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await context.route('**/rest/v1/rpc/map_verify_user_password', async (route) => {
      await held;
      await route.abort('failed');
    });
    await page.fill('#authPasswordInput', 'right one');
    await page.click('#authUnlockBtn');
    assert.equal(await page.locator('#authUnlockBtn').isDisabled(), true);
    release();
    await page.locator('#authError:not([hidden])').waitFor({ timeout: 10000 });
    assert.match(await text(page, '#authError'), /fetch|network/i);
    assert.equal(await page.locator('#authUnlockBtn').isDisabled(), false);
    assert.equal(await page.locator('#appShell').isVisible(), false);
    await context.unroute('**/rest/v1/rpc/map_verify_user_password');

    // Four wrong passwords start the backend's backoff; its wait message shows and
    // even the right password does not unlock while it lasts. The fourth locks the
    // user for 2 s, less than a busy machine may take between two clicks, so more
    // failures are counted by the backend's own rule until the lock outlasts this test.
    for (let i = 0; i < 4; i += 1) {
      await page.evaluate(() => { document.getElementById('authError').textContent = ''; });
      await page.fill('#authPasswordInput', `wrong ${i}`);
      await page.click('#authUnlockBtn');
      await page.locator('#authError', { hasText: 'Incorrect password.' }).waitFor({ timeout: 15000 });
    }
    const subject = sqlText(`user:${cy.id}`);
    await backend.sql(`DO $$ BEGIN
      WHILE (SELECT map_backoff_seconds(failures) FROM map_signin_backoff WHERE subject = ${subject}) <= ${TEST_MS / 1000} LOOP
        PERFORM map_backoff_fail(${subject});
      END LOOP;
    END $$`);
    await page.fill('#authPasswordInput', 'right one');
    await page.click('#authUnlockBtn');
    await page.locator('#authError', { hasText: 'Too many failed sign-in attempts' }).waitFor({ timeout: 15000 });
    assert.equal(await page.locator('#appShell').isVisible(), false);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('quorvanel_user_unlocks')), null);
    await context.close();
  });

  test('who is offered: five in 4 columns, office staff with admin access, not the inactive or drivers', testLimit, async () => {
    const team = await newTeam(backend);
    await addUsers(backend, team, [
      { name: 'Eve', role: 'administrator' },
      { name: 'Dan', role: 'office_staff', is_admin: true },
      { name: 'Fay', role: 'administrator' },
      { name: 'Gus', role: 'administrator' },
      { name: 'Hal', role: 'administrator' },
      { name: 'Ivy', role: 'administrator', active: false },
      { name: 'Jo', role: 'office_staff' },
      { name: 'Kim', role: 'driver' },
    ]);
    const { page, context } = await openConsole(browser, pages.url, team);
    const names = await page.locator('#adminGateGrid .gate-name').allTextContents();
    assert.deepEqual(names, ['Dan', 'Eve', 'Fay', 'Gus', 'Hal']);
    const columns = await page.evaluate(() => getComputedStyle(document.getElementById('adminGateGrid')).gridTemplateColumns.split(' ').length);
    assert.equal(columns, 4);

    // A second prompt answers the first one false.
    const answers = await inPage(page, '/admin/gate.js', `
      const a = m.promptUserPassword({ id: 'a', name: 'A', has_password: true });
      const b = m.promptUserPassword({ id: 'b', name: 'B', has_password: true });
      const first = await a;
      const message = document.getElementById('authMessage').textContent;
      document.getElementById('authCancelBtn').click();
      return [first, message, await b, await m.promptUserPassword(null)];`);
    assert.deepEqual(answers, [false, 'Enter the password for B.', false, false]);
    await context.close();
  });

  test('no administrator: the bootstrap entry, which stores nobody', testLimit, async () => {
    const team = await newTeam(backend);
    await addUsers(backend, team, [{ name: 'Lou', role: 'driver' }]);
    const { page, context } = await openConsole(browser, pages.url, team);
    assert.equal(await text(page, '#adminGateGrid .gate-grid-message'), 'No administrator users exist yet.');
    await page.getByRole('button', { name: 'Continue without sign-in' }).click();
    await visible(page, '#appShell');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('quorvanel_admin_session')), null);
    await page.reload();
    await visible(page, '#adminGate');
    await context.close();
  });

  test('the administrators read: three failures are retried, four show Retry', testLimit, async () => {
    const team = await newTeam(backend);
    await addUsers(backend, team, [{ name: 'Mo', role: 'administrator' }]);
    const { page, context } = await browser.newPage();
    let failures = 3;
    let seen = 0;
    await context.route(/\/rest\/v1\/map_users\?/, (route) => {
      seen += 1;
      return failures-- > 0 ? route.abort('failed') : route.fallback();
    });
    await page.goto(`${pages.url}/login/`);
    await page.evaluate(([s, t]) => {
      localStorage.setItem('quorvanel_team_session', JSON.stringify(s));
      localStorage.setItem('quorvanel_device_token', t);
    }, [{ teamId: team.id, teamName: team.name, loginName: team.login }, team.token]);
    await page.goto(`${pages.url}/admin/`);
    await visible(page, '#adminGateGrid .gate-avatar');
    assert.equal(seen, 4);

    failures = 4;
    seen = 0;
    await page.reload();
    await page.locator('#adminGateRetry:not([hidden])').waitFor({ timeout: 20000 });
    assert.equal(seen, 4);
    assert.match(await text(page, '#adminGateStatus'), /^Could not load users: /);
    assert.equal(await page.locator('#adminGateGrid .gate-avatar').count(), 0);
    await page.click('#adminGateRetry');
    await visible(page, '#adminGateGrid .gate-avatar');
    await context.close();
  });
});

async function seedWaypoints(team, count) {
  const customer = await backend.sql(`INSERT INTO map_customers (team_id, name) VALUES (${sqlText(team.id)}, 'Bulk') RETURNING id`);
  await backend.sql(`INSERT INTO map_waypoints (team_id, customer_id, address, created_at)
    SELECT ${sqlText(team.id)}, ${sqlText(customer)}, 'Addr ' || g, now() + g * interval '1 ms' FROM generate_series(1, ${count}) g`);
  return customer;
}

describe('the full-table load', { ...suiteLimit, skip }, () => {
  test('2500 waypoints in three requests; a failing second page keeps the old copy', testLimit, async () => {
    const team = await newTeam(backend);
    await addUsers(backend, team, [{ name: 'Ann', role: 'administrator' }]);
    await seedWaypoints(team, 2500);
    const { page, context } = await openConsole(browser, pages.url, team);
    const ranges = [];
    await context.route(/\/rest\/v1\/map_waypoints\?/, (route) => {
      const url = new URL(route.request().url());
      if (route.request().method() === 'GET') ranges.push(url.searchParams.get('offset') ?? '0');
      return route.fallback();
    });
    await enterAs(page, 'Ann');
    await untilInPage(page, '/admin/state.js', 'return m.state.waypoints.length === 2500;');
    // The pages after the first go together, so they may arrive in any order.
    assert.deepEqual(ranges.sort((a, b) => a - b), ['0', '1000', '2000']);

    await backend.sql(`INSERT INTO map_customers (team_id, name) VALUES (${sqlText(team.id)}, 'Later')`);
    let page2 = 0;
    await context.route(/\/rest\/v1\/map_waypoints\?.*offset=1000/, (route) =>
      page2++ === 0 ? route.fulfill({ status: 500, contentType: 'application/json', body: '{"code":"XX000","message":"page two failed"}' }) : route.fallback());
    const failed = await inPage(page, '/admin/data.js', `
      try { await m.loadAllData(); return 'loaded'; } catch (e) { return e.message; }`);
    assert.equal(failed, 'page two failed');
    const kept = await inPage(page, '/admin/state.js', 'return [m.state.waypoints.length, m.state.clients.map((c) => c.name)];');
    assert.deepEqual(kept, [2500, ['Bulk']]);
    await inPage(page, '/admin/data.js', 'await m.loadAllData();');
    assert.deepEqual(await inPage(page, '/admin/state.js', 'return m.state.clients.map((c) => c.name);'), ['Bulk', 'Later']);
    await context.close();
  });

  test('base records: one home row and no second Garbage when loads overlap; Trash becomes Garbage; simulators hidden', testLimit, async () => {
    const team = await newTeam(backend);
    await addUsers(backend, team, [
      { name: 'Ann', role: 'administrator' },
      { name: 'Sim', role: 'driver', is_simulator: true },
    ]);
    await backend.sql(`INSERT INTO map_services (team_id, name, color) VALUES (${sqlText(team.id)}, 'Trash', '#000'), (${sqlText(team.id)}, 'recycling', '#111')`);
    await backend.sql(`INSERT INTO map_trucks (team_id, name, is_simulator) VALUES (${sqlText(team.id)}, 'Sim truck', true), (${sqlText(team.id)}, 'T1', false)`);
    const { page, context } = await openConsole(browser, pages.url, team);
    await enterAs(page, 'Ann');
    await inPage(page, '/admin/data.js', 'await Promise.all([m.loadAllData(), m.loadAllData(), m.loadAllData()]);');
    assert.equal(await backend.sql(`SELECT count(*) FROM map_home_settings WHERE team_id = ${sqlText(team.id)}`), '1');
    assert.equal(await backend.sql(`SELECT string_agg(name, ',' ORDER BY name) FROM map_services WHERE team_id = ${sqlText(team.id)}`), 'Garbage,recycling');
    const slices = await inPage(page, '/admin/state.js', `const s = m.state;
      return [s.drivers.map((u) => u.name), s.trucks.map((t) => t.name), s.simulatorDriver?.name, s.simulatorTruck?.name, s.home.name];`);
    assert.deepEqual(slices, [['Ann'], ['T1'], 'Sim', 'Sim truck', 'Home']);
    await context.close();
  });

  test('the backend keeps one home row per team even for plain concurrent inserts', testLimit, async () => {
    const team = await newTeam(backend);
    const results = await Promise.all(
      Array.from({ length: 4 }, () => team.client.from('map_home_settings').insert({ name: 'Home', address: '' })),
    );
    assert.deepEqual(results.map((r) => r.error), [null, null, null, null]);
    assert.equal(await backend.sql(`SELECT count(*) FROM map_home_settings WHERE team_id = ${sqlText(team.id)}`), '1');
    const other = await newTeam(backend);
    assert.equal((await other.client.from('map_home_settings').insert({ name: 'Home' })).error, null);
    assert.equal(await backend.sql(`SELECT count(*) FROM map_home_settings WHERE team_id = ${sqlText(other.id)}`), '1');
  });
});

describe('page and Settings', { ...suiteLimit, skip }, () => {
  test('every script from the page origin, the libraries present, /admin without the slash', testLimit, async () => {
    const team = await newTeam(backend);
    await addUsers(backend, team, [{ name: 'Ann', role: 'administrator' }]);
    const { page, context, pageErrors } = await openConsole(browser, pages.url, team, { path: '/admin', wait: false });
    const scripts = [];
    page.on('request', (request) => {
      if (request.resourceType() === 'script') scripts.push(request.url());
    });
    await page.reload();
    await enterAs(page, 'Ann');
    const globals = await page.evaluate(() => [
      typeof L?.map, typeof XLSX?.utils?.book_new, typeof jspdf?.jsPDF, typeof jspdf?.jsPDF?.API?.autoTable, L?.version,
    ]);
    assert.deepEqual(globals, ['function', 'function', 'function', 'function', '1.9.4']);
    const icon = await page.evaluate(async () => (await fetch(new L.Icon.Default()._getIconUrl('icon'))).status);
    assert.equal(icon, 200, 'the marker images come with the map library');
    assert.ok(scripts.length >= 10, scripts.join('\n'));
    for (const url of scripts) assert.equal(new URL(url).origin, pages.url, url);
    for (const url of scripts.filter((u) => /\/admin\/(app|style)\.(js|css)/.test(u))) assert.match(url, /\?v=20260916-01$/);
    const repeatedIds = await page.evaluate(() => {
      const seen = new Map();
      for (const el of document.querySelectorAll('[id]')) seen.set(el.id, (seen.get(el.id) ?? 0) + 1);
      return [...seen].filter(([, n]) => n > 1).map(([id]) => id);
    });
    assert.deepEqual(repeatedIds, [], 'each id names one element');
    assert.deepEqual(pageErrors, []);
    await context.close();
  });

  test('theme buttons, the Updates block only in the shell, the manual update check', testLimit, async () => {
    const team = await newTeam(backend);
    await addUsers(backend, team, [{ name: 'Ann', role: 'administrator' }]);
    const plain = await openConsole(browser, pages.url, team);
    let report = { success: true, version: '4.184', totals: { total: 1, passed: 1, failed: 0, skipped: 0, files: 1 }, groups: [] };
    const reportUrls = [];
    await plain.context.route(/\/admin\/test-report\.json/, (route) => {
      reportUrls.push(route.request().url());
      return report ? route.fulfill({ json: report }) : route.fulfill({ status: 404, body: 'none' });
    });
    await enterAs(plain.page, 'Ann');
    await plain.page.click('#settingsBtn');
    await plain.page.locator('#testReportView .report-banner.is-pass').waitFor({ timeout: 10000 });
    report = null;
    await plain.page.click('#refreshReportBtn');
    await plain.page.locator('#testReportView', { hasText: 'No test report found.' }).waitFor({ timeout: 10000 });
    assert.ok(reportUrls.every((u) => /\?t=\d+$/.test(u)) && reportUrls.length === 2, reportUrls.join());
    assert.match(await text(plain.page, '#versionHistoryList'), /^v4\.184 - /);
    await plain.page.click('[data-theme-mode="dark"]');
    assert.deepEqual(
      await plain.page.evaluate(() => [localStorage.getItem('quorvanel_theme'), document.documentElement.dataset.theme,
        document.querySelector('[data-theme-mode="dark"]').classList.contains('is-active')]),
      ['dark', 'dark', true],
    );
    // The page looks for the shell once more 300 ms after it starts and shows nothing when
    // it finds none; a timer of the page's own set later for as long runs after that look.
    await plain.page.evaluate(() => new Promise((done) => setTimeout(done, 300)));
    assert.equal(await plain.page.locator('#updatesBlock').isVisible(), false);
    assert.equal(await plain.page.inputValue('#homeNameInput'), 'Home');
    assert.equal(await plain.page.inputValue('#teamDisplayNameInput'), team.name);
    await plain.context.close();

    let reply = null;
    const shellTable = { 'updater.check': () => reply };
    const { page, context, shell } = await openConsole(browser, pages.url, team, { shell: shellTable });
    await enterAs(page, 'Ann');
    await page.click('#settingsBtn');
    await visible(page, '#updatesBlock');
    await page.click('#checkUpdatesBtn');
    await page.locator('#updateStatus', { hasText: "You're up to date (v4.184)." }).waitFor({ timeout: 10000 });
    reply = { rid: 1, currentVersion: '4.184.0', version: '4.185.0', date: null, body: '', rawJson: {} };
    await page.click('#checkUpdatesBtn');
    await page.locator('#updateStatus', { hasText: 'Quorvanel 4.185.0 available.' }).waitFor({ timeout: 10000 });
    shell.commands['updater.check'] = () => { throw 'manifest unreachable'; };
    await page.click('#checkUpdatesBtn');
    await page.locator('#updateStatus', { hasText: 'Check failed.' }).waitFor({ timeout: 10000 });
    assert.equal(await text(page, '#checkUpdatesBtn'), 'Check for updates');
    assert.equal(await page.locator('#checkUpdatesBtn').isDisabled(), false);
    await context.close();
  });
  test('the Settings blocks keep their own height beside a long version history', testLimit, async () => {
    const team = await newTeam(backend);
    await addUsers(backend, team, [{ name: 'Ann', role: 'administrator' }]);
    const { page, context } = await openConsole(browser, pages.url, team);
    await enterAs(page, 'Ann');
    await page.click('#settingsBtn');
    await page.locator('#versionHistoryList > *').first().waitFor();
    // However long the changelog is, the side column is made far the taller one.
    await page.evaluate(() => {
      document.getElementById('versionHistoryList').style.minHeight = '6000px';
    });
    const shapes = await page.evaluate(() =>
      [...document.querySelectorAll('.settings-main .settings-block:not([hidden])')].map((block) => {
        const box = block.getBoundingClientRect();
        const contentBottom = Math.max(...[...block.children].map((c) => c.getBoundingClientRect().bottom + parseFloat(getComputedStyle(c).marginBottom)));
        const buttons = [...block.querySelectorAll('button')].map((b) => Math.round(b.getBoundingClientRect().height));
        return { id: block.id, slack: Math.round(box.bottom - contentBottom - parseFloat(getComputedStyle(block).paddingBottom)), tallest: Math.max(0, ...buttons) };
      }),
    );
    for (const { id, slack, tallest } of shapes) {
      assert.ok(slack <= 2, `${id} is ${slack}px taller than what it holds`);
      assert.ok(tallest < 60, `${id} has a button ${tallest}px tall`);
    }
    assert.ok(shapes.some((s) => s.id === 'teamBlock'));
    assert.ok(await page.locator('#saveTeamBtn', { hasText: 'Save Team' }).isVisible());
    await context.close();
  });
});
