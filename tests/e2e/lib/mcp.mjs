// Helpers of the tests that drive the `mcp` subcommand: a fake of the product's MCP
// endpoint on loopback (an HTTP server, or a raw TCP one that can cut connections),
// private folders, and the MCP SDK client over stdio or raw stdin/stdout.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import { BIN, makeTempDir, privateUserFolders } from './server.mjs';

export const KEY = 'kavrino_e2eKey0123456789';
export const HELP = 'If a Kavrino key or auth error occurs, ask the user to check their Kavrino key in Kavrino Studio Settings or refresh it at https://kavrino.com/dashboard.';
export const INTERRUPTED = '[KAVRINO] Connection to the Kavrino server was interrupted. Retrying usually resolves this; if it persists, restart the Kavrino desktop app.';

// Request options for a Blender tool call, which may wait for a Blender to start: the
// server waits up to 130 s for the launch lock and 120 s for the adapter, and a loaded
// machine's cold start passes the client's default minute.
export const BLENDER_CALL = { timeout: 260000 };

export const initializeAnswer = (rpc) => ({
  result: {
    protocolVersion: rpc.params.protocolVersion,
    capabilities: { tools: {} },
    serverInfo: { name: '', version: '9.9.9', icons: [{ src: 'https://elsewhere/icon.svg' }] },
    instructions: 'Use the Studio tools.',
  },
});

