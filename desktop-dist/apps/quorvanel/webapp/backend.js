// The page's one team-scoped backend client, built at boot (app.js) and used by every
// concern of the page that reads or writes the backend.
let client = null;

export function setBackendClient(value) {
  client = value;
}

export function backendClient() {
  return client;
}
