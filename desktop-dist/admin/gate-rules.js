// Rules of the console's sign-in gate and of the user form's role choice.

export const ADMIN_SESSION_KEY = 'quorvanel_admin_session';
export const USER_UNLOCKS_KEY = 'quorvanel_user_unlocks';

// The administrators' read is tried this many times; the wait after failure n is
// n × 500 ms (a freshly started web view often fails its first request).
export const GATE_READ_ATTEMPTS = 4;
export function gateRetryDelayMs(failedAttempt) {
  return failedAttempt * 500;
}

export function isAdministrator(user) {
  return Boolean(user) && user.active !== false && (user.role === 'administrator' || user.is_admin === true);
}

// The picker: a bootstrap entry when no administrator exists, otherwise one card per
// administrator in the given (name) order, in min(count, 4) columns.
export function pickerLayout(admins) {
  const list = admins ?? [];
  if (list.length === 0) return { bootstrap: true, columns: 1, cards: [] };
  return {
    bootstrap: false,
    columns: Math.min(list.length, 4),
    cards: list.map((user) => {
      const name = String(user.name ?? '').trim();
      return {
        id: String(user.id),
        initial: name ? name[0].toUpperCase() : '?',
        ariaLabel: `Sign in as ${user.name ?? ''}`,
        caption: name ? user.name : 'Unnamed',
      };
    }),
  };
}

// The unlock list as stored; anything unreadable is an empty list.
export function parseUnlocks(text) {
  try {
    const list = JSON.parse(text ?? '[]');
    return Array.isArray(list) ? list.map(String) : [];
  } catch {
    return [];
  }
}

// Passwords are taken exactly as typed, here and where the Users tab sets them; only
// an input of nothing but blanks is refused.
export function passwordInputProblem(text) {
  return String(text ?? '').trim() === '' ? 'Enter a password.' : null;
}

// The user form's role rule: what shows for a role and the `is_admin` the form keeps.
// Drivers never keep administrator access behind the hidden toggle.
export function userRoleFormRule(role, isAdminChecked) {
  return {
    showDriverFields: role === 'driver',
    showAdminToggle: role !== 'driver' && role !== 'administrator',
    isAdmin: role === 'administrator' ? true : role === 'driver' ? false : Boolean(isAdminChecked),
  };
}
