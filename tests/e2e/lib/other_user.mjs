// Runs a program as another local account, the way a hostile process of another user on the
// same machine would reach the server. Needs root and setpriv; where either is missing the
// caller skips with the printed reason, so a skipped row is never silent.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const OTHER_UID = 65534;

// Why rows that need another account cannot run here, or null when they can.
export function otherUserUnavailable() {
  if (typeof process.getuid !== 'function' || process.getuid() !== 0) return 'not running as root, so no other account can be taken';
  const probe = spawnSync('setpriv', [`--reuid=${OTHER_UID}`, `--regid=${OTHER_UID}`, '--clear-groups', '--', 'true'], { stdio: 'ignore' });
  if (probe.error || probe.status !== 0) return 'setpriv cannot switch to another account here';
  return null;
}

// The command line prefix that runs a program as the other account.
export function asOtherUser(argv) {
  return ['setpriv', `--reuid=${OTHER_UID}`, `--regid=${OTHER_UID}`, '--clear-groups', '--', ...argv];
}

// Spawns node with a script text as the other account. The script is written into a folder
// that account can read (its own mkdtemp under the system temporary folder), since the test's
// private folders are 0700.
export function spawnNodeAsOtherUser(scriptText, args = [], options = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrino-other-user-'));
  fs.chmodSync(dir, 0o755);
  const file = path.join(dir, 'script.mjs');
  fs.writeFileSync(file, scriptText, { mode: 0o644 });
  const [cmd, ...rest] = asOtherUser([process.execPath, file, ...args]);
  const child = spawn(cmd, rest, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
  child.once('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return child;
}

// Runs a script as the other account to its end; resolves { status, stdout, stderr }.
export function runNodeAsOtherUser(scriptText, args = [], options = {}) {
  return new Promise((resolve, reject) => {
    const child = spawnNodeAsOtherUser(scriptText, args, options);
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.once('error', reject);
    child.once('close', (status) => resolve({ status, stdout, stderr }));
  });
}
