// Where the route editor's later features plug in: simulation and capture launch,
// optimisation and the placement proposal after an add, the drive inference and the
// capture panel, curb photos and the street imagery key, and the route's device sync.
// Each is a no-op (or a neutral answer) until its module registers itself here.
const noop = () => {};

export const routeHooks = {
  simulateRoute: noop, // (routeNumber)
  captureRoute: noop, // (routeNumber)
  optimizeRoute: noop, // () the open route
  proposeStopPlacement: noop, // (waypointId) after a stop is added
  dismissProposals: noop, // () optimisation, placement and capture proposals
  inferFromDrive: noop, // () the open route
  refreshCapturePanel: noop, // () after a route opens
  closeCapturePanel: noop, // () when the editor closes
  fetchCurbPhotos: noop, // () all stops of the open route
  setStreetViewKey: noop, // ()
  curbPhotoThumbHtml: () => '', // (waypoint) markup of a stop row's thumbnail
  curbPhotoBlockHtml: () => '', // (waypoint) markup inside the address editor
  dismissCaptureProposal: noop, // () the drive order proposal, whenever the open route changes
  inferRunning: () => false, // () whether "Infer from drive" is working (its buttons stay disabled)
  // The card's device sync: (routeNumber) refreshes the action cell, starts a sync;
  // (routeNumbers, current) refreshes the cells of a drawing while `current()` holds;
  // (routeNumber) whether the route's sync is running.
  updateRouteSyncAction: noop,
  updateRouteSyncActions: noop,
  syncRouteOffline: noop,
  syncRunning: () => false,
};

export function registerRouteHooks(partial) {
  for (const [name, fn] of Object.entries(partial)) {
    if (!(name in routeHooks)) throw new Error(`unknown route editor hook ${name}`);
    routeHooks[name] = fn;
  }
}
