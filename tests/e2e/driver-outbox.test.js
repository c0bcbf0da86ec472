// The driver app's run recording in Chromium against the real local backend: a run
// started offline, the page reloaded with its outbox still queued, two tabs draining one
// outbox, a device store the app cannot open, an older store upgraded, and a stored run
// resumed or abandoned by its age.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { fileLimit, hookLimit, suiteLimit, testLimit } from '../support/limits.js';
import { teamSessionCommands } from './fakes/fake-shell.js';
import { blankMapStyle, driverWorld, must, skipReason, startRun, waitFor } from './driver/support.js';
import { pageCall } from './browser/harness.js';
import { OFFLINE_DB_VERSION } from '../../desktop-dist/apps/quorvanel/webapp/offline-store.js';

const skip = skipReason();

fileLimit(import.meta);

const ROUTE = 5;
const HOME = { lat: 43.7384, lon: 7.4246 };
const STOPS = [
  { lat: 43.7402, lon: 7.4268 },
  { lat: 43.7421, lon: 7.4291 },
];

const world = driverWorld();
let backend;
let browser;
let session;

before(async () => {
  if (skip) return;
  ({ backend, browser } = await world.start({ teams: [['harbour', 'tide table 7'], ['quay', 'quay side 9']] }));
  const [signed, other] = world.teams;
  session = { ...signed.session, other: other.session };
  const rows = [HOME, ...STOPS].map((p, i) => ({ route_number: ROUTE, lat: p.lat, lon: p.lon, sort_order: i, is_home: i === 0 }));
  await must(signed.client.from('map_published_waypoints').insert(rows), 'published stops');
  await must(signed.client.from('map_routes').insert({ route_number: ROUTE, name: 'Harbour loop' }), 'route row');
}, hookLimit);

after(() => world.stop(), hookLimit);

const inPage = (page, fn, arg) =>
  page.evaluate(pageCall(`(store, { state }, a) => (${fn})(store, state, a)`,
    ['/apps/quorvanel/webapp/offline-store.js', '/apps/quorvanel/webapp/state.js'], arg));

// A context signed in to the team, its backend writes logged and optionally refused.
async function openContext({ team = session, shell } = {}) {
  const opened = await browser.newPage({
    geolocation: { latitude: HOME.lat, longitude: HOME.lon, accuracy: 5 },
    shell: shell ? { ...teamSessionCommands().commands, ...shell } : undefined,
  });
  const { context } = opened;
  const writes = [];
  const control = { refuse: false, refuseWrite: () => false, unavailable: () => false, hang: () => false, hold: null };
  await blankMapStyle(context);
  await context.route('**/rest/v1/map_*', (route) => {
    const request = route.request();
    if (request.method() !== 'POST') return route.continue();
    const table = new URL(request.url()).pathname.split('/').pop();
    const write = { table, rows: JSON.parse(request.postData() ?? '[]') };
    writes.push(write);
    if (control.unavailable(write)) return route.fulfill({ status: 503, json: { message: 'Service Unavailable' } });
    // Never reaches the server and never answers: only the page's own time limit ends it.
    if (control.hang(write)) return new Promise(() => {});
    if (control.hold?.(write)) {
      // Sent and stored, but the answer never reaches the page.
      return route.fetch().then(() => {
        write.stored = true;
        return new Promise(() => {});
      });
    }
    const refuse = control.refuse || control.refuseWrite(write);
    return refuse ? route.abort('connectionrefused') : route.continue();
  });
  // Only a page that is not signed in yet is signed in as the team: a test may switch.
  await context.addInitScript(({ team, token }) => {
    if (localStorage.getItem('quorvanel_team_session')) return;
    localStorage.setItem('quorvanel_team_session', JSON.stringify({ teamId: team.id, teamName: team.name, loginName: team.login_name }));
    localStorage.setItem('quorvanel_device_token', token);
  }, team);
  return { ...opened, writes, control };
}

