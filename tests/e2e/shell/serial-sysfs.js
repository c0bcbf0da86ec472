// A device tree for the shell's serial port listing (QUORVANEL_SERIAL_SYSFS_ROOT), so a
// receiver on a pseudo-terminal is listed as a port the way a USB receiver is on a
// truck. The machine's own ports are not in it: the stored-port check of the driver app
// then sees exactly the receiver the test started. Entries can be added while the
// application runs; each listing reads the tree afresh.
import { mkdirSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

export function createSerialSysfs(root) {
  const devices = join(root, 'devices', 'platform', 'qv-receiver');
  mkdirSync(join(root, 'class', 'tty'), { recursive: true });
  mkdirSync(devices, { recursive: true });
  let count = 0;
  return {
    root,
    // Lists `portName` (a /dev path, as the pseudo-terminal's name is).
    addPort(portName) {
      if (!portName.startsWith('/dev/')) throw new Error(`not a /dev path: ${portName}`);
      const name = `qvgps${count++}`;
      const dir = join(devices, 'tty', name);
      mkdirSync(dir, { recursive: true });
      symlinkSync('../..', join(dir, 'device'));
      writeFileSync(join(dir, 'uevent'), `DEVNAME=${portName.slice('/dev/'.length)}\n`);
      symlinkSync(dir, join(root, 'class', 'tty', name));
    },
  };
}
