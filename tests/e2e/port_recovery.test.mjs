// Port recovery against the built binary: a stale copy of this install for the same user
// data that holds the port is verified, ended, and the new server takes the port; anything
// else on the port is left running and the start fails.
//
// Recovery only runs on the well-known ports; these tests name a port from the kernel in
// KAVRINO_RECOVERY_PORT_FOR_TESTING instead, so they never touch the real ones.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import readline from 'node:readline';
import {
  BIN, freePort, launch, listeningPorts, lostMainPort, makeTempDir, request, startServer,
} from './lib/server.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One copy of the binary and its helper copy in a folder of their own: "this install" for
// every server these tests start.
let install;
before(async () => {
  const dir = await makeTempDir();
  install = { dir, bin: path.join(dir, 'kavrino-ruroz'), helper: path.join(dir, 'kavrino-ruroz-helper') };
  for (const target of [install.bin, install.helper]) {
    await fs.copyFile(BIN, target);
    await fs.chmod(target, 0o755);
  }
});
after(async () => {
  if (install) await fs.rm(install.dir, { recursive: true, force: true });
});

const recoveryEnv = (port) => ({ KAVRINO_RECOVERY_PORT_FOR_TESTING: String(port) });

// The exit of a server that must refuse to start; one that serves instead fails the test.
async function refusal(server, ms = 30000) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve('late'), ms); });
  const got = await Promise.race([server.exited, late]);
  clearTimeout(timer);
  assert.notEqual(got, 'late', `still running after ${ms} ms\n${server.stderr}`);
  return got;
}

// Lines must appear in this order (each after the previous one).
function assertLinesInOrder(text, lines) {
  let at = 0;
  for (const line of lines) {
    const found = text.indexOf(line, at);
    assert.ok(found >= 0, `missing, or out of order: ${line}\n${text}`);
    at = found + line.length;
  }
}

// The same bound a start gets elsewhere: before it listens, a start on a loaded machine may
// check (hash) or refresh the install's helper copy, a whole binary.
async function waitListening(server, port, timeoutMs = 180000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (server.child.exitCode !== null || server.child.signalCode !== null) break;
    if ((await listeningPorts(server.pid).catch(() => [])).some((l) => l.family === 'tcp' && l.port === port)) return;
    await sleep(25);
  }
  throw new Error(`pid ${server.pid} never listened on ${port}\n${server.stderr}`);
}

// Stopped processes ignore SIGTERM until continued; close() would wait for them.
async function release(...servers) {
  for (const s of servers) {
    if (!s) continue;
    try { process.kill(s.pid, 'SIGCONT'); } catch {}
    await s.close();
  }
}

describe('a stale copy of this server is ended and the port taken', { concurrency: true }, () => {
  // A stopped copy answers nothing: no identity, so it is judged by executable, arguments
  // and the user data it was started for. It does not act on SIGTERM, so SIGKILL follows.
  for (const which of ['bin', 'helper']) {
    test(`hanging copy run from the ${which === 'bin' ? 'executable' : 'helper copy'}`, async () => {
      const userData = await makeTempDir();
      let stale;
      let fresh;
      try {
        stale = await startServer({ bin: install[which], userData });
        const port = stale.port;
        process.kill(stale.pid, 'SIGSTOP');
        fresh = await startServer({ bin: install.bin, userData, port, env: recoveryEnv(port) });

        assert.deepEqual(await stale.exited, { code: null, signal: 'SIGKILL' });
        assertLinesInOrder(fresh.stderr, [
          `[PORT-RECOVERY] Main server port ${port} is occupied; checking whether it is a stale helper of this user data`,
          `[PORT-RECOVERY] pid ${stale.pid} on port ${port} verified: legacy: no identity (health probe: GET ` +
            `http://127.0.0.1:${port}/health: Timeout was reached); executable "${install[which]}" is this install`,
          `[PROCESS-GUARD] terminating pid ${stale.pid} (stale listener on port ${port}): SIGTERM, then SIGKILL after grace`,
          `[PORT-RECOVERY] Successfully recovered main server listener on 127.0.0.1:${port}`,
        ]);
        // The IPv6 side, which the stale copy held as well, is the new server's too.
        assert.ok((await listeningPorts(fresh.pid)).some((l) => l.family === 'tcp6' && l.port === port));
      } finally {
        await release(fresh, stale);
        await fs.rm(userData, { recursive: true, force: true });
      }
    });
  }

  // A running copy whose Host check refuses every probe (it was started with the port
  // spelled "0<port>") answers 403: no identity, and it does end on SIGTERM.
  test('unhealthy copy ends on SIGTERM with its own shutdown', async () => {
    const userData = await makeTempDir();
    let stale;
    let fresh;
    try {
      let port;
      for (let attempt = 1; !stale; attempt++) {
        port = await freePort();
        stale = await launch({ bin: install.bin, userData, port: `0${port}` });
        try {
          await waitListening(stale, port);
        } catch (err) {
          // Another process took the port first: start again on another one.
          const lost = lostMainPort(stale.stderr);
          await stale.close();
          stale = undefined;
          if (!lost || attempt === 5) throw err;
        }
      }
      assert.equal((await request(port, { path: '/health' })).status, 403);
      fresh = await startServer({ bin: install.bin, userData, port, env: recoveryEnv(port) });

      assert.deepEqual(await stale.exited, { code: 0, signal: null });
      assert.ok(stale.stderr.includes('Shutting down...'), stale.stderr);
      assertLinesInOrder(fresh.stderr, [
        `[PORT-RECOVERY] pid ${stale.pid} on port ${port} verified: legacy: no identity (health probe: HTTP 403); ` +
          `executable "${install.bin}" is this install`,
        `[PORT-RECOVERY] Successfully recovered main server listener on 127.0.0.1:${port}`,
      ]);
    } finally {
      await release(fresh, stale);
      await fs.rm(userData, { recursive: true, force: true });
    }
  });
});

