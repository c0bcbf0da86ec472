import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { testLimit } from '../support/limits.js';
import { pbkdf2Sync } from 'node:crypto';
import {
  installStorage,
  installShell,
  removeShell,
  teamSessionCommands,
} from './support/page-globals.js';
import {
  TEAM_SESSION_KEY,
  TEAM_VERIFIER_KEY,
  DEVICE_TOKEN_KEY,
  computeTeamVerifier,
  getTeamSession,
  setTeamSession,
  clearTeamSession,
  loginTeam,
  restoreTeamSessionFromDisk,
  dropRefusedTeamSession,
  isTransportError,
  safeReturnTarget,
  requireTeamSession,
  signOutTeam,
  getDeviceToken,
} from '../../desktop-dist/shared/team-auth.js';

const flush = () => new Promise((resolve) => setImmediate(resolve));
const NO_CONNECTION =
  'No connection, and this device has no saved sign-in for that team. Connect to the internet once to sign in.';

const TEAM_ROW = { id: 't-1', name: 'North Yard', login_name: 'north', device_token: 'tok-1' };

// A backend client whose `map_team_login` answers from `answer(args)`.
function rpcClient(answer) {
  const calls = [];
  return {
    calls,
    rpc: async (name, args) => {
      calls.push({ name, args });
      return answer(args);
    },
  };
}

const acceptNorth = rpcClient(({ p_login_name, p_password }) =>
  p_login_name === 'north' && p_password === ' s3cret '
    ? { data: [TEAM_ROW], error: null }
    : { data: [], error: null },
);
const unreachable = rpcClient(() => ({
  data: null,
  error: { message: 'TypeError: fetch failed', details: '', hint: '', code: '' },
}));

let storage;
beforeEach(() => {
  storage = installStorage();
  removeShell();
});

test('verifier is PBKDF2-HMAC-SHA256 over "login:password" with the hex salt', async () => {
  const salt = '00112233445566778899aabbccddeeff';
  const expected = pbkdf2Sync(
    'north: pw ',
    Buffer.from(salt, 'hex'),
    100000,
    32,
    'sha256',
  ).toString('hex');
  assert.equal(await computeTeamVerifier('  North ', ' pw ', salt), expected);
  assert.notEqual(await computeTeamVerifier('north', ' pw ', 'ff'.repeat(16)), expected);
  assert.equal(await computeTeamVerifier('north', 'pw', 'not-hex'), null);
});

test('online sign-in stores session, token and a salted verifier, and mirrors them to disk', async () => {
  const { file, commands } = teamSessionCommands();
  installShell(commands);
  const answer = await loginTeam(acceptNorth, '  NORTH ', ' s3cret ');
  assert.deepEqual(answer, { session: { teamId: 't-1', teamName: 'North Yard', loginName: 'north' } });
  assert.deepEqual(acceptNorth.calls.at(-1).args, { p_login_name: 'north', p_password: ' s3cret ' });
  assert.equal(getDeviceToken(), 'tok-1');

  const verifier = JSON.parse(storage.getItem(TEAM_VERIFIER_KEY));
  assert.match(verifier.salt, /^[0-9a-f]{32}$/);
  assert.equal(verifier.verifier, await computeTeamVerifier('north', ' s3cret ', verifier.salt));
  assert.equal(verifier.teamId, 't-1');
  assert.ok(!Number.isNaN(Date.parse(verifier.verifiedAt)));

  const doc = JSON.parse(file.text);
  assert.deepEqual(doc.session, answer.session);
  assert.deepEqual(doc.verifier, verifier);
  assert.equal(doc.deviceToken, 'tok-1');
});

test('sign-in answers', async (t) => {
  const serverError = rpcClient(() => ({
    data: null,
    error: { code: 'PGRST301', message: 'JWT expired', details: null, hint: null },
  }));
  const cases = [
    ['empty name', acceptNorth, '  ', 'pw', 'Enter your team name and password.'],
    ['empty password', acceptNorth, 'north', '', 'Enter your team name and password.'],
    ['wrong password', acceptNorth, 'north', 's3cret', 'Team name or password is incorrect.'],
    [
      'server error with a code',
      serverError,
      'north',
      'pw',
      'Could not reach the server (JWT expired). Check the connection and try again.',
    ],
    ['unreachable, no verifier', unreachable, 'north', 'pw', NO_CONNECTION],
  ];
  for (const [name, client, login, password, error] of cases) {
    await t.test(name, async () => {
      installStorage();
      const before = client.calls.length;
      assert.deepEqual(await loginTeam(client, login, password), { error });
      assert.equal(getTeamSession(), null);
      if (error.startsWith('Enter')) assert.equal(client.calls.length, before);
    });
  }
});

