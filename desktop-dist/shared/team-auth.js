// The device's team session: which team this device is signed in to, the offline
// verifier of the team password and the device token that binds backend requests to
// the team. Kept in local storage and, inside the desktop shell, mirrored to the
// native file "team-session.json" so that a wipe of the web view's storage loses none
// of it.

export const TEAM_SESSION_KEY = 'quorvanel_team_session';
export const TEAM_VERIFIER_KEY = 'quorvanel_team_verifier';
export const DEVICE_TOKEN_KEY = 'quorvanel_device_token';

// Offline verifier: PBKDF2-HMAC-SHA256 over "login:password" with a random salt.
export const VERIFIER_ITERATIONS = 100000;
const VERIFIER_SALT_BYTES = 16;
const VERIFIER_BITS = 256;

const TRANSPORT_ERROR =
  /failed to fetch|fetch failed|network ?error|network request failed|load failed|timed? ?out|aborted|err_internet_disconnected|err_name_not_resolved|err_network/;

const NO_SESSION_MESSAGE = 'quorvanel: no team session — redirecting to team login';
const SIGN_OUT_QUESTION =
  'Sign this device out of the team? Everyone using this device will need the team password to get back in.';

function storage() {
  return globalThis.localStorage;
}

function readJson(key) {
  try {
    const text = storage().getItem(key);
    return text ? JSON.parse(text) : null;
  } catch {
    return null;
  }
}

function shell() {
  return globalThis.__QV_SHELL__ ?? null;
}

async function shellCall(name, args) {
  const bridge = shell();
  if (!bridge) return null;
  try {
    return await bridge.core.call(name, args);
  } catch (error) {
    console.warn(`${name} failed:`, error);
    return null;
  }
}

export function getTeamSession() {
  const session = readJson(TEAM_SESSION_KEY);
  return session && typeof session === 'object' && session.teamId ? session : null;
}

function getTeamVerifier() {
  const verifier = readJson(TEAM_VERIFIER_KEY);
  return verifier && typeof verifier === 'object' && verifier.verifier && verifier.teamId ? verifier : null;
}

// The device token the team login issued, or null.
export function getDeviceToken() {
  try {
    return storage().getItem(DEVICE_TOKEN_KEY) || null;
  } catch {
    return null;
  }
}

function setDeviceToken(token) {
  if (token) storage().setItem(DEVICE_TOKEN_KEY, token);
  else storage().removeItem(DEVICE_TOKEN_KEY);
}

async function writeDiskMirror() {
  const session = getTeamSession();
  if (!session) return;
  const json = JSON.stringify({ session, verifier: getTeamVerifier(), deviceToken: getDeviceToken() });
  await shellCall('write_team_session', { json });
}

async function readDiskMirror() {
  const text = await shellCall('read_team_session');
  if (!text) return null;
  try {
    const doc = JSON.parse(text);
    return doc && typeof doc === 'object' ? doc : null;
  } catch {
    return null;
  }
}

// Stores a session with exactly these three fields (the device token stays as it is)
// and starts the disk mirror write without waiting for it.
export function setTeamSession({ teamId, teamName, loginName }) {
  storage().setItem(TEAM_SESSION_KEY, JSON.stringify({ teamId, teamName, loginName }));
  void writeDiskMirror();
}

export function clearTeamSession() {
  for (const key of [TEAM_SESSION_KEY, TEAM_VERIFIER_KEY, DEVICE_TOKEN_KEY]) {
    try {
      storage().removeItem(key);
    } catch {
      // An unusable storage holds nothing to remove.
    }
  }
  void shellCall('clear_team_session');
}

// For a device token the server refuses (missing or revoked): the session and the token
// go from local storage and from the native file, or the login page would restore them
// from there and bounce straight back. The offline verifier stays, in both places.
export async function dropRefusedTeamSession() {
  for (const key of [TEAM_SESSION_KEY, DEVICE_TOKEN_KEY]) {
    try {
      storage().removeItem(key);
    } catch {
      // An unusable storage holds nothing to remove.
    }
  }
  if (!shell()) return;
  const verifier = getTeamVerifier() ?? (await readDiskMirror())?.verifier ?? null;
  await shellCall('write_team_session', {
    json: JSON.stringify({ session: null, verifier, deviceToken: null }),
  });
}

function withTrailingSlash(path) {
  return path.endsWith('/') ? path : `${path}/`;
}

export function signOutTeam(loginPath, navigate, confirmFn) {
  const ask = confirmFn ?? ((text) => globalThis.confirm(text));
  if (!ask(SIGN_OUT_QUESTION)) return false;
  clearTeamSession();
  const target = withTrailingSlash(loginPath);
  (navigate ?? ((url) => globalThis.location.replace(url)))(target);
  return true;
}

// Synchronous gate for the top of a page module: answers the session, or sends the page
// to the team login with its own address as the return target and throws to end the
// calling module's top-level code.
export function requireTeamSession(loginPath, navigate) {
  const session = getTeamSession();
  if (session) return session;
  const { pathname, search, hash } = globalThis.location;
  const target = `${loginPath}?return=${encodeURIComponent(pathname + search + hash)}`;
  (navigate ?? ((url) => globalThis.location.replace(url)))(target);
  throw new Error(NO_SESSION_MESSAGE);
}

export function isTransportError(error) {
  if (!error) return false;
  if (typeof error === 'object' && error.code) return false;
  const text =
    typeof error === 'object' ? String(error.message || error.details || '') : String(error);
  const lower = text.toLowerCase();
  return lower !== '' && TRANSPORT_ERROR.test(lower);
}

