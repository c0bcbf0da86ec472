// Entry points of the driver app's later concerns (position input, arrival, routing,
// directions, run recording, offline sync, capture, simulation, the staged reorder).
// Each starts as a no-op; the module that implements one assigns it here before boot
// (`hooks.updateRoute = updateRoute`), so the wiring in app.js and the callers in the
// map and stop-list modules never change when a concern arrives.
const noop = () => {};
const asyncNoop = async () => {};

export const hooks = {
  // Start-up, in boot order.
  drawModeHeader: noop,
  setupSerialGpsControls: noop,
  setupSimulationPanel: noop,
  startOutboxDrains: noop,
  startRunSessionLifecycle: noop,
  startPositionInput: noop,
  setupKeypad: noop,
  setupArrivalRadiusSheet: noop,
  setupTilePrefetchMessages: noop,
  setupVoice: noop,
  setupSyncDebugLog: noop,

  // Offline sync status and the start gate.
  refreshSyncStatus: asyncNoop,
  presentRouteStartPrompt: noop,
  openRouteNotesPopup: noop,
  prefetchTilesForStops: noop,
  showStartRoutePopup: noop,
  showOfflineWarning: noop,
  // The CONFIG sheet's GPS, keypad and camera sections: drawn into their container on
  // each rendering, refreshed when the sheet opens again, previews stopped on hiding.
  renderGpsConfigSection: noop,
  renderKeypadConfigSection: noop,
  renderCameraConfigSection: noop,
  refreshGpsConfigSection: noop,
  refreshCameraConfigSection: noop,
  stopCameraPreviews: noop,
  // Capture mode's own gate, and the capture session a return to the console names.
  presentCaptureGate: noop,
  captureSessionId: () => null,
  // Leaving the run for the route list (the launcher, or the console after a capture).
  returnToRouteList: noop,

  // Routing, the route line and directions.
  updateRoute: asyncNoop,
  cacheRouteResponse: noop,
  dropLocalDetour: noop,
  drawRouteSegments: noop,
  updateDirections: noop,
  updateMarkerOpacity: noop,

  // Arrival.
  recomputeArrivalContexts: noop,
  resetArrivalHysteresis: noop,
  drawArrivalCircle: noop,
  allowArrivalPopupAgain: noop,
  updateMarkArrivedButton: noop,
  showArrivalPopup: noop,
  showRouteCompletePopup: noop,
  advanceToNextStop: noop,
  completeRoute: noop,

  // Simulation: the panel's default place, and whether simulated driving runs
  // without auto-drive (the drive perspective stays off then).
  resetSimulationPanelPosition: noop,
  isSimulatedDrivingManual: () => false,

  // Staged reorder: its bar above the list, its badges, and the short window after a
  // drop in which clicks on the list are ignored.
  renderOrderEditBar: noop,
  stagedMoveFor: () => null,
  isStagedMovePending: () => false,
  isListClickSuppressed: () => false,
  makeListItemDraggable: noop,

  // Position intake, the run start and what the route line asks of later concerns:
  // arrival at the position, the fix diagnostics, run recording, capture, simulation
  // (whether it drives the truck, whether auto-drive moves the leg progress) and the
  // start gate's readiness check (true stops the start).
  checkArrival: noop,
  recordRawFix: noop,
  countSkippedFix: noop,
  countAcceptedFix: noop,
  countGeolocationError: noop,
  recordLocationSample: noop,
  refreshCaptureStatus: noop,
  adjustCaptureButtons: noop,
  isSimulationDriving: () => false,
  isAutoDriveRunning: () => false,
  enterSimulation: noop,
  routeStartBlocked: () => false,
  startRunSession: noop,
  // The proof drain that follows every outbox pass.
  drainProofOutboxNow: asyncNoop,
  sendCurrentPosition: noop,
  // Rows neither sent nor queued on the device: tried again at each accepted fix.
  retryPendingWrites: noop,
  // The serial link's row and diagnostics in the configuration sheet.
  updateSerialUI: noop,
  // The run's write path (answers 'sent', 'queued' or 'kept') and the run session: its
  // id, its totals, its end, and one location record outside the sampling rule.
  flushOrQueue: async () => 'kept',
  // Whether the backend answers: the online flag, or the backend itself asked while the
  // flag says offline.
  backendReachable: async () => globalThis.navigator?.onLine !== false,
  currentRunSessionId: () => null,
  countPickupInSession: noop,
  storedRunResumable: () => false,
  servicedInStoredRun: async () => [],
  // Stops of the current run that another page of the device served.
  takeServedElsewhere: noop,
  setSessionStopsSkipped: noop,
  endRunSession: noop,
  endRunSessionBeforeLeaving: asyncNoop,
  uploadLocationNow: noop,
  stopSimulationDrive: noop,
  showDriverToast: noop,
  // Filled by the route line and directions, for the stop advance and the others.
  resetLegProgress: noop,
  resetTurnVoiceState: noop,
  checkOffRoute: noop,
  // The keypad's Photo key: both side cameras' proof stills.
  handleKeypadPhoto: asyncNoop,
};