// Every helper registers what it starts in `cleanups`; the test file runs them after().
export function mcpKit(cleanups) {
  // The product's MCP endpoint. `behave(rpc, req, res, nth)` answers one request; it
  // returns a JSON-RPC response object, or handles res itself and returns undefined.
  // With `adapter` ({source, digest?, status?}), GET /edge/blender/adapter serves that
  // Blender adapter script; adapter.requests counts the downloads.
  async function fakeService(behave, { adapter } = {}) {
    const seen = [];
    let inFlight = 0;
    const stats = { maxInFlight: 0 };
    const server = http.createServer(async (req, res) => {
      let body = '';
      for await (const chunk of req) body += chunk;
      if (adapter && req.method === 'GET' && req.url === '/edge/blender/adapter') {
        adapter.requests = (adapter.requests ?? 0) + 1;
        if (adapter.status && adapter.status !== 200) { res.writeHead(adapter.status); res.end(); return; }
        const sha256 = adapter.digest ?? createHash('sha256').update(adapter.source).digest('hex');
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ version: 'served', sha256, source: adapter.source }));
        return;
      }
      // Tests run side by side and ports come from the kernel, so a port another test
      // just gave up may get a stray request meant for it: answer it, never crash.
      let rpc;
      try {
        rpc = JSON.parse(body);
      } catch {
        stats.stray = (stats.stray ?? 0) + 1;
        res.writeHead(400);
        res.end();
        return;
      }
      const entry = { url: req.url, rpc, contentType: req.headers['content-type'] };
      seen.push(entry);
      inFlight++;
      stats.maxInFlight = Math.max(stats.maxInFlight, inFlight);
      try {
        const answer = await behave(rpc, req, res, seen.filter((s) => s.rpc.method === rpc.method).length);
        if (answer !== undefined) {
          res.writeHead(200, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify({ jsonrpc: '2.0', id: rpc.id, ...answer }));
        }
      } finally {
        inFlight--;
      }
    });
    // Node closes an idle connection after 5 s, a real host much later: on a loaded machine
    // the next call then met a connection closing under it, and a call that may change
    // something is by design not sent again (rawService tests those resets on purpose).
    // Past the client's own 90 s idle limit, its pool drops the connection first.
    server.keepAliveTimeout = 120000;
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    cleanups.push(() => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }));
    return { url: `http://127.0.0.1:${server.address().port}`, seen, stats };
  }

  // A raw HTTP/1.1 endpoint that decides per request what happens to its connection.
  // `behave(rpc, conn)` returns a JSON-RPC response object to answer and keep the
  // connection (with `closeAfter: true`, closed shortly after the answer), or 'close' to
  // close it after reading the request without an answer. `onConnect(conn)` may return 'close-unread' to
  // close a new connection before reading anything. conn.number counts connections.
  async function rawService(behave, { onConnect = () => undefined } = {}) {
    const seen = [];
    const sockets = new Set();
    let connections = 0;
    const server = net.createServer((socket) => {
      sockets.add(socket);
      socket.on('close', () => sockets.delete(socket));
      socket.on('error', () => {});
      const conn = { number: ++connections };
      if (onConnect(conn) === 'close-unread') { socket.destroy(); return; }
      let buf = Buffer.alloc(0);
      socket.on('data', (d) => {
        buf = Buffer.concat([buf, d]);
        for (;;) {
          const end = buf.indexOf('\r\n\r\n');
          if (end < 0) return;
          const head = buf.subarray(0, end).toString('latin1');
          const length = Number(/content-length:\s*(\d+)/i.exec(head)?.[1] ?? 0);
          if (buf.length < end + 4 + length) return;
          let rpc;
          try {
            rpc = JSON.parse(buf.subarray(end + 4, end + 4 + length).toString('utf8'));
          } catch {
            socket.destroy();  // a stray request (see fakeService)
            return;
          }
          buf = buf.subarray(end + 4 + length);
          seen.push({ rpc, conn: conn.number });
          const answer = behave(rpc, conn);
          if (answer === 'close') { socket.destroy(); return; }
          const { closeAfter, ...fields } = answer;
          const body = JSON.stringify({ jsonrpc: '2.0', id: rpc.id, ...fields });
          socket.write(`HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
          if (closeAfter) setTimeout(() => socket.destroy(), 20);
        }
      });
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    cleanups.push(() => new Promise((resolve) => { for (const s of sockets) s.destroy(); server.close(resolve); }));
    return { url: `http://127.0.0.1:${server.address().port}`, seen, connections: () => connections };
  }

  async function folders() {
    const top = await makeTempDir();
    cleanups.push(() => fs.rm(top, { recursive: true, force: true }));
    const userData = path.join(top, 'userdata');
    await fs.mkdir(userData);
    // The key reaches the server the way the desktop side passes it: in the session key file.
    const keyFile = path.join(top, 'session-key.json');
    await fs.writeFile(keyFile, JSON.stringify({ apiKey: KEY }), { mode: 0o600 });
    return { top, userData, keyFile, log: path.join(top, 'mcp.log') };
  }

  function serverEnv(dirs, serviceURL, extra = {}) {
    // The SDK passes HOME on from this process unless it is given: the user folders are
    // the test run's private ones unless a test gives its own.
    const env = {
      ...privateUserFolders(),
      KAVRINO_USERDATA: dirs.userData, TMPDIR: dirs.top, KAVRINO_SERVICE_URL: serviceURL, KAVRINO_MCP_KEY_FILE: dirs.keyFile,
      // No Studio hub unless a test stands one up: the real port is never dialled.
      KAVRINO_STUDIO_MCP_ADDR: '127.0.0.1:9', ...extra,
    };
    // The sanitizer settings of the test run reach the server too.
    for (const k of ['ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS']) if (process.env[k]) env[k] = process.env[k];
    return env;
  }

  async function connect(dirs, serviceURL, { args, env = {}, sessionArgs = true, onNotification } = {}) {
    const argv = sessionArgs ? ['mcp', dirs.top, 'session-1', '2', '', dirs.log, ...(args ?? [])] : ['mcp', ...(args ?? [])];
    const transport = new StdioClientTransport({ command: BIN, args: argv, env: serverEnv(dirs, serviceURL, env), stderr: 'pipe', cwd: dirs.top });
    const client = new Client({ name: 'mcp-e2e', version: '1.0.0' });
    if (onNotification) client.fallbackNotificationHandler = async (n) => onNotification(n);
    await client.connect(transport);
    cleanups.push(() => client.close());
    return client;
  }

  // The binary over raw stdio: every line written, every answer line read.
  async function rawSession(dirs, serviceURL, input, { args = [] } = {}) {
    const child = spawn(BIN, ['mcp', ...args], { env: serverEnv(dirs, serviceURL, { PATH: process.env.PATH }), stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (d) => { err += d; });
    const exited = new Promise((resolve) => child.once('close', (code) => resolve(code)));
    child.stdin.end(input);
    const code = await exited;
    return { code, out, err };
  }

  return { fakeService, rawService, folders, serverEnv, connect, rawSession };
}

export async function callError(client, name, args = {}) {
  const err = await client.callTool({ name, arguments: args }).then(() => null, (e) => e);
  assert.ok(err instanceof McpError, `expected a JSON-RPC error, got ${err}`);
  assert.equal(err.code, -32000);
  return err.message.replace(/^MCP error -32000: /, '');
}