function toHex(bytes) {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

function fromHex(hex) {
  if (typeof hex !== 'string' || hex.length === 0 || hex.length % 2 || /[^0-9a-f]/i.test(hex)) {
    return null;
  }
  const bytes = new Uint8Array(hex.length / 2);
  for (let i = 0; i < bytes.length; i += 1) bytes[i] = parseInt(hex.slice(2 * i, 2 * i + 2), 16);
  return bytes;
}

export function newVerifierSalt() {
  return toHex(globalThis.crypto.getRandomValues(new Uint8Array(VERIFIER_SALT_BYTES)));
}

// Lower-case hex PBKDF2-HMAC-SHA256 of "login name:password" (login name trimmed and
// lower-cased, password as typed) under the hex `salt`; null when Web Crypto is missing
// or fails, or the salt is not hex, which switches the offline fallback off.
export async function computeTeamVerifier(loginName, password, salt) {
  try {
    const saltBytes = fromHex(salt);
    const subtle = globalThis.crypto?.subtle;
    if (!saltBytes || !subtle) return null;
    const text = `${String(loginName).trim().toLowerCase()}:${password}`;
    const key = await subtle.importKey('raw', new TextEncoder().encode(text), 'PBKDF2', false, [
      'deriveBits',
    ]);
    const bits = await subtle.deriveBits(
      { name: 'PBKDF2', hash: 'SHA-256', salt: saltBytes, iterations: VERIFIER_ITERATIONS },
      key,
      VERIFIER_BITS,
    );
    return toHex(new Uint8Array(bits));
  } catch {
    return null;
  }
}

function timingSafeEqual(a, b) {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i += 1) diff |= a.charCodeAt(i) ^ b.charCodeAt(i);
  return diff === 0;
}

async function offlineSignIn(loginName, password) {
  let record = getTeamVerifier();
  let diskToken = null;
  if (!record) {
    const doc = await readDiskMirror();
    const candidate = doc?.verifier;
    if (candidate && typeof candidate === 'object' && candidate.verifier && candidate.teamId) {
      record = candidate;
      diskToken = typeof doc.deviceToken === 'string' ? doc.deviceToken : null;
    }
  }
  if (!record || String(record.loginName ?? '').toLowerCase() !== loginName) return null;
  const computed = await computeTeamVerifier(loginName, password, record.salt);
  if (!computed || !timingSafeEqual(computed, String(record.verifier))) return null;

  const session = { teamId: record.teamId, teamName: record.teamName, loginName: record.loginName };
  try {
    if (!getDeviceToken() && diskToken) setDeviceToken(diskToken);
  } catch {
    // The token only matters once the server is reachable again.
  }
  // The verifier goes back first so that the session's disk mirror write carries it.
  try {
    storage().setItem(TEAM_VERIFIER_KEY, JSON.stringify(record));
  } catch {
    // The session stands without a re-stored verifier.
  }
  setTeamSession(session);
  return session;
}

export async function loginTeam(client, loginNameInput, passwordInput) {
  const loginName = String(loginNameInput ?? '').trim().toLowerCase();
  const password = String(passwordInput ?? '');
  if (!loginName || !password) return { error: 'Enter your team name and password.' };

  let data;
  let error;
  try {
    ({ data, error } = await client.rpc('map_team_login', {
      p_login_name: loginName,
      p_password: password,
    }));
  } catch (thrown) {
    error = thrown;
  }

  if (error) {
    if (isTransportError(error)) {
      const session = await offlineSignIn(loginName, password);
      if (session) return { session, offline: true };
      return {
        error:
          'No connection, and this device has no saved sign-in for that team. Connect to the internet once to sign in.',
      };
    }
    return {
      error: `Could not reach the server (${error.message || error}). Check the connection and try again.`,
    };
  }

  const row = Array.isArray(data) ? data[0] : data;
  if (!row) return { error: 'Team name or password is incorrect.' };

  const session = { teamId: row.id, teamName: row.name, loginName: row.login_name };
  setDeviceToken(row.device_token);
  setTeamSession(session);
  const salt = newVerifierSalt();
  const verifier = await computeTeamVerifier(session.loginName, password, salt);
  if (verifier) {
    const record = { ...session, verifier, salt, verifiedAt: new Date().toISOString() };
    try {
      storage().setItem(TEAM_VERIFIER_KEY, JSON.stringify(record));
    } catch {
      // Online sign-in stands; only the offline fallback is lost.
    }
    await writeDiskMirror();
  }
  return { session };
}

// Recovers the session from the native file when local storage has none (inside the
// shell only). A session in local storage always wins.
export async function restoreTeamSessionFromDisk() {
  const existing = getTeamSession();
  if (existing) return existing;
  const doc = await readDiskMirror();
  const session = doc?.session;
  if (!session || typeof session !== 'object' || !session.teamId) return null;
  try {
    storage().setItem(TEAM_SESSION_KEY, JSON.stringify(session));
    if (doc.verifier && typeof doc.verifier === 'object') {
      storage().setItem(TEAM_VERIFIER_KEY, JSON.stringify(doc.verifier));
    }
    if (typeof doc.deviceToken === 'string' && doc.deviceToken) {
      storage().setItem(DEVICE_TOKEN_KEY, doc.deviceToken);
    }
  } catch {
    return null;
  }
  return session;
}

// The address the login page returns to: the `return` value only when it is a
// same-origin absolute path (begins with one "/" and resolves to this page's origin);
// otherwise null and the caller opens the launcher.
export function safeReturnTarget(value, pageHref) {
  if (typeof value !== 'string' || !value.startsWith('/') || value.startsWith('//')) return null;
  try {
    const base = new URL(pageHref);
    const target = new URL(value, base);
    if (target.origin !== base.origin) return null;
    return target.pathname + target.search + target.hash;
  } catch {
    return null;
  }
}
