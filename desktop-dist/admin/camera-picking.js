// Lends the truck editor's "Detect cameras..." the camera listing and picker that the
// driver app's camera section uses.
import { enumerateUvcVideoInputs, persistableCamDeviceId, pickCamDevice } from '../shared/cam-config-ui.js';
import { cameraPicking } from './trucks-tab.js';

Object.assign(cameraPicking, {
  enumerateUvcVideoInputs: () => enumerateUvcVideoInputs(globalThis.navigator?.mediaDevices),
  pickCamDevice,
  persistableCamDeviceId,
});
