// The helper copy against the built binary: refreshed at server start when stale, and the
// `mcp` subcommand of an outside agent host handed over to it.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fsSync from 'node:fs';
import fs from 'node:fs/promises';
import path from 'node:path';
import {
  BIN, childEnv, makeTempDir, md5File, startServer,
} from './lib/server.mjs';
import { identify, running, signalProc } from './lib/proc.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The binary these tests install: the built one without its debug sections, made once.
// The server copies, syncs and hashes its own binary; the sanitizer build's debug
// sections are a third of it and nothing here reads them.
let source;
let sourceDir;
before(async () => {
  sourceDir = await makeTempDir();
  source = path.join(sourceDir, 'kavrino-ruroz');
  try {
    execFileSync('objcopy', ['--strip-debug', BIN, source], { stdio: 'pipe' });
  } catch {
    await fs.copyFile(BIN, source);
  }
  await fs.chmod(source, 0o755);
});
after(async () => {
  if (sourceDir) await fs.rm(sourceDir, { recursive: true, force: true });
});

// The binary in a folder of its own: a hard link where the folders share a file system.
// A link is never open for writing, so running it cannot fail with ETXTBSY because a child
// forked meanwhile for another test still holds a copy's descriptor.
async function withInstall(fn) {
  const dir = await makeTempDir();
  const install = { dir, bin: path.join(dir, 'kavrino-ruroz'), helper: path.join(dir, 'kavrino-ruroz-helper') };
  try {
    try {
      await fs.link(source, install.bin);
    } catch {
      await fs.copyFile(source, install.bin);
      await fs.chmod(install.bin, 0o755);
    }
    return await fn(install);
  } finally {
    await fs.rm(dir, { recursive: true, force: true });
  }
}

const OLD = new Date('2001-09-09T01:46:40Z');

describe('server start', { concurrency: true }, () => {
  const cases = [
    {
      name: 'replaces a stale helper copy of the same size',
      prepare: async ({ bin, helper }) => {
        const bytes = await fs.readFile(bin);
        for (const at of [100, bytes.length >> 1, bytes.length - 1]) bytes[at] ^= 0xff;
        await fs.writeFile(helper, bytes, { mode: 0o700 });
      },
      check: async ({ bin, helper }, server) => {
        assert.ok(server.stderr.includes(`[helper] replacing stale helper copy ${helper}`), server.stderr);
        assert.equal(md5File(helper), md5File(bin));
        assert.equal((await fs.stat(helper)).mode & 0o777, 0o755);
      },
    },
    {
      name: 'leaves an identical helper copy alone',
      prepare: async ({ bin, helper }) => {
        await fs.copyFile(bin, helper);
        await fs.utimes(helper, OLD, OLD);
      },
      check: async ({ helper }, server) => {
        assert.ok(!server.stderr.includes('[helper]'), server.stderr);
        assert.equal((await fs.stat(helper)).mtime.getTime(), OLD.getTime());
      },
    },
    {
      name: 'creates none when there is none',
      prepare: async () => {},
      check: async ({ dir }, server) => {
        assert.ok(!server.stderr.includes('[helper]'), server.stderr);
        assert.deepEqual(await fs.readdir(dir), ['kavrino-ruroz']);
      },
    },
  ];
  for (const c of cases) {
    test(c.name, () => withInstall(async (install) => {
      await c.prepare(install);
      // The kernel's port: a start that lost a port picked beforehand to another process
      // while it refreshed the copy would be retried, and the retry finds the copy fresh.
      const server = await startServer({ bin: install.bin, port: 0 });
      try {
        await c.check(install, server);
      } finally {
        await server.close();
      }
    }));
  }
});

// A standard error that takes no more bytes: whoever writes to it blocks. With that and an
// input that stays open, the helper stays alive whatever it logs, for as long as the test
// needs to look at it.
function fullPipe(dir) {
  const fifo = path.join(dir, 'stderr.fifo');
  execFileSync('mkfifo', [fifo]);
  const { O_RDWR, O_NONBLOCK, O_WRONLY } = fsSync.constants;
  const filler = fsSync.openSync(fifo, O_RDWR | O_NONBLOCK);
  for (const size of [4096, 1]) {
    const chunk = Buffer.alloc(size, 'x');
    for (;;) {
      try {
        fsSync.writeSync(filler, chunk);
      } catch (e) {
        if (e.code === 'EAGAIN') break;
        throw e;
      }
    }
  }
  const writer = fsSync.openSync(fifo, O_WRONLY);
  return { writer, close: () => fsSync.closeSync(filler) };
}

function parentOf(pid) {
  const stat = fsSync.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
}

