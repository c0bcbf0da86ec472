// The places where the tabs built elsewhere plug into the console. Each is a no-op
// until its module registers itself with `registerHooks`; the frame, the load and the
// tab switch call them by these names.
const noop = () => {};

export const hooks = {
  // Dashboard and Live
  initDashboard: noop,
  initLiveMap: noop,
  startLivePolling: noop,
  stopLivePolling: noop,
  // Reports, and what an open report hands to the time scrubber (the path map's
  // fixes and lines) and to the route editor (this run's drive for the stop order)
  initReports: noop,
  mountTripScrubber: noop,
  openRouteEditorWithDrive: noop,
  // Routes: list and editor, the list's cards taken out of the document while the tab
  // is away, and the stop's full save after its address editor
  renderRouteList: noop,
  setRouteCardsAway: noop,
  renderRouteEditor: noop,
  saveRouteWaypoint: noop,
  saveOpenRoute: noop,
  // Customers: list and detail, the customer waypoint's save
  renderClientList: noop,
  saveClientWaypoint: noop,
  // Services
  renderServiceList: noop,
  renderServiceDetail: noop,
  // Users and Trucks
  renderDriverList: noop,
  renderDriverDetail: noop,
  renderTruckList: noop,
  renderTruckDetail: noop,
  // Whether the Users tab's open detail belongs to a user with a password (closed
  // by the console's sign-out) and how it is closed.
  openDriverHasPassword: () => false,
  closeDriverDetail: noop,
  // Sync debug overlay (Shift+D)
  installSyncDebugOverlay: noop,
  // Capture review: the watch started after the first load
  startCaptureReturnWatch: noop,
  // Curb photos in the customer view: (waypoint) the row's thumbnail, the editor's block
  clientCurbPhotoThumbHtml: () => '',
  clientCurbPhotoBlockHtml: () => '',
  // Customers: the route suggestion for a waypoint just created there
  suggestPlacementAfterCreate: noop,
};

export function registerHooks(partial) {
  for (const [name, fn] of Object.entries(partial)) {
    if (!(name in hooks)) throw new Error(`unknown console hook ${name}`);
    hooks[name] = fn;
  }
}