async function openApp(page) {
  if (process.env.QV_DEBUG) {
    page.on('console', (m) => console.log('[page]', m.text()));
    page.on('pageerror', (e) => console.log('[page error]', e.message));
  }
  await page.goto(`${backend.url}/apps/quorvanel/webapp/index.html?route=${ROUTE}&driver=d1&truck=t1`);
  await waitFor(() => inPage(page, (store, s) => s.waypoints.length === 3), 'the route loaded');
}

async function drive(app, points) {
  const cdp = await app.context.newCDPSession(app.page);
  for (const p of points) {
    const before = await inPage(app.page, (store, s) => s.lastGpsFixMs);
    await cdp.send('Emulation.setGeolocationOverride', { latitude: p.lat, longitude: p.lon, accuracy: 5 });
    await waitFor(() => inPage(app.page, (store, s, b) => s.lastGpsFixMs !== b, before), `a fix at ${p.lat},${p.lon}`);
    await app.page.clock.fastForward(16000);
  }
}

const sessionRow = (id) => backend.sql(`select coalesce(end_reason, 'open') from map_route_sessions where id = '${id}'`);
const count = async (sql) => Number(await backend.sql(sql));

describe('driver app outbox', { ...suiteLimit, skip }, () => {
  test('a run started offline and reloaded midway lands once, the session first', testLimit, async () => {
    const app = await openContext();
    await app.page.clock.install();
    await openApp(app.page);
    await app.context.setOffline(true);
    await startRun(app.page);
    const sessionId = await app.page.evaluate(() => window.__quorvanelSessionId);
    assert.ok(sessionId);
    await drive(app, STOPS);
    // The last step's time may record one more fix at the last position, counted at once
    // and queued a moment later: the queue is read once it holds every fix counted.
    const countedFixes = () => inPage(app.page, () =>
      JSON.parse(localStorage.getItem('quorvanel_route_session') ?? '{}').gps_fix_count ?? 0);
    const queuedFixes = () => inPage(app.page, (store) =>
      store.getOutboxItems().then((items) => items.filter((i) => i.table === 'map_truck_locations').length));
    await waitFor(async () => (await queuedFixes()) === (await countedFixes()), 'every counted fix in the outbox');
    const offlineFixes = await countedFixes();
    assert.ok(offlineFixes >= 2, `${offlineFixes} fixes`);
    assert.equal(app.writes.length, 0, 'nothing sent offline');

    // Back online but the backend unreachable. The page's drains find it so and it then
    // sends where it stands, which the outbox keeps too; once that is queued, the reload
    // keeps the queue.
    app.control.refuse = true;
    await app.context.setOffline(false);
    await waitFor(async () => (await countedFixes()) === offlineFixes + 1 && (await queuedFixes()) === offlineFixes + 1,
      'the position sent on coming online, queued');
    const queued = await inPage(app.page, (store) => store.getOutboxItems().then((items) => items.map((i) => i.table)));
    assert.equal(queued[0], 'map_route_sessions');
    await app.page.reload();
    await waitFor(() => inPage(app.page, (store, s) => s.waypoints.length === 3), 'the route loaded again');
    await app.page.clock.fastForward(5000);
    assert.equal(await inPage(app.page, (store) => store.outboxCount()), queued.length);

    app.control.refuse = false;
    // Heartbeats until a pass finds the backend again (one may still be finishing the
    // refused pass when the first beat comes).
    await waitFor(async () => {
      await app.page.clock.fastForward(20000);
      return inPage(app.page, (store) => store.outboxCount().then((n) => n === 0));
    }, 'the outbox emptied');
    const fixes = queued.filter((t) => t === 'map_truck_locations').length;
    assert.equal(await count(`select count(*) from map_truck_locations where session_id = '${sessionId}'`), fixes);
    assert.equal(await sessionRow(sessionId), 'open');
    assert.equal(app.writes[0].table, 'map_route_sessions', 'the session row goes first');
    await app.context.close();
  });

  test('two tabs draining one outbox store each row once', testLimit, async () => {
    const app = await openContext();
    await openApp(app.page);
    const second = await app.context.newPage();
    await openApp(second);
    await inPage(app.page, async (store) => {
      for (let i = 0; i < 300; i += 1) {
        await store.enqueueOutbox('map_waypoint_pickup_events', { id: `tabs-${i}`, route_number: 5, session_id: 'tabs', note: String(i) });
      }
    });
    await Promise.all([app.page.evaluate(() => window.__quorvanelDrainOutbox()), second.evaluate(() => window.__quorvanelDrainOutbox())]);
    await waitFor(() => inPage(app.page, (store) => store.outboxCount().then((n) => n === 0)), 'the outbox emptied');
    const sent = app.writes.filter((w) => w.table === 'map_waypoint_pickup_events').reduce((n, w) => n + w.rows.length, 0);
    assert.equal(sent, 300, 'the second tab waited for the first and found nothing left');
    assert.equal(await count(`select count(*) from map_waypoint_pickup_events where session_id = 'tabs'`), 300);
    await app.context.close();
  });

  test('a device store the app cannot open: rows are kept in memory, sent when the network returns, and the app drives on', testLimit, async () => {
    const app = await openContext();
    await app.page.goto(`${backend.url}/apps/quorvanel/webapp/index.html?route=${ROUTE}&driver=d2&truck=t2`);
    // A version above the app's own: the app's open is then refused.
    await app.page.evaluate(
      (newer) =>
        new Promise((resolve, reject) => {
          const request = indexedDB.open('quorvanel-offline', newer);
          request.onsuccess = () => {
            request.result.close();
            resolve();
          };
          request.onerror = () => reject(request.error);
        }),
      OFFLINE_DB_VERSION + 1,
    );
    await app.page.clock.install();
    await app.page.reload();
    await waitFor(() => inPage(app.page, (store, s) => s.waypoints.length === 3), 'the route loaded from the network');
    const rejected = await inPage(app.page, async (store) => {
      const ops = [store.outboxCount(), store.getOutboxItems(), store.enqueueOutbox('t', {}), store.loadRouteOffline(5), store.gpsLogCount('x'), store.getProofOutboxItems()];
      const settled = await Promise.allSettled(ops);
      return settled.filter((r) => r.status === 'rejected').length;
    });
    assert.equal(rejected, 6);
    await app.context.setOffline(true);
    await startRun(app.page);
    const sessionId = await app.page.evaluate(() => window.__quorvanelSessionId);
    await drive(app, [STOPS[0]]);
    await app.context.setOffline(false);
    await app.page.evaluate(() => window.__quorvanelDrainOutbox());
    await waitFor(async () => (await count(`select count(*) from map_route_sessions where id = '${sessionId}'`)) === 1, 'the kept session row');
    await waitFor(async () => (await count(`select count(*) from map_truck_locations where session_id = '${sessionId}'`)) >= 2, 'the kept fixes');
    await app.context.close();
  });

  test('an older device store is upgraded with its records kept; a fix appended twice is one entry', testLimit, async () => {
    const app = await openContext();
    // The page's own drains (the first a few seconds after load, then a heartbeat) would
    // send the old store's queued row on to the backend, which takes it, while the counts
    // below are read.
    app.control.refuse = true;
    await app.page.goto(`${backend.url}/apps/quorvanel/webapp/index.html?route=99`);
    await app.page.evaluate(
      () =>
        new Promise((resolve, reject) => {
          indexedDB.deleteDatabase('quorvanel-offline');
          const request = indexedDB.open('quorvanel-offline', 3);
          request.onupgradeneeded = () => {
            const db = request.result;
            db.createObjectStore('routes', { keyPath: 'routeNumber' }).put({ routeNumber: 42, waypoints: [{}], meta: {}, osrmResponse: {}, syncedAt: 1 });
            db.createObjectStore('outbox', { keyPath: 'seq', autoIncrement: true }).add({ table: 'map_truck_locations', row: { id: 'old', session_id: 'S' }, queuedAt: 1 });
            db.createObjectStore('gps_log', { keyPath: 'fixId' }).createIndex('sessionId', 'sessionId', { unique: false });
          };
          request.onsuccess = () => {
            request.result.close();
            resolve();
          };
          request.onerror = () => reject(request.error);
        }),
    );
    const seen = await inPage(app.page, async (store) => {
      const status = await store.getOfflineStatus(42);
      const outbox = await store.outboxCountForSession('S');
      const row = { id: 'fix-1', recorded_at: '2026-01-01T00:00:00Z', session_id: 'S' };
      await store.appendGpsLog('S', row);
      await store.appendGpsLog('S', row);
      const noId = await store.appendGpsLog('S', {}).then(() => 'stored', (e) => e.message);
      const proof = await store.enqueueProofOutbox({ side: 'left', sessionId: 'S', waypointId: 'w' });
      const retake = await store.enqueueProofOutbox({ side: 'left', sessionId: 'S', waypointId: 'w' });
      return {
        status: [status.hasWaypoints, status.hasOsrm, status.hasMeta],
        outbox,
        except: await store.outboxCountExceptSession('T'),
        log: await store.gpsLogCount('S'),
        noId,
        proof: [retake.id === proof.id, retake.replaced, await store.proofOutboxCount()],
        discarded: await store.discardOutboxExceptSession('T'),
      };
    });
    assert.deepEqual(seen, {
      status: [true, true, true],
      outbox: 1,
      except: 1,
      log: 1,
      noId: 'appendGpsLog requires a row with a client id',
      proof: [true, true, 1],
      discarded: 1,
    });
    await app.context.close();
  });

  test('a stored run resumes at 2 hours and is abandoned at 6.5 hours', testLimit, async () => {
    const app = await openContext();
    const start = new Date();
    start.setHours(9, 0, 0, 0);
    await app.page.clock.install({ time: start });
    await openApp(app.page);
    await startRun(app.page);
    const first = await app.page.evaluate(() => window.__quorvanelSessionId);
    await waitFor(async () => (await sessionRow(first)) === 'open', 'the session row');

    await app.page.clock.setSystemTime(new Date(start.getTime() + 2 * 3600 * 1000));
    await app.page.reload();
    await waitFor(() => inPage(app.page, (store, s) => s.waypoints.length === 3), 'the route loaded again');
    // Activity kept fresh so the page start keeps the run for a resume at GO.
    await app.page.evaluate(() => {
      const record = JSON.parse(localStorage.getItem('quorvanel_route_session'));
      record.last_activity_at = new Date().toISOString();
      localStorage.setItem('quorvanel_route_session', JSON.stringify(record));
    });
    await startRun(app.page);
    assert.equal(await app.page.evaluate(() => window.__quorvanelSessionId), first);

    await app.page.evaluate(() => {
      const record = JSON.parse(localStorage.getItem('quorvanel_route_session'));
      record.last_activity_at = new Date(Date.now() + 4 * 3600 * 1000).toISOString();
      localStorage.setItem('quorvanel_route_session', JSON.stringify(record));
    });
    await app.page.clock.setSystemTime(new Date(start.getTime() + 6.5 * 3600 * 1000));
    await app.page.reload();
    await waitFor(() => inPage(app.page, (store, s) => s.waypoints.length === 3), 'the route loaded a third time');
    await waitFor(async () => (await sessionRow(first)) === 'abandoned', 'the old run abandoned');
    await startRun(app.page);
    const next = await app.page.evaluate(() => window.__quorvanelSessionId);
    assert.notEqual(next, first);
    await app.context.close();
  });

  test('the legacy location buffer: a partial failure is replayed without doubling, then the file is cleared', testLimit, async () => {
    const lines = Array.from({ length: 450 }, (_, i) =>
      JSON.stringify({ driver_id: 'legacy', lat: 43.7 + i * 1e-5, lon: 7.42, recorded_at: new Date(Date.UTC(2026, 0, 1, 8, 0, i)).toISOString() }),
    );
    const file = { text: '' };
    const app = await openContext({
      shell: {
        read_location_buffer: () => file.text,
        clear_location_buffer: () => {
          file.text = '';
          return null;
        },
      },
    });
    await app.page.clock.install();
    await openApp(app.page);
    // The page drains the buffer once by itself a few seconds after load, and a pass of
    // its own amid the ones below would take their batches. That pass finds the file
    // still empty: the clock is moved past it, and the file is filled once it has read.
    await app.page.clock.fastForward(5000);
    await waitFor(() => app.shell.calls.some((c) => c.name === 'read_location_buffer'), "the page's own pass");
    file.text = [...lines.slice(0, 200), '{broken', lines[0], ...lines.slice(200)].join('\n');
    const drainBuffer = () => app.page.evaluate(() => import('/apps/quorvanel/webapp/run-session.js').then((m) => m.drainLocationBuffer()));
    let legacyBatches = 0;
    app.control.refuseWrite = ({ rows }) => rows[0]?.driver_id === 'legacy' && ++legacyBatches === 2;
    await drainBuffer();
    assert.notEqual(file.text, '', 'the file stays after a failed batch');
    assert.equal(await count(`select count(*) from map_truck_locations where driver_id = 'legacy'`), 200);
    app.control.refuseWrite = () => false;
    await drainBuffer();
    await waitFor(() => file.text === '', 'the buffer file cleared');
    assert.equal(await count(`select count(*) from map_truck_locations where driver_id = 'legacy'`), 450);
    await app.context.close();
  });
});

