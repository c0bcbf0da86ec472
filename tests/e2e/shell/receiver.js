// A GPS receiver on a pseudo-terminal for the window tests (nmea-pty.py): the shell opens
// its terminal as it opens a USB receiver's port on a truck.
import { spawn } from 'node:child_process';
import { resolve } from 'node:path';

import { within } from '../../support/limits.js';

const SCRIPT = resolve(import.meta.dirname, 'nmea-pty.py');

// Starts a receiver with the script's `args` (--gga, --file PATH); answers { portName,
// stop } once it has named its terminal. It ends with stop() or with the test process.
export async function startReceiver(args = []) {
  const proc = spawn('python3', [SCRIPT, ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    const portName = await within(new Promise((ok, fail) => {
      proc.stdout.once('data', (line) => ok(String(line).trim()));
      proc.once('exit', (code) => fail(new Error(`nmea-pty.py exited with ${code}`)));
    }), 'the receiver to name its terminal');
    return { portName, stop: () => proc.kill() };
  } catch (error) {
    proc.kill();
    throw error;
  }
}