test('offline sign-in uses the verifier only when the server is unreachable', async () => {
  await loginTeam(acceptNorth, 'north', ' s3cret ');
  const verifierText = storage.getItem(TEAM_VERIFIER_KEY);
  storage.removeItem(TEAM_SESSION_KEY);

  assert.deepEqual(await loginTeam(unreachable, 'north', 's3cret'), { error: NO_CONNECTION });
  assert.deepEqual(await loginTeam(unreachable, 'south', ' s3cret '), { error: NO_CONNECTION });
  assert.equal(getTeamSession(), null);

  // A server that answers and refuses the password is final, verifier or not.
  assert.deepEqual(await loginTeam(acceptNorth, 'north', 'old-password'), {
    error: 'Team name or password is incorrect.',
  });
  assert.equal(getTeamSession(), null);

  const answer = await loginTeam(unreachable, ' North', ' s3cret ');
  assert.deepEqual(answer, {
    session: { teamId: 't-1', teamName: 'North Yard', loginName: 'north' },
    offline: true,
  });
  assert.deepEqual(getTeamSession(), answer.session);
  assert.equal(storage.getItem(TEAM_VERIFIER_KEY), verifierText);
  assert.equal(getDeviceToken(), 'tok-1');
});

test('offline sign-in falls back to the verifier in the disk mirror', async () => {
  const { file, commands } = teamSessionCommands();
  installShell(commands);
  await loginTeam(acceptNorth, 'north', ' s3cret ');
  await flush();
  const mirrored = file.text;
  storage.clear();
  // A session-less document still carries the verifier and token of an earlier sign-in.
  file.text = JSON.stringify({ ...JSON.parse(mirrored), session: null });

  const answer = await loginTeam(unreachable, 'north', ' s3cret ');
  assert.equal(answer.offline, true);
  assert.equal(getDeviceToken(), 'tok-1');
  assert.deepEqual(JSON.parse(storage.getItem(TEAM_VERIFIER_KEY)), JSON.parse(mirrored).verifier);
  await flush();
  assert.deepEqual(JSON.parse(file.text), JSON.parse(mirrored), 'the mirror keeps its verifier');
});

test('a verifier without a salt never admits an offline sign-in', async () => {
  storage.setItem(
    TEAM_VERIFIER_KEY,
    JSON.stringify({ loginName: 'north', teamId: 't-1', teamName: 'N', verifier: 'ab'.repeat(32) }),
  );
  assert.deepEqual(await loginTeam(unreachable, 'north', 'pw'), { error: NO_CONNECTION });
});

test('setTeamSession keeps three fields and the token; clearTeamSession removes everything', async () => {
  const { file, commands } = teamSessionCommands();
  const calls = installShell(commands);
  storage.setItem(DEVICE_TOKEN_KEY, 'tok-9');
  setTeamSession({ teamId: 't-2', teamName: 'Renamed', loginName: 'south', extra: 1 });
  assert.deepEqual(JSON.parse(storage.getItem(TEAM_SESSION_KEY)), {
    teamId: 't-2',
    teamName: 'Renamed',
    loginName: 'south',
  });
  await flush();
  assert.deepEqual(JSON.parse(file.text), {
    session: { teamId: 't-2', teamName: 'Renamed', loginName: 'south' },
    verifier: null,
    deviceToken: 'tok-9',
  });

  clearTeamSession();
  await flush();
  assert.equal(storage.length, 0);
  assert.equal(file.text, null);
  assert.equal(calls.at(-1).name, 'clear_team_session');
});

test('a refused token drops session and token everywhere, keeps the verifier, restores nothing', testLimit, async () => {
  const session = { teamId: 't-1', teamName: 'North Yard', loginName: 'north' };
  const verifier = { loginName: 'north', teamId: 't-1', teamName: 'North Yard', verifier: 'v', salt: 's' };
  for (const localVerifier of [true, false]) {
    const { file, commands } = teamSessionCommands(JSON.stringify({ session, verifier, deviceToken: 'tok-1' }));
    installShell(commands);
    storage.setItem(TEAM_SESSION_KEY, JSON.stringify(session));
    storage.setItem(DEVICE_TOKEN_KEY, 'tok-1');
    if (localVerifier) storage.setItem(TEAM_VERIFIER_KEY, JSON.stringify(verifier));
    else storage.removeItem(TEAM_VERIFIER_KEY);
    await dropRefusedTeamSession();
    assert.equal(getTeamSession(), null);
    assert.equal(getDeviceToken(), null);
    assert.deepEqual(JSON.parse(file.text), { session: null, verifier, deviceToken: null });
    assert.equal(await restoreTeamSessionFromDisk(), null);
  }
  removeShell();
  storage.setItem(TEAM_SESSION_KEY, JSON.stringify(session));
  await dropRefusedTeamSession();
  assert.equal(getTeamSession(), null);
});

