// A private X display for the shell tests: Xvfb picks a free display number itself
// (-displayfd) so parallel runs never collide. An X server resets itself when its last
// client leaves, and a client that connects while it does is turned away: a window
// opened right after the file's previous one ended would find no display ("cannot open
// the display") now and then on a busy machine. The display stays as it is instead
// (-noreset), as a desktop's display does, whose session always has a client on it.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';

export function requireProgram(path, pkg) {
  if (!existsSync(path)) {
    throw new Error(`${path} is missing: install the Debian package ${pkg} (tools/install-deps.sh)`);
  }
}

export async function startXvfb() {
  requireProgram('/usr/bin/Xvfb', 'xvfb');
  const proc = spawn('/usr/bin/Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  proc.stderr.on('data', (chunk) => { stderr += chunk; });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => {
      proc.kill('SIGKILL');
      reject(new Error(`Xvfb did not start: ${stderr}`));
    }, 20000);
    proc.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) {
        clearTimeout(timer);
        resolve(`:${text.trim()}`);
      }
    });
    proc.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb exited with ${code}: ${stderr}`));
    });
  });
  return { display, stop: () => stopProcess(proc) };
}

// Ends a child process: SIGTERM, then SIGKILL when it has not gone within `graceMs`,
// so that a stuck helper never holds up the end of a test run.
export function stopProcess(proc, graceMs = 5000) {
  return new Promise((resolve) => {
    if (proc.exitCode !== null || proc.signalCode !== null) return resolve();
    const timer = setTimeout(() => proc.kill('SIGKILL'), graceMs);
    proc.once('exit', () => { clearTimeout(timer); resolve(); });
    proc.kill('SIGTERM');
  });
}