describe('driver app outbox against a failing backend', { ...suiteLimit, skip }, () => {
  const locationItems = (page) => inPage(page, (store) => store.getOutboxItems().then((items) => items.filter((i) => i.table === 'map_truck_locations').length));
  const cases = [
    { name: 'the server stopped mid-run', fail: () => backend.stopServer(), heal: () => backend.startServer() },
    {
      name: 'the server answering 503',
      fail: (app) => {
        app.control.unavailable = ({ table }) => table === 'map_truck_locations';
      },
      heal: (app) => {
        app.control.unavailable = () => false;
      },
    },
    {
      name: 'a request that never answers',
      fail: (app) => {
        app.control.hang = ({ table }) => table === 'map_truck_locations';
      },
      heal: (app) => {
        app.control.hang = () => false;
      },
    },
  ];
  for (const { name, fail, heal } of cases) {
    test(`${name}: the fixes are queued and each lands once when it is back`, testLimit, async () => {
      const app = await openContext();
      await app.page.clock.install();
      await openApp(app.page);
      await startRun(app.page);
      const sessionId = await app.page.evaluate(() => window.__quorvanelSessionId);
      await waitFor(async () => (await sessionRow(sessionId)) === 'open', 'the session row');
      // The run's start sends the position it starts from.
      const fixesOf = () => count(`select count(*) from map_truck_locations where session_id = '${sessionId}'`);
      await waitFor(async () => (await fixesOf()) === 1, 'the starting fix');
      await fail(app);
      try {
        // The drive's first point comes a step's time after the start, as the others do:
        // on a quick machine it would otherwise follow the starting fix within a second,
        // and the position intake drops a position that close to the last.
        await app.page.clock.fastForward(16000);
        await drive(app, STOPS);
        await waitFor(async () => (await locationItems(app.page)) >= STOPS.length, 'the fixes queued');
        assert.equal(await fixesOf(), 1);
      } finally {
        await heal(app);
      }
      const queued = await locationItems(app.page);
      await waitFor(async () => {
        await app.page.clock.fastForward(20000);
        return inPage(app.page, (store) => store.outboxCount().then((n) => n === 0));
      }, 'the outbox emptied');
      const stored = await backend.sql(`select count(*) || '/' || count(distinct id) from map_truck_locations where session_id = '${sessionId}'`);
      assert.equal(stored, `${queued + 1}/${queued + 1}`);
      await app.context.close();
    });
  }

  test('a reload between sending a batch and deleting it stores each row once', testLimit, async () => {
    const app = await openContext();
    await openApp(app.page);
    await inPage(app.page, async (store) => {
      for (let i = 0; i < 50; i += 1) {
        await store.enqueueOutbox('map_waypoint_pickup_events', { id: `reload-${i}`, route_number: 5, session_id: 'reload', note: String(i) });
      }
    });
    app.control.hold = ({ table }) => table === 'map_waypoint_pickup_events';
    await app.page.evaluate(() => {
      void window.__quorvanelDrainOutbox();
    });
    await waitFor(() => app.writes.some((w) => w.stored), 'the batch stored');
    assert.equal(await count(`select count(*) from map_waypoint_pickup_events where session_id = 'reload'`), 50);
    app.control.hold = null;
    // Refused until the queue is counted: the reloaded page drains by itself a few
    // seconds after load, which a busy machine can reach before the count.
    app.control.refuse = true;
    // The held pass's lock goes with the page.
    await app.page.reload();
    await waitFor(() => inPage(app.page, (store, s) => s.waypoints.length === 3), 'the route loaded again');
    // The page's own drain after load may have sent the first few before the hold: what
    // the held batch carried is what must still be queued.
    const held = app.writes.find((w) => w.stored);
    assert.equal(await inPage(app.page, (store) => store.outboxCount()), held.rows.length, 'the sent batch is still queued');
    app.control.refuse = false;
    // A refused pass of the page's own may still be running: a drain asked for meanwhile
    // returns at once, so each look asks again.
    await waitFor(async () => {
      await app.page.evaluate(() => window.__quorvanelDrainOutbox());
      return inPage(app.page, (store) => store.outboxCount().then((n) => n === 0));
    }, 'the outbox emptied');
    assert.equal(await count(`select count(*) from map_waypoint_pickup_events where session_id = 'reload'`), 50);
    await app.context.close();
  });

  test('after a team switch only the signed-in team\'s rows are sent; the others wait for their team', testLimit, async () => {
    const app = await openContext();
    await openApp(app.page);
    // Refused, not offline: going online again would drain at once, before the switch.
    app.control.refuse = true;
    const answers = await app.page.evaluate(async () => {
      const { hooks } = await import('/apps/quorvanel/webapp/hooks.js');
      const out = [];
      for (let i = 0; i < 3; i += 1) out.push(await hooks.flushOrQueue('map_waypoint_pickup_events', { id: `switch-${i}`, route_number: 5, session_id: 'switch' }));
      return out;
    });
    assert.deepEqual(answers, ['queued', 'queued', 'queued']);
    const signInAs = async ({ team, token }) => {
      await app.page.evaluate(({ team, token }) => {
        localStorage.setItem('quorvanel_team_session', JSON.stringify({ teamId: team.id, teamName: team.name, loginName: team.login_name }));
        localStorage.setItem('quorvanel_device_token', token);
      }, { team, token });
      await app.page.goto(`${backend.url}/apps/quorvanel/webapp/index.html?route=${ROUTE}&driver=d1&truck=t1`);
      await app.page.waitForFunction(() => typeof window.__quorvanelDrainOutbox === 'function');
    };
    await signInAs(session.other);
    app.control.refuse = false;
    await app.page.evaluate(() => window.__quorvanelDrainOutbox());
    assert.equal(await inPage(app.page, (store) => store.outboxCount()), 3, "the first team's rows stay queued");
    assert.equal(await count(`select count(*) from map_waypoint_pickup_events where session_id = 'switch'`), 0);
    await signInAs(session);
    await app.page.evaluate(() => window.__quorvanelDrainOutbox());
    await waitFor(() => inPage(app.page, (store) => store.outboxCount().then((n) => n === 0)), 'the outbox emptied');
    assert.equal(await count(`select count(*) from map_waypoint_pickup_events where session_id = 'switch' and team_id = '${session.team.id}'`), 3);
    await app.context.close();
  });
});