test('restore from disk', async (t) => {
  const session = { teamId: 't-1', teamName: 'North Yard', loginName: 'north' };
  const verifier = { loginName: 'north', teamId: 't-1', teamName: 'North Yard', verifier: 'v', salt: 's' };
  await t.test('a local session wins over the disk', async () => {
    installStorage();
    installShell(teamSessionCommands(JSON.stringify({ session: { ...session, teamId: 'other' } })).commands);
    localStorage.setItem(TEAM_SESSION_KEY, JSON.stringify(session));
    assert.deepEqual(await restoreTeamSessionFromDisk(), session);
    assert.deepEqual(getTeamSession(), session);
  });
  await t.test('the disk document restores session, verifier and token', async () => {
    const local = installStorage();
    installShell(teamSessionCommands(JSON.stringify({ session, verifier, deviceToken: 'tok-1' })).commands);
    assert.deepEqual(await restoreTeamSessionFromDisk(), session);
    assert.deepEqual(JSON.parse(local.getItem(TEAM_VERIFIER_KEY)), verifier);
    assert.equal(getDeviceToken(), 'tok-1');
  });
  for (const [name, text] of [
    ['session without teamId', JSON.stringify({ session: { teamName: 'x' }, verifier })],
    ['text that does not parse', '{"session":'],
    ['empty answer', ''],
  ]) {
    await t.test(`${name} restores nothing`, async () => {
      installStorage();
      installShell(teamSessionCommands(text).commands);
      assert.equal(await restoreTeamSessionFromDisk(), null);
      assert.equal(getTeamSession(), null);
    });
  }
  await t.test('a failing command reads as nothing', async () => {
    installStorage();
    installShell({ read_team_session: () => Promise.reject('Failed to read') });
    assert.equal(await restoreTeamSessionFromDisk(), null);
  });
  await t.test('outside the shell nothing is read', async () => {
    installStorage();
    removeShell();
    assert.equal(await restoreTeamSessionFromDisk(), null);
  });
});

test('stored sessions count only with a truthy teamId', () => {
  for (const text of ['not json', '{}', '{"teamId":""}', 'null', '"t-1"']) {
    storage.setItem(TEAM_SESSION_KEY, text);
    assert.equal(getTeamSession(), null, text);
  }
});

test('isTransportError', () => {
  const cases = [
    [{ message: 'TypeError: Failed to fetch', code: '' }, true],
    [{ message: 'TypeError: fetch failed' }, true],
    [{ message: 'NetworkError when attempting to fetch resource.' }, true],
    [{ message: 'Network request failed' }, true],
    [{ message: 'Load failed' }, true],
    [{ message: 'request timed out' }, true],
    [{ message: 'timeout' }, true],
    [{ message: 'The operation was aborted.' }, true],
    [{ message: '', details: 'net::ERR_INTERNET_DISCONNECTED' }, true],
    ['net::ERR_NAME_NOT_RESOLVED', true],
    [{ message: 'fetch failed', code: '08006' }, false],
    [{ message: 'Team not found', code: '' }, false],
    [{ message: '' }, false],
    [null, false],
  ];
  for (const [error, expected] of cases) assert.equal(isTransportError(error), expected, JSON.stringify(error));
});

test('return target: only a same-origin path', () => {
  const page = 'http://127.0.0.1:4000/login/?return=x';
  const cases = [
    ['/apps/quorvanel/webapp/index.html?route=3#top', '/apps/quorvanel/webapp/index.html?route=3#top'],
    ['/admin/', '/admin/'],
    ['//evil.example/', null],
    ['/\\evil.example', null],
    ['/\t/evil.example', null],
    ['/\n/evil.example', null],
    ['http://evil.example/', null],
    ['https://127.0.0.1:4000/', null],
    ['admin/', null],
    ['', null],
    [null, null],
  ];
  for (const [value, expected] of cases) assert.equal(safeReturnTarget(value, page), expected, JSON.stringify(value));
  // As it arrives in the query string: %09 decodes to a tab that the URL parser drops.
  const decoded = new URL('http://127.0.0.1:4000/login/?return=/%09/evil.example').searchParams.get('return');
  assert.equal(safeReturnTarget(decoded, page), null);
});

test('requireTeamSession redirects with the return address and throws', () => {
  globalThis.location = new URL('http://127.0.0.1:4000/admin/index.html?route=4#x');
  const targets = [];
  assert.throws(
    () => requireTeamSession('../login/', (url) => targets.push(url)),
    { message: 'quorvanel: no team session — redirecting to team login' },
  );
  assert.deepEqual(targets, ['../login/?return=%2Fadmin%2Findex.html%3Froute%3D4%23x']);

  storage.setItem(TEAM_SESSION_KEY, JSON.stringify({ teamId: 't-1' }));
  assert.deepEqual(requireTeamSession('../login/', () => assert.fail('navigated')), { teamId: 't-1' });
  delete globalThis.location;
});

test('signOutTeam asks first and clears only on yes', () => {
  storage.setItem(TEAM_SESSION_KEY, JSON.stringify({ teamId: 't-1' }));
  storage.setItem(DEVICE_TOKEN_KEY, 'tok');
  const targets = [];
  const questions = [];
  assert.equal(signOutTeam('./login', (u) => targets.push(u), (q) => (questions.push(q), false)), false);
  assert.ok(getTeamSession());
  assert.equal(signOutTeam('./login', (u) => targets.push(u), () => true), true);
  assert.equal(getTeamSession(), null);
  assert.equal(getDeviceToken(), null);
  assert.deepEqual(targets, ['./login/']);
  assert.equal(
    questions[0],
    'Sign this device out of the team? Everyone using this device will need the team password to get back in.',
  );
});
