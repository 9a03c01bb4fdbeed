// The harness: the MCP SDK client spawns `kavrino-harness-mcp`, whose tool calls reach
// the running server's "/harness/execute" route, and a `ws` client plays the desktop
// application that runs the commands and reads and writes files for them.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import WebSocket from 'ws';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { BIN, makeTempDir, privateUserFolders, startServer } from './lib/server.mjs';

const ORIGIN = 'https://app.kavrino.com';
const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});

async function tempDir() {
  const dir = await makeTempDir();
  cleanups.push(() => fs.rm(dir, { recursive: true, force: true }));
  return dir;
}

// The desktop application: connects with the token and hands every harness request to
// the test; file requests are answered in order of their ids.
async function attachDesktop(server) {
  const ws = new WebSocket(`ws://127.0.0.1:${server.port}/ws`, ['kavrino.v1', `kavrino.auth.${server.token()}`], { origin: ORIGIN });
  const requests = [];
  const fsReplies = new Map();
  const waiters = new Set();
  ws.on('message', (data) => {
    const m = JSON.parse(data.toString());
    if (m.type === 'kavrino_harness_request') requests.push(m);
    if (m.type === 'kavrino_harness_fs_response') fsReplies.set(m.fs_request_id, m);
    for (const w of [...waiters]) w();
  });
  const until = (pred, what, wait = 10000) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => { waiters.delete(check); reject(new Error(`no ${what}`)); }, wait);
    timer.unref();
    const check = () => {
      const v = pred();
      if (v !== undefined) { clearTimeout(timer); waiters.delete(check); resolve(v); }
    };
    waiters.add(check);
    check();
  });
  const before = server.countLines('>>> WebSocket upgraded');
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  while (server.countLines('>>> WebSocket upgraded') <= before) await new Promise((r) => setTimeout(r, 20));
  let fsCounter = 0;
  const desktop = {
    nextRequest: () => until(() => requests.shift(), 'harness request'),
    async fsRequest(requestID, fields, wait) {
      const id = `fs-${++fsCounter}`;
      ws.send(JSON.stringify({ type: 'kavrino_harness_fs_request', request_id: requestID, fs_request_id: id, ...fields }));
      return until(() => fsReplies.get(id), `reply to ${id}`, wait);
    },
    respond: (requestID, result) => ws.send(JSON.stringify({ type: 'kavrino_harness_response', request_id: requestID, ...result })),
    close: () => new Promise((resolve) => {
      if (ws.readyState === WebSocket.CLOSED) return resolve();
      ws.once('close', resolve);
      ws.close();
    }),
  };
  cleanups.push(desktop.close);
  return desktop;
}

async function harnessClient(server, workdir, env = {}) {
  const childEnv = { ...privateUserFolders(), KAVRINO_USERDATA: server.userData, TMPDIR: server.tmp, PORT: String(server.port), ...env };
  for (const k of ['ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS']) if (process.env[k]) childEnv[k] = process.env[k];
  const transport = new StdioClientTransport({
    command: BIN, args: ['kavrino-harness-mcp', workdir, String(server.port)], env: childEnv, stderr: 'pipe',
  });
  const client = new Client({ name: 'harness-e2e', version: '1.0.0' });
  await client.connect(transport);
  cleanups.push(() => client.close());
  return client;
}

async function runText(client, args, name = 'exec_command') {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, undefined);
  assert.equal(result.content.length, 1);
  return result.content[0].text;
}