// A listener from the kernel's port space that answers GET /health with 404.
async function startUnrelatedListener(cwd) {
  const script = [
    'import http.server, sys',
    "s = http.server.HTTPServer(('127.0.0.1', 0), http.server.SimpleHTTPRequestHandler)",
    'print(s.server_address[1], flush=True)',
    's.serve_forever()',
  ].join('\n');
  const child = spawn('python3', ['-c', script], { cwd, stdio: ['ignore', 'pipe', 'ignore'] });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const line = await new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: child.stdout });
    rl.once('line', resolve);
    child.once('exit', () => reject(new Error('python listener exited')));
  });
  return { child, exited, port: Number(line) };
}

describe('whatever is not a verified stale copy is left alone', { concurrency: true }, () => {
  test('an unrelated program on the port: the start fails, nothing is signalled', async () => {
    const cwd = await makeTempDir();
    const py = await startUnrelatedListener(cwd);
    let fresh;
    try {
      const pyExe = await fs.readlink(`/proc/${py.child.pid}/exe`);
      fresh = await launch({ bin: install.bin, port: py.port, env: recoveryEnv(py.port) });
      assert.deepEqual(await refusal(fresh), { code: 1, signal: null });
      const addr = `127.0.0.1:${py.port}`;
      assert.ok(fresh.stderr.includes(
        `[PORT-RECOVERY] NOT killing pid ${py.child.pid} on port ${py.port}: no identity (health probe: HTTP 404) ` +
        `and executable "${pyExe}" is not this install ("${install.bin}")`,
      ), fresh.stderr);
      assert.ok(fresh.stderr.includes(
        `Server failed: listen on ${addr} failed: listen tcp ${addr}: bind: Address already in use ` +
        `(cleanup failed: listener pid ${py.child.pid} on port ${py.port} is not a verified stale Kavrino helper: ` +
        `no identity (health probe: HTTP 404) and executable "${pyExe}" is not this install ("${install.bin}"))`,
      ), fresh.stderr);
      assert.ok(!fresh.stderr.includes('[PROCESS-GUARD]'), fresh.stderr);
      // Still there, still serving.
      assert.equal(py.child.exitCode, null);
      assert.equal((await request(py.port, { path: '/' })).status, 200);
    } finally {
      await fresh?.close();
      py.child.kill('SIGTERM');
      await py.exited;
      await fs.rm(cwd, { recursive: true, force: true });
    }
  });

  const cases = [
    {
      name: 'a copy of this install for another user data folder',
      otherUserData: true,
      recovery: true,
      want: (stale, port) => new RegExp(
        `Server failed: .*\\(cleanup failed: listener pid ${stale.pid} on port ${port} is not a verified stale ` +
        'Kavrino helper: no identity \\(health probe: GET [^)]*: Timeout was reached\\) and user-data hash ' +
        '"[0-9a-f]{16}" does not match ours "[0-9a-f]{16}"\\)',
      ),
    },
    {
      name: 'a port that recovery is not for',
      otherUserData: false,
      recovery: false,
      want: (stale, port) => new RegExp(
        `Server failed: listen on 127\\.0\\.0\\.1:${port} failed: listen tcp 127\\.0\\.0\\.1:${port}: bind: ` +
        'Address already in use \\(port recovery only runs for the default server port\\)',
      ),
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const userData = await makeTempDir();
      const otherUserData = c.otherUserData ? await makeTempDir() : userData;
      let stale;
      let fresh;
      try {
        stale = await startServer({ bin: install.bin, userData });
        process.kill(stale.pid, 'SIGSTOP');
        const port = stale.port;
        fresh = await launch({
          bin: install.bin, userData: otherUserData, port, env: c.recovery ? recoveryEnv(port) : {},
        });
        assert.deepEqual(await refusal(fresh), { code: 1, signal: null });
        assert.match(fresh.stderr, c.want(stale, port));
        assert.ok(!fresh.stderr.includes('[PROCESS-GUARD]'), fresh.stderr);

        // The copy lives on and serves again once continued.
        process.kill(stale.pid, 'SIGCONT');
        const health = JSON.parse((await stale.request({ path: '/health' })).body);
        assert.equal(health.identity.pid, stale.pid);
      } finally {
        await release(fresh, stale);
        await fs.rm(userData, { recursive: true, force: true });
        await fs.rm(otherUserData, { recursive: true, force: true });
      }
    });
  }
});