describe('run sessions closed in the page', { ...suiteLimit, skip }, () => {
  // Its last activity is its start (and the fix sent then), hours before the close.
  const ended = (id) =>
    backend.sql(`select coalesce(end_reason, 'open') || ' ' || (ended_at < started_at + interval '1 minute')::text from map_route_sessions where id = '${id}'`);
  const cases = [
    {
      name: 'an idle run is auto-closed by the watchdog',
      close: async (app) => app.page.clock.fastForward(5 * 3600 * 1000 + 5 * 60 * 1000),
    },
    {
      name: "yesterday's run is auto-closed when the page starts today",
      close: async (app, start) => {
        await app.page.clock.setSystemTime(new Date(start.getTime() + 23 * 3600 * 1000));
        await app.page.reload();
        await waitFor(() => inPage(app.page, (store, s) => s.waypoints.length === 3), 'the route loaded again');
      },
    },
  ];
  for (const { name, close } of cases) {
    test(`${name}, at its last activity`, testLimit, async () => {
      const app = await openContext();
      const start = new Date();
      start.setHours(9, 0, 0, 0);
      await app.page.clock.install({ time: start });
      await openApp(app.page);
      await startRun(app.page);
      const id = await app.page.evaluate(() => window.__quorvanelSessionId);
      await waitFor(async () => (await sessionRow(id)) === 'open', 'the session row');
      await close(app, start);
      await waitFor(async () => (await ended(id)) === 'auto_closed true', 'the run auto-closed at its last activity').catch(async (error) => {
        throw new Error(`${error.message}: ${await ended(id)}`);
      });
      assert.equal(await app.page.evaluate(() => window.__quorvanelSessionId), null);
      await app.context.close();
    });
  }

  test('a run claimed by another tab demotes this one: its session leaves memory and it records no fixes', testLimit, async () => {
    const app = await openContext();
    await openApp(app.page);
    await startRun(app.page);
    const first = await app.page.evaluate(() => window.__quorvanelSessionId);
    await waitFor(async () => (await sessionRow(first)) === 'open', 'the first tab\'s session row');
    const second = await app.context.newPage();
    await second.goto(`${backend.url}/apps/quorvanel/webapp/index.html?route=${ROUTE}&driver=d1&truck=t9`);
    await waitFor(() => inPage(second, (store, s) => s.waypoints.length === 3), 'the second tab loaded');
    await startRun(second);
    const claimed = await second.evaluate(() => window.__quorvanelSessionId);
    assert.notEqual(claimed, first);
    await waitFor(() => app.page.evaluate(() => window.__quorvanelSessionId === null), 'the first tab demoted');
    const fixes = await count(`select count(*) from map_truck_locations where session_id = '${first}'`);
    assert.equal(await app.page.evaluate(async () => {
      const { hooks } = await import('/apps/quorvanel/webapp/hooks.js');
      return hooks.uploadLocationNow({ lat: 43.74, lon: 7.43, timestamp: Date.now() });
    }), null, 'the demoted tab records nothing');
    assert.equal(await count(`select count(*) from map_truck_locations where session_id = '${first}'`), fixes);
    // The claiming tab found that run in the shared local record and, another truck's,
    // could not resume it: it ended it.
    await waitFor(async () => (await sessionRow(first)) === 'abandoned', 'the first run abandoned by the claiming tab');
    await app.context.close();
  });
});
