// Processes named by more than their pid. A pid is only a number: with pid_max at 32768 a
// busy machine hands an ended process's pid to another process, or to a thread of one,
// within minutes, and a check of a bare pid then reports a stranger as the process meant.
// A process is known here by its pid with its start time (field 22 of /proc/<pid>/stat),
// read while the pid is known to name it, and optionally by a marker of its own in its
// environment or command line. Where the pid is learned too late to read its start time
// (a record written long before), the marker alone tells it apart.
import fs from 'node:fs/promises';

// State and start time from /proc/<pid>/stat; null when there is no such pid.
async function stat(pid) {
  const text = await fs.readFile(`/proc/${pid}/stat`, 'utf8').catch(() => null);
  if (!text) return null;
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const fields = text.slice(text.lastIndexOf(')') + 2).split(' ');
  return { state: fields[0], start: fields[19] };
}

const ended = (s) => !s || ['Z', 'X', 'x'].includes(s.state);

// A thread's id reads like a pid in /proc too; only a thread group leader is a process.
async function leader(pid) {
  const status = await fs.readFile(`/proc/${pid}/status`, 'utf8').catch(() => '');
  return new RegExp(`^Tgid:\\s+${pid}$`, 'm').test(status);
}

// environ: one whole "NAME=value" entry; cmdline: a piece of the arguments joined by spaces.
async function marked(pid, { environ, cmdline }) {
  if (environ !== undefined) {
    const text = await fs.readFile(`/proc/${pid}/environ`, 'utf8').catch(() => '');
    if (!text.split('\0').includes(environ)) return false;
  }
  if (cmdline !== undefined) {
    const text = await fs.readFile(`/proc/${pid}/cmdline`, 'utf8').catch(() => '');
    if (!text.split('\0').join(' ').includes(cmdline)) return false;
  }
  return true;
}

// The process that pid names now, for the checks below; null when none runs under it (or
// it lacks the marker). Call it as soon as the pid is learned, while it names the process
// meant.
export async function identify(pid, marker = {}) {
  if (!Number.isInteger(pid) || pid <= 0) return null;
  const before = await stat(pid);
  if (ended(before) || !(await leader(pid)) || !(await marked(pid, marker))) return null;
  const after = await stat(pid);
  if (ended(after) || after.start !== before.start) return null;
  return { pid, start: before.start, ...marker };
}

// identify() for a child of this test process: node has not seen it exit, so its pid has
// not passed to another process. Throws when it has exited.
export async function identifyChild(child) {
  const proc = await identify(child.pid);
  if (!proc || child.exitCode !== null || child.signalCode !== null) throw new Error(`child ${child.pid} is not running`);
  return proc;
}

// True while proc still runs as the process meant: from identify(), its start time; or
// { pid, environ / cmdline } when the pid was learned too late for that.
export async function running(proc) {
  if (!proc) return false;
  const now = await stat(proc.pid);
  if (ended(now)) return false;
  if (proc.start !== undefined) {
    if (now.start !== proc.start) return false;
  } else if (!(await leader(proc.pid))) {
    return false;
  }
  return marked(proc.pid, proc);
}

// /proc/<pid>/<name> of proc; throws when proc no longer runs before or after the read,
// so that what is returned never describes another process.
export async function readProc(proc, name) {
  if (!(await running(proc))) throw new Error(`process ${proc?.pid} is gone`);
  const text = await fs.readFile(`/proc/${proc.pid}/${name}`, 'utf8');
  if (!(await running(proc))) throw new Error(`process ${proc.pid} is gone`);
  return text;
}

// Sends sig to proc only while it still runs; true when it was sent.
export async function signalProc(proc, sig) {
  if (!(await running(proc))) return false;
  try {
    process.kill(proc.pid, sig);
    return true;
  } catch {
    return false;
  }
}
