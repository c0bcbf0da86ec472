// Browser globals the page modules read, for node tests: a local storage backed by a
// Map and a fake shell object whose commands are answered from a table.

export class MemoryStorage {
  #items = new Map();
  getItem(key) {
    return this.#items.has(key) ? this.#items.get(key) : null;
  }
  setItem(key, value) {
    this.#items.set(key, String(value));
  }
  removeItem(key) {
    this.#items.delete(key);
  }
  clear() {
    this.#items.clear();
  }
  get length() {
    return this.#items.size;
  }
}

export function installStorage() {
  const storage = new MemoryStorage();
  globalThis.localStorage = storage;
  return storage;
}

// Installs `globalThis.__QV_SHELL__`. `commands` maps a command name to a function
// (args) => reply (may throw or return a promise). Every call is recorded in `calls`.
export function installShell(commands = {}) {
  const calls = [];
  globalThis.__QV_SHELL__ = {
    core: {
      call: async (name, args) => {
        calls.push({ name, args });
        const handler = commands[name];
        if (!handler) throw `Command ${name} not found`;
        return handler(args);
      },
    },
    event: { listen: async () => () => {} },
  };
  return calls;
}

export function removeShell() {
  delete globalThis.__QV_SHELL__;
}

// A native team-session file: the three storage commands over one text value.
export { teamSessionCommands } from '../../e2e/fakes/fake-shell.js';
