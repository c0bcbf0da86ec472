import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  buildDriverRouteUrl,
  buildAdminReturnUrl,
  buildSimulationUrl,
  chooseNavigationMode,
  describeNavigationAction,
} from '../../desktop-dist/shared/navigation.js';
import { fileLimit, testLimit } from '../support/limits.js';

fileLimit(import.meta);

test('driver app addresses', testLimit, () => {
  const cases = [
    [{ routeNumber: 12 }, './apps/quorvanel/webapp/?route=12'],
    [{ routeNumber: 12, driverId: 'd-1', truckId: 't-9' }, './apps/quorvanel/webapp/?route=12&driver=d-1&truck=t-9'],
    [
      { routeNumber: 3, driverId: 'd-1', truckId: 't-9', capture: true },
      './apps/quorvanel/webapp/?route=3&driver=d-1&truck=t-9&capture=1&capsrc=driver',
    ],
    // An id with query characters stays one value.
    [{ routeNumber: 4, driverId: 'a&truck=x', truckId: 'b#c' }, './apps/quorvanel/webapp/?route=4&driver=a%26truck%3Dx&truck=b%23c'],
    [{ routeNumber: 5, basePath: '/apps/quorvanel/webapp/index.html' }, '/apps/quorvanel/webapp/index.html?route=5'],
  ];
  for (const [args, url] of cases) assert.equal(buildDriverRouteUrl(args), url, JSON.stringify(args));
  const params = new URL(buildDriverRouteUrl(cases[3][0]), 'http://x/').searchParams;
  assert.equal(params.get('driver'), 'a&truck=x');
  assert.equal(params.get('truck'), 'b#c');
});

test('admin return addresses', testLimit, () => {
  const cases = [
    [[], '/admin/'],
    [[7], '/admin/?route=7'],
    [[2.6], '/admin/?route=3'],
    [['14'], '/admin/?route=14'],
    [[0], '/admin/'],
    [[-1], '/admin/'],
    [[NaN], '/admin/'],
    [[Infinity], '/admin/'],
    [[null], '/admin/'],
    [['twelve'], '/admin/'],
    [[7, { adminPath: '../../../admin' }], '../../../admin/?route=7'],
    [[7, { adminPath: '/admin/' }], '/admin/?route=7'],
    [[7, { captureSessionId: 'run 1&x' }], '/admin/?route=7&captureReturn=1&captureSession=run+1%26x'],
    [[undefined, { captureSessionId: 's-2' }], '/admin/?captureReturn=1&captureSession=s-2'],
    [[7, { captureSessionId: '' }], '/admin/?route=7'],
  ];
  for (const [args, url] of cases) assert.equal(buildAdminReturnUrl(...args), url, JSON.stringify(args));
});

test('simulation addresses and how a target opens', testLimit, () => {
  assert.equal(
    buildSimulationUrl({ routeNumber: 9, driverId: 'd', truckId: 't' }),
    '../apps/quorvanel/webapp/index.html?route=9&sim=1&driver=d&truck=t',
  );
  assert.equal(buildSimulationUrl({ routeNumber: 9 }), '../apps/quorvanel/webapp/index.html?route=9&sim=1');
  const modes = [
    [{ inShell: true, target: '_blank' }, 'same-window', '_self'],
    [{ inShell: true }, 'same-window', '_self'],
    [{ inShell: false, target: '_self' }, 'same-window', '_self'],
    [{ inShell: false, target: '_blank' }, 'new-tab', '_blank'],
    [{ inShell: false }, 'new-tab', '_blank'],
  ];
  for (const [options, mode, target] of modes) {
    assert.equal(chooseNavigationMode(options), mode, JSON.stringify(options));
    assert.deepEqual(describeNavigationAction('/x', options), { url: '/x', mode, target });
  }
});
