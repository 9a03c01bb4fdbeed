// Process life: a second instance, shutdown on SIGTERM, a foreign listener on the port,
// subcommands and retired helper invocations.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import net from 'node:net';
import { runToExit, startServer } from './lib/server.mjs';

const REUSE = 'reusing existing background server';

const readState = (file) => fs.readFile(file, 'utf8').catch((e) => (e.code === 'ENOENT' ? null : Promise.reject(e)));

// The second instance loads (or creates) the token before it probes, so the token file
// exists whenever a copy of the server has started; an existing valid token is kept.
describe('a second instance on a healthy port', { concurrency: true }, () => {
  const cases = [
    { name: 'valid token file', prepare: async () => {}, keeps: true },
    { name: 'token file removed meanwhile', prepare: (file) => fs.rm(file), keeps: false },
  ];
  for (const { name, prepare, keeps } of cases) {
    test(`${name}: reuses it and exits 0`, async () => {
      const first = await startServer();
      try {
        await prepare(first.tokenPath);
        const before = await readState(first.tokenPath);
        // The second copy's probe of the port is bounded to 350 ms. On a loaded machine the
        // first may answer later than that; the second then starts up itself and fails to
        // bind the port, which says nothing about reuse. Such an attempt is run again.
        let second;
        const tries = [];
        for (let attempt = 0; attempt < 4; attempt++) {
          second = await runToExit({ env: { PORT: String(first.port), KAVRINO_USERDATA: first.userData }, killAfterMs: 120000 });
          tries.push(second.stderr);
          if (!second.stderr.includes('Server starting')) break;
        }
        assert.equal(second.code, 0, tries.join('\n---\n'));
        assert.ok(second.stderr.includes(
          `Kavrino Ruroz Server already healthy on 127.0.0.1:${first.port}; ${REUSE}`), second.stderr);
        assert.ok(!second.stderr.includes('Server starting'), second.stderr);
        const after = await readState(first.tokenPath);
        if (keeps) assert.equal(after, before);
        else assert.match(after, /^[0-9a-f]{64}\n$/);
        assert.equal((await first.request({ path: '/health' })).status, 200);
      } finally {
        await first.close();
      }
    });
  }
});

describe('SIGTERM', { concurrency: true }, () => {
  for (const signals of [1, 2]) {
    test(`${signals}x: runs the shutdown sequence once and exits 0`, async () => {
      const server = await startServer();
      try {
        for (let i = 0; i < signals; i++) server.child.kill('SIGTERM');
        const { code, signal } = await server.exited;
        assert.deepEqual({ code, signal }, { code: 0, signal: null }, server.stderr);
        const err = server.stderr;
        const at = ['Shutting down...', 'Cleaning up temp files...', 'Shutdown complete'].map((l) => err.indexOf(l));
        assert.ok(at[0] >= 0 && at[0] < at[1] && at[1] < at[2], err);
        assert.equal(server.countLines('Shutting down...'), 1, err);
      } finally {
        await server.close();
      }
    });
  }
});

// A listener bound by something else: one that never answers, one that answers /health
// with a look-alike body that is not a ready server.
describe('port held by another program', { concurrency: true }, () => {
  const impostors = {
    silent: () => {},
    'look-alike': (sock) => sock.once('data', () => {
      const body = '{"status":"healthy","ready":"yes"}';
      sock.end(`HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ${body.length}\r\nConnection: close\r\n\r\n${body}`);
    }),
  };
  for (const [name, onConn] of Object.entries(impostors)) {
    test(`${name}: fails to bind and exits 1`, async () => {
      const sockets = new Set();
      const holder = net.createServer((sock) => {
        sockets.add(sock);
        sock.on('close', () => sockets.delete(sock));
        sock.on('error', () => {});
        onConn(sock);
      });
      await new Promise((resolve) => holder.listen(0, '127.0.0.1', resolve));
      const { port } = holder.address();
      try {
        const run = await runToExit({ env: { PORT: String(port) } });
        assert.equal(run.code, 1, run.stderr);
        const line = run.stderr.split('\n').find((l) => l.includes('Server failed: '));
        assert.ok(line, run.stderr);
        // Only the default port is recovered; any other busy port ends the start.
        assert.match(line, new RegExp(`Server failed: listen on 127\\.0\\.0\\.1:${port} failed: listen tcp 127\\.0\\.0\\.1:${port}: bind: address already in use`, 'i'));
        assert.ok(!run.stderr.includes(REUSE), run.stderr);
      } finally {
        for (const s of sockets) s.destroy();
        await new Promise((resolve) => holder.close(resolve));
      }
    });
  }
});

describe('command line', { concurrency: true }, () => {
  const USAGE = { code: 2, log: 'mcp-env-exec: missing -- command' };
  const RETIRED = { code: 0, log: '[helper] legacy helper invocation is disabled; exiting' };
  const SERVES = 'serves';
  const cases = [
    { args: ['mcp-env-exec'], want: USAGE },
    { args: ['blender-sandbox-exec'], want: { code: 2, log: 'blender-sandbox-exec: no command' } },
    { args: ['mcp', '--helper'], want: RETIRED },
    { args: ['--helper-worker'], want: RETIRED },
    { env: { KAVRINO_HELPER_ROLE: 'worker' }, want: RETIRED },
    { env: { KAVRINO_HELPER: ' 1 ' }, want: RETIRED },
    { env: { KAVRINO_HELPER_ROLE: 'Worker' }, want: SERVES },
    { args: ['MCP'], want: SERVES },
  ];
  for (const { args = [], env = {}, want } of cases) {
    test(`${JSON.stringify(args)} ${JSON.stringify(env)}`, async () => {
      if (want === SERVES) {
        const server = await startServer({ args, env });
        try {
          assert.equal((await server.request({ path: '/health' })).status, 200);
          assert.equal((await server.stop()).code, 0);
        } finally {
          await server.close();
        }
        return;
      }
      const run = await runToExit({ args, env });
      assert.equal(run.code, want.code, run.stderr);
      const line = run.stderr.split('\n').find((l) => l.includes(want.log));
      assert.ok(line, run.stderr);
      assert.ok(!run.stderr.includes('Server starting'), run.stderr);
    });
  }
});
