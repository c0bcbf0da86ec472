// Addresses between the launcher, the driver app and the admin console. Every query
// value goes through URLSearchParams, so an id with "&" or "#" in it stays one value.

function withQuery(path, params) {
  const query = params.toString();
  return query ? `${path}?${query}` : path;
}

function given(value) {
  return value !== undefined && value !== null && value !== '';
}

export function buildDriverRouteUrl({
  routeNumber,
  driverId = '',
  truckId = '',
  capture = false,
  basePath = './apps/quorvanel/webapp/',
} = {}) {
  const params = new URLSearchParams();
  params.set('route', String(routeNumber));
  if (given(driverId)) params.set('driver', String(driverId));
  if (given(truckId)) params.set('truck', String(truckId));
  if (capture) {
    params.set('capture', '1');
    // Tells the driver app that a driver started the capture, so it returns to the
    // launcher rather than to the admin console.
    params.set('capsrc', 'driver');
  }
  return withQuery(basePath, params);
}

export function buildAdminReturnUrl(routeNumber, { adminPath = '/admin/', captureSessionId } = {}) {
  const path = String(adminPath).endsWith('/') ? String(adminPath) : `${adminPath}/`;
  const params = new URLSearchParams();
  const number = given(routeNumber) ? Number(routeNumber) : NaN;
  if (Number.isFinite(number) && number > 0) params.set('route', String(Math.round(number)));
  if (given(captureSessionId)) {
    params.set('captureReturn', '1');
    params.set('captureSession', String(captureSessionId));
  }
  return withQuery(path, params);
}

export function buildSimulationUrl({
  routeNumber,
  driverId = '',
  truckId = '',
  basePath = '../apps/quorvanel/webapp/index.html',
} = {}) {
  const params = new URLSearchParams();
  params.set('route', String(routeNumber));
  params.set('sim', '1');
  if (given(driverId)) params.set('driver', String(driverId));
  if (given(truckId)) params.set('truck', String(truckId));
  return withQuery(basePath, params);
}

function shellPresent() {
  return Boolean(globalThis.__QV_SHELL__);
}

// The desktop window has no tabs: inside it every page opens in the current window.
export function chooseNavigationMode({ target = '_blank', inShell = shellPresent() } = {}) {
  if (inShell || target === '_self') return 'same-window';
  return 'new-tab';
}

export function describeNavigationAction(url, { target = '_blank', inShell = shellPresent() } = {}) {
  const mode = chooseNavigationMode({ target, inShell });
  return { url, mode, target: mode === 'same-window' ? '_self' : '_blank' };
}