// The child of the parent once it runs exe (before its exec it still shows the parent's),
// identified (lib/proc.mjs) while it is known to be that child.
// Making the helper copy writes and syncs the whole binary, which takes long on a loaded
// machine: the wait ends when the child runs or the parent gives up, with a wide guard.
async function childRunning(parent, exe, guardMs = 180000) {
  const deadline = Date.now() + guardMs;
  for (;;) {
    for (const name of fsSync.readdirSync('/proc')) {
      if (!/^\d+$/.test(name)) continue;
      try {
        if (parentOf(name) === parent.pid && fsSync.readlinkSync(`/proc/${name}/exe`) === exe) {
          const child = await identify(Number(name));
          if (child && parentOf(name) === parent.pid) return child;
        }
      } catch {}
    }
    if (parent.exitCode !== null || parent.signalCode !== null) throw new Error(`${parent.pid} ended before a child ran ${exe}`);
    if (Date.now() > deadline) throw new Error(`no child of ${parent.pid} runs ${exe}`);
    await sleep(25);
  }
}

function exitOf(child) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) resolve({ code: child.exitCode, signal: child.signalCode });
    else child.once('exit', (code, signal) => resolve({ code, signal }));
  });
}

// The exit, or 'late' when the process is still running after ms (a guard against a hang:
// a sanitizer build's exit runs a leak scan, slow on a loaded machine).
async function exitWithin(child, ms = 180000) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve('late'), ms); });
  const got = await Promise.race([exitOf(child), late]);
  clearTimeout(timer);
  return got;
}

describe('mcp started by an outside agent host', { concurrency: true }, () => {
  const mcpArgs = ['mcp', '/work/project', 'chat-1', '--kavrino-external-mcp'];

  for (const sig of ['SIGTERM', 'SIGINT']) {
    test(`runs from the helper copy, and ${sig} to it reaches the helper`, () => withInstall(async ({ dir, bin, helper }) => {
      const tmp = await makeTempDir();
      const stderr = fullPipe(tmp);
      let parent;
      let helperChild;
      try {
        parent = spawn(bin, mcpArgs, {
          env: childEnv({ TMPDIR: tmp, KAVRINO_USERDATA: tmp }),
          stdio: ['pipe', 'ignore', stderr.writer],
        });
        fsSync.closeSync(stderr.writer);
        helperChild = await childRunning(parent, helper);
        const childPid = helperChild.pid;

        // The helper copy was made from this binary and runs with the same arguments in
        // its own folder; the started process stays on the main binary and waits.
        assert.equal(md5File(helper), md5File(bin));
        assert.equal(fsSync.readlinkSync(`/proc/${parent.pid}/exe`), bin);
        assert.equal(fsSync.readlinkSync(`/proc/${childPid}/cwd`), dir);
        assert.deepEqual(fsSync.readFileSync(`/proc/${childPid}/cmdline`, 'utf8').split('\0').slice(0, -1),
          [helper, ...mcpArgs]);

        parent.kill(sig);
        // The helper ended by the signal: status 255.
        assert.deepEqual(await exitWithin(parent), { code: 255, signal: null });
        assert.ok(!(await running(helperChild)));
      } finally {
        // Only while it is still the helper: its pid may have been reused since.
        await signalProc(helperChild, 'SIGKILL');
        if (parent) {
          parent.kill('SIGKILL');
          await exitOf(parent);
        }
        stderr.close();
        await fs.rm(tmp, { recursive: true, force: true });
      }
    }));
  }

  // With its input at an end the MCP server finishes cleanly; the process that handed over
  // ends with the helper's status.
  const statusCases = [
    { name: 'hands over and ends with the status of the helper', args: mcpArgs, helperMade: true },
    { name: 'without the flag runs in place and makes no helper copy', args: ['mcp', '/work/project'], helperMade: false },
  ];
  for (const c of statusCases) {
    test(c.name, () => withInstall(async ({ bin, helper }) => {
      const tmp = await makeTempDir();
      try {
        const child = spawn(bin, c.args, {
          env: childEnv({ TMPDIR: tmp, KAVRINO_USERDATA: tmp }),
          stdio: ['pipe', 'ignore', 'pipe'],
        });
        let err = '';
        child.stderr.setEncoding('utf8').on('data', (d) => { err += d; });
        child.stdin.end();
        // Only a guard against a hang: the hand-over first copies and syncs the binary.
        const timer = setTimeout(() => child.kill('SIGKILL'), 180000);
        const exited = await exitOf(child);
        clearTimeout(timer);
        assert.deepEqual(exited, { code: 0, signal: null }, err);
        assert.equal(fsSync.existsSync(helper), c.helperMade);
        if (c.helperMade) assert.equal(md5File(helper), md5File(bin));
      } finally {
        await fs.rm(tmp, { recursive: true, force: true });
      }
    }));
  }
});