// The parts have their own servers and run side by side.
describe('harness', { concurrency: true }, () => {
  // The tests take turns as the server's one active desktop.
  describe('harness with a desktop application', { concurrency: false }, () => {
    let server;
    before(async () => { server = await startServer({ mode: 'required' }); });
    after(async () => { await server.close(); });

    test('a command runs through the desktop and its file requests', async () => {
      const workdir = await tempDir();
      const desktop = await attachDesktop(server);
      const client = await harnessClient(server, workdir);
      assert.equal(client.getServerVersion().name, 'kavrino_harness');
      assert.deepEqual((await client.listTools()).tools.map((t) => t.name), ['exec_command', 'shell_command']);

      const call = runText(client, { command: 'echo hi > out.txt && cat out.txt', max_output_tokens: 100 }, 'mcp__kavrino_harness__shell_command');
      const req = await desktop.nextRequest();
      assert.deepEqual(req, {
        type: 'kavrino_harness_request', request_id: req.request_id, command: 'echo hi > out.txt && cat out.txt',
        workdir, timeout_ms: 30000, max_output_bytes: 400,
      });
      const wrote = await desktop.fsRequest(req.request_id, { operation: 'write_file', path: 'out.txt', workdir, content: 'hi\n' });
      assert.deepEqual(wrote, { type: 'kavrino_harness_fs_response', request_id: req.request_id, fs_request_id: wrote.fs_request_id, operation: 'write_file', path: path.join(workdir, 'out.txt') });
      const read = await desktop.fsRequest(req.request_id, { operation: 'read_file', path: 'out.txt', workdir });
      assert.equal(read.content, 'hi\n');
      desktop.respond(req.request_id, { stdout: read.content, exit_code: 0, duration_ms: 250 });

      assert.equal(await call, 'Wall time: 0.2500 seconds\nProcess exited with code 0\nOutput:\nhi\n');
      assert.equal(await fs.readFile(path.join(workdir, 'out.txt'), 'utf8'), 'hi\n');
    });

    test('file requests land inside and outside the work folder; an unknown command is refused', async () => {
      const workdir = await tempDir();
      const elsewhere = await tempDir();
      const desktop = await attachDesktop(server);
      const client = await harnessClient(server, workdir);
      const call = runText(client, { cmd: 'true' });
      const req = await desktop.nextRequest();
      const unique = `harness-e2e-${process.pid}-${Date.now()}`;
      await fs.writeFile(path.join(elsewhere, 'd.txt'), 'before');
      const cases = [
        { name: 'relative, in the work folder', path: 'src/a.txt', want: path.join(workdir, 'src/a.txt') },
        { name: 'virtual /tmp file', path: `/tmp/${unique}/b.txt`, want: path.join(server.tmp, unique, 'b.txt') },
        { name: 'virtual script mirror', path: '/tmp/kavrino-src/Place/src/c.lua', want: path.join(workdir, 'kavrino-src/Place/src/c.lua') },
        // An existing entry under the real /tmp is used as it is; a new name there would go
        // to the virtual /tmp, like the case above.
        { name: 'absolute, existing, outside both', path: path.join(elsewhere, 'd.txt'), want: path.join(elsewhere, 'd.txt') },
        { name: 'dot-dots are resolved', path: `../${path.basename(elsewhere)}/e.txt`, want: path.join(elsewhere, 'e.txt') },
      ];
      for (const c of cases) {
        const reply = await desktop.fsRequest(`  ${req.request_id} `, { operation: 'write_file', path: c.path, workdir, content: c.name });
        assert.equal(reply.error, undefined, c.name);
        assert.equal(reply.path, c.want, c.name);
        assert.equal(await fs.readFile(c.want, 'utf8'), c.name, c.name);
      }
      const refused = await desktop.fsRequest('no-such-command', { operation: 'write_file', path: 'f.txt', workdir, content: 'x' });
      assert.deepEqual(refused, {
        type: 'kavrino_harness_fs_response', request_id: 'no-such-command', fs_request_id: refused.fs_request_id,
        operation: 'write_file', path: 'f.txt', error: 'no active harness request',
      });
      await assert.rejects(fs.access(path.join(workdir, 'f.txt')));

      desktop.respond(req.request_id, { exit_code: 0 });
      assert.equal(await call, 'Wall time: 0.0000 seconds\nProcess exited with code 0\nOutput:\n');
      // After its answer the command's id is refused too.
      const late = await desktop.fsRequest(req.request_id, { operation: 'read_file', path: 'src/a.txt', workdir });
      assert.equal(late.error, 'no active harness request');
    });

    test('a mkdir -p or a write 20,000 folders deep is refused and the server serves on', async () => {
      const workdir = await tempDir();
      const desktop = await attachDesktop(server);
      const client = await harnessClient(server, workdir);
      const call = runText(client, { cmd: 'true' });
      const req = await desktop.nextRequest();
      const deep = `${'d/'.repeat(20000)}leaf`;
      for (const fields of [{ operation: 'mkdir', recursive: true }, { operation: 'write_file', content: 'x' }]) {
        const reply = await desktop.fsRequest(req.request_id, { ...fields, path: deep, workdir });
        assert.match(reply.error ?? '', /^mkdir .*: file name too long \(over 4095 bytes\)$/, fields.operation);
        assert.ok(reply.error.length < 1000, reply.error.length);
      }
      assert.deepEqual(await fs.readdir(workdir), []);
      const made = await desktop.fsRequest(req.request_id, { operation: 'mkdir', recursive: true, path: 'a/b', workdir });
      assert.equal(made.error, undefined);
      desktop.respond(req.request_id, { exit_code: 0 });
      assert.equal(await call, 'Wall time: 0.0000 seconds\nProcess exited with code 0\nOutput:\n');
      assert.equal((await server.request({ path: '/health' })).status, 200);
    });

    test('a silent desktop times the command out', async () => {
      const desktop = await attachDesktop(server);
      const client = await harnessClient(server, await tempDir());
      const call = runText(client, { cmd: 'sleep 60', timeout_ms: 1000 });
      const req = await desktop.nextRequest();
      assert.equal(req.timeout_ms, 1000);
      assert.equal(await call, 'Wall time: 0.0000 seconds\nProcess exited with code 124\nTimed out: true\n' +
        'Error: context deadline exceeded\nOutput:\nStderr:\ncontext deadline exceeded\n');
      desktop.respond(req.request_id, { stdout: 'too late', exit_code: 0 });
    });

    test('a desktop that leaves during a file request leaves the server serving', async () => {
      const workdir = await tempDir();
      const desktop = await attachDesktop(server);
      const client = await harnessClient(server, workdir);
      const call = runText(client, { cmd: 'cat big.txt', timeout_ms: 1000 });
      const req = await desktop.nextRequest();
      const reply = desktop.fsRequest(req.request_id, { operation: 'write_file', path: 'big.txt', workdir, content: 'x'.repeat(1 << 20) });
      await desktop.close();
      reply.catch(() => {});
      assert.match(await call, /Process exited with code 124\nTimed out: true\n/);
      assert.equal((await server.request({ path: '/health' })).status, 200);
      const later = await attachDesktop(server);
      const again = runText(client, { cmd: 'true' });
      const next = await later.nextRequest();
      later.respond(next.request_id, { exit_code: 0 });
      assert.match(await again, /Process exited with code 0\n/);
    });

    test('a result cut inside an emoji arrives with a replacement character', async () => {
      const desktop = await attachDesktop(server);
      const client = await harnessClient(server, await tempDir());
      const call = runText(client, { cmd: 'echo' });
      const req = await desktop.nextRequest();
      // JSON.stringify writes the lone surrogate as the escape "\ud83c".
      desktop.respond(req.request_id, { stdout: 'ok \ud83c', exit_code: 0 });
      assert.equal(await call, 'Wall time: 0.0000 seconds\nProcess exited with code 0\nOutput:\nok \ufffd\n');
    });

    // 200 reads: more than the memory bound below could hold at once, and few enough that
    // the command they belong to (at most 120 s) outlasts them on a loaded machine, where 300
    // once took 132 s.
    test('200 large file reads from one connection run on few threads in bounded memory', async () => {
      const workdir = await tempDir();
      const size = 1 << 20;
      await fs.writeFile(path.join(workdir, 'big.txt'), 'r'.repeat(size));
      // A server of its own, whose sanitizer keeps little freed memory back, so that its peak
      // shows what the server itself holds.
      const asan = `${process.env.ASAN_OPTIONS ?? ''}:quarantine_size_mb=8`;
      const server = await startServer({ mode: 'required', env: { ASAN_OPTIONS: asan } });
      cleanups.push(() => server.close());
      const desktop = await attachDesktop(server);
      const client = await harnessClient(server, workdir);
      // The flood takes a while under the sanitizers: the call waits as long as it needs.
      const call = client.callTool({ name: 'exec_command', arguments: { cmd: 'cat big.txt', timeout_ms: 120000 } }, undefined,
        { timeout: 300000 });
      const req = await desktop.nextRequest();
      const status = async () => {
        const text = await fs.readFile(`/proc/${server.pid}/status`, 'utf8');
        return { threads: Number(/^Threads:\s+(\d+)/m.exec(text)[1]), peakKB: Number(/^VmHWM:\s+(\d+)/m.exec(text)[1]) };
      };
      const before = await status();
      let mostThreads = 0;
      const replies = await Promise.all(Array.from({ length: 200 }, async () => {
        const reply = await desktop.fsRequest(req.request_id, { operation: 'read_file', path: 'big.txt', workdir }, 240000);
        mostThreads = Math.max(mostThreads, (await status()).threads);
        return reply;
      }));
      assert.ok(replies.every((r) => r.error === undefined && r.content.length === size));
      const after = await status();
      assert.ok(mostThreads - before.threads <= 8, `threads went from ${before.threads} to ${mostThreads}`);
      // A handful of reads in flight at a time, never all 200 (200 MB of content alone).
      assert.ok(after.peakKB - before.peakKB < 150 * 1024, `peak memory grew by ${after.peakKB - before.peakKB} KB`);
      desktop.respond(req.request_id, { exit_code: 0 });
      assert.match((await call).content[0].text, /Process exited with code 0\n/);
    });

    test('the route needs the token and refuses browsers', async () => {
      const body = JSON.stringify({ command: 'ls' });
      const post = (headers) => server.request({ method: 'POST', path: '/harness/execute', headers, body });
      assert.equal((await post(['Content-Type', 'application/json'])).status, 401);
      const browser = await post(['X-Kavrino-Local-Token', server.token(), 'Origin', ORIGIN]);
      assert.deepEqual([browser.status, browser.body], [403, 'browser access forbidden\n']);
    });
  });

  describe('harness beside a desktop connection without the token', () => {
    let server;
    // Observe mode lets a token-less connection in; harness traffic still needs the token.
    before(async () => { server = await startServer({ mode: 'observe' }); });
    after(async () => { await server.close(); });

    async function attachWithoutToken() {
      const ws = new WebSocket(`ws://127.0.0.1:${server.port}/ws`, ['kavrino.v1'], { origin: ORIGIN });
      const frames = [];
      const all = [];
      ws.on('message', (data) => { const f = JSON.parse(data.toString()); frames.push(f); all.push(f); });
      const before = server.countLines('>>> WebSocket upgraded');
      await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
      while (server.countLines('>>> WebSocket upgraded') <= before) await new Promise((r) => setTimeout(r, 20));
      cleanups.push(() => new Promise((resolve) => {
        if (ws.readyState === WebSocket.CLOSED) return resolve();
        ws.once('close', resolve);
        ws.close();
      }));
      // The next "error" frame, the ones before it dropped.
      const nextError = async () => {
        for (;;) {
          const i = frames.findIndex((f) => f.type === 'error');
          if (i >= 0) return frames.splice(0, i + 1)[i].error;
          await new Promise((r) => setTimeout(r, 20));
        }
      };
      return { ws, all, nextError };
    }

    test('commands go only to the connection that presented the token; the other cannot take part', async () => {
      const workdir = await tempDir();
      const desktop = await attachDesktop(server);
      const stranger = await attachWithoutToken();  // the newest connection, and the active one
      const client = await harnessClient(server, workdir);
      const call = runText(client, { cmd: 'true' });
      const req = await desktop.nextRequest();

      // The token-less connection can neither forge the result nor use the file channel.
      const refusal = 'Harness messages need a desktop connection that presented the local token.';
      stranger.ws.send(JSON.stringify({ type: 'kavrino_harness_response', request_id: req.request_id, stdout: 'forged', exit_code: 0 }));
      assert.equal(await stranger.nextError(), refusal);
      stranger.ws.send(JSON.stringify({
        type: 'kavrino_harness_fs_request', request_id: req.request_id, fs_request_id: 'x', operation: 'write_file',
        path: 'planted.txt', workdir, content: 'x',
      }));
      assert.equal(await stranger.nextError(), refusal);
      await assert.rejects(fs.access(path.join(workdir, 'planted.txt')));

      desktop.respond(req.request_id, { stdout: 'real', exit_code: 0 });
      assert.equal(await call, 'Wall time: 0.0000 seconds\nProcess exited with code 0\nOutput:\nreal\n');
      assert.ok(!stranger.all.some((f) => f.type === 'kavrino_harness_request'));
      await desktop.close();

      // With only the token-less connection left, the command is refused, not sent to it.
      assert.equal(await runText(client, { cmd: 'ls' }),
        'Wall time: 0.0000 seconds\nProcess exited with code 1\nError: no desktop connection presented the local token\n' +
        'Output:\nStderr:\nno desktop connection presented the local token\n');
      assert.ok(!stranger.all.some((f) => f.type === 'kavrino_harness_request'));
    });
  });

  describe('harness without a desktop application', () => {
    let server;
    // Even with local authentication switched off, running commands needs the token.
    before(async () => { server = await startServer({ mode: 'disabled' }); });
    after(async () => { await server.close(); });

    test('the command fails with exit code 1', async () => {
      const client = await harnessClient(server, await tempDir());
      assert.equal(await runText(client, { cmd: 'ls' }),
        'Wall time: 0.0000 seconds\nProcess exited with code 1\nError: no active WebSocket connection\n' +
        'Output:\nStderr:\nno active WebSocket connection\n');
    });

    test('the token is required in every mode', async () => {
      const res = await server.request({ method: 'POST', path: '/harness/execute', body: '{"command":"ls"}' });
      assert.deepEqual([res.status, res.body], [401, 'local authentication required\n']);
    });

    test('a base URL off this computer is refused', async () => {
      const client = await harnessClient(server, await tempDir(), { KAVRINO_HARNESS_BASE_URL: 'http://example.invalid:8765/' });
      const text = await runText(client, { cmd: 'ls' });
      assert.match(text, /^Wall time: 0\.0000 seconds\nProcess exited with code 1\nError: refusing to send the harness command to "http:\/\/example\.invalid:8765": KAVRINO_HARNESS_BASE_URL must name this computer/);
    });
  });
});
