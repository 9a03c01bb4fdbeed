// The user's own MCP servers against the built binary: the "set_mcp_servers" store, the
// "/setup/mcp/test" probe with real stdio servers (the MCP SDK's server-everything, shell
// lines), and the start-up clean-up of files a killed server left behind. The `ws`
// package is the desktop application; every server has its own HOME, config and TMPDIR.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer, makeTempDir, processesNaming, DEBUG_LOG } from './lib/server.mjs';
import { connect, attached, ORIGIN } from './lib/desktop.mjs';

const EVERYTHING = path.join(path.dirname(fileURLToPath(import.meta.url)),
  'node_modules/@modelcontextprotocol/server-everything/dist/index.js');
const ENV_SECRET = 'tok-secret-1234';
const HEADER_SECRET = 'hdr-secret-5678';

async function privateDirs() {
  const top = await makeTempDir();
  const dirs = { top, home: path.join(top, 'home'), config: path.join(top, 'config'), tmp: path.join(top, 'tmp'), codex: path.join(top, 'codex') };
  for (const d of [dirs.home, dirs.config, dirs.tmp, dirs.codex]) await fs.mkdir(d, { mode: 0o700 });
  return dirs;
}

const serverEnv = (dirs, extra = {}) => ({ HOME: dirs.home, XDG_CONFIG_HOME: dirs.config, CODEX_HOME: dirs.codex, TMPDIR: dirs.tmp, ...extra });
const settingsFile = (dirs) => path.join(dirs.config, 'kavrino', 'desktop-settings.json');

// Waits until the connection's earlier messages were handled: an invalid frame is
// answered in order.
async function barrier(ws) {
  ws.send('not json');
  assert.deepEqual(await ws.next(), { type: 'error', error: 'Invalid request format' });
}

function probe(server, body, { token = server.token(), origin, method = 'POST' } = {}) {
  const headers = { 'Content-Type': 'application/json' };
  if (token) headers['X-Kavrino-Local-Token'] = token;
  if (origin) headers.Origin = origin;
  return server.request({ method, path: '/setup/mcp/test', headers, body: typeof body === 'string' ? body : JSON.stringify(body) });
}

// An MCP server over HTTP scripted per path; every request is recorded.
async function scriptedHTTPServer() {
  const seen = [];
  const answer = (rpc, result) => JSON.stringify({ jsonrpc: '2.0', id: rpc.id, result });
  const server = http.createServer(async (req, res) => {
    let body = '';
    for await (const chunk of req) body += chunk;
    const rpc = body ? JSON.parse(body) : {};
    seen.push({ path: req.url, headers: req.headers, rpc });
    const notification = rpc.id === undefined;
    switch (req.url) {
      case '/signin':
        res.writeHead(401, { 'WWW-Authenticate': 'Bearer resource_metadata="https://auth.example/.well-known"' }).end();
        return;
      case '/key':
        res.writeHead(403).end('forbidden');
        return;
      case '/err500':
        res.writeHead(500).end(`  ${'e'.repeat(298)}${'x'.repeat(700)}`);
        return;
      case '/redirect':
        res.writeHead(302, { Location: 'http://127.0.0.1:9/elsewhere' }).end();
        return;
      case '/notjson':
        res.writeHead(200, { 'Content-Type': 'text/plain' }).end('hello');
        return;
      case '/split': {
        if (req.headers['x-api-key'] !== 'probe-key') { res.writeHead(403).end(); return; }
        if (notification) { res.writeHead(202, { 'Mcp-Session-Id': 'sess-1' }).end(); return; }
        const result = rpc.method === 'initialize' ? { serverInfo: { name: 'scripted', version: '2.0' } } : { tools: [{ name: 'b' }, { name: 'a' }] };
        const text = answer(rpc, result);
        res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Mcp-Session-Id': 'sess-1' });
        // An unrelated event first, the answer split over two data lines, and the stream
        // left open: the answer must be taken without waiting for its end.
        res.write('event: message\ndata: {"jsonrpc":"2.0","method":"notifications/message","params":{}}\n\n');
        res.write(`data: ${text.slice(0, 20)}\ndata: ${text.slice(20)}\n\n`);
        return;
      }
      default:
        res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    seen,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

describe('user MCP servers', () => {
  let dirs, server;
  before(async () => {
    dirs = await privateDirs();
    server = await startServer({ env: serverEnv(dirs) });
  });
  after(async () => {
    await server?.close();
    if (dirs) await fs.rm(dirs.top, { recursive: true, force: true });
  });

  test('set_mcp_servers stores the normalised list privately and logs no value', async () => {
    await fs.mkdir(path.dirname(settingsFile(dirs)), { recursive: true });
    await fs.writeFile(settingsFile(dirs), JSON.stringify({ render_style: { style: 'toon' }, extra: 1 }), { mode: 0o644 });
    const servers = [
      { name: 'My Server!!', enabled: true, command: 'node', env: { API_TOKEN: `API_TOKEN=${ENV_SECRET}` } },
      { name: 'web', enabled: true, type: 'SSE', url: 'https://mcp.example/x', headers: { Authorization: `Bearer ${HEADER_SECRET}` } },
      { name: 'off', enabled: false, command: 'tool', args: ['--flag'] },
      { name: 'bad', enabled: true, type: 'websocket', url: 'https://x.example' },
      { name: 'Kavrino', enabled: true, command: 'kavrino' },
      ...Array.from({ length: 25 }, (_, i) => ({ name: `s${i}`, enabled: true, command: 'x' })),
    ];
    const ws = await attached(server, connect(server));
    ws.send(JSON.stringify({ type: 'set_mcp_servers', mcp_servers: servers }));
    await barrier(ws);
    assert.equal(ws.all.filter((m) => m.type !== 'error').length, 0, 'set_mcp_servers answers nothing');

    const text = await fs.readFile(settingsFile(dirs), 'utf8');
    assert.ok(!text.endsWith('\n'));
    const stored = JSON.parse(text);
    assert.deepEqual(Object.keys(stored), ['render_style', 'mcp_servers']);
    assert.deepEqual(stored.mcp_servers.slice(0, 3), [
      { name: 'my_server', enabled: true, type: 'stdio', command: 'node', env: { API_TOKEN: ENV_SECRET } },
      { name: 'web', enabled: true, type: 'http', url: 'https://mcp.example/x', headers: { Authorization: `Bearer ${HEADER_SECRET}` } },
      { name: 'off', enabled: false, type: 'stdio', command: 'tool', args: ['--flag'] },
    ]);
    assert.equal(stored.mcp_servers.length, 20);
    assert.equal(stored.mcp_servers.at(-1).name, 's16');
    assert.equal((await fs.stat(settingsFile(dirs))).mode & 0o777, 0o600);

    assert.ok(server.stderr.includes('[WS] Received message: {"type":"set_mcp_servers","mcp_servers":<30 redacted>}'));
    const debugLog = await fs.readFile(path.join(server.userData, DEBUG_LOG), 'utf8');
    for (const secret of [ENV_SECRET, HEADER_SECRET]) {
      assert.ok(!server.stderr.includes(secret) && !debugLog.includes(secret), `${secret} was logged`);
    }
    ws.close();
  });

  test('an observing connection may not set the servers; the probe needs the token and has a time limit', async () => {
    const own = await privateDirs();
    const observe = await startServer({ mode: 'observe', env: serverEnv(own, { KAVRINO_MCP_PROBE_TIMEOUT_FOR_TESTING: '1500' }) });
    try {
      const ws = connect(observe, { protocols: ['kavrino.v1'] });
      await attached(observe, ws);
      ws.send(JSON.stringify({ type: 'set_mcp_servers', mcp_servers: [{ name: 'x', enabled: true, command: 'x' }] }));
      const err = await ws.next();
      assert.equal(err.type, 'error');
      await assert.rejects(fs.access(settingsFile(own)));
      // The probe needs the token in this mode too.
      const res = await probe(observe, { server: { name: 'x', command: 'true' } }, { token: null });
      assert.equal(res.status, 401);
      const silent = await probe(observe, { server: { name: 'silent', command: 'sh', args: ['-c', 'while read -r l; do :; done', `silent-${path.basename(own.top)}`] } });
      assert.deepEqual(JSON.parse(silent.body), { ok: false, tools: [], error: "No answer within 1.5s. The server didn't start: context deadline exceeded" });
      assert.deepEqual(await processesNaming(`silent-${path.basename(own.top)}`, 5000), []);
      ws.close();
    } finally {
      await observe.close();
      await fs.rm(own.top, { recursive: true, force: true });
    }
  });

  test('the probe answers for real servers and refuses bad requests', async () => {
    const marker = `probe-${path.basename(dirs.top)}`;
    const shell = (script) => ({ name: 'shell', command: 'sh', args: ['-c', script, marker] });
    const cases = [
      { what: 'server-everything', body: { server: { name: 'Everything', command: process.execPath, args: [EVERYTHING, 'stdio'] } }, status: 200,
        check: (r) => {
          assert.equal(r.ok, true, r.error);
          assert.ok(r.server_name);
          assert.ok(r.tools.includes('echo'));
          assert.deepEqual(r.tools, [...r.tools].sort());
        } },
      { what: 'exits with error output', body: { server: shell('echo "fatal: no key configured" >&2; exit 1') }, status: 200,
        want: { ok: false, tools: [], error: "The server didn't start: it exited\nfatal: no key configured" } },
      { what: 'ftp URL', body: { server: { name: 'x', type: 'http', url: 'ftp://x.example' } }, status: 200,
        want: { ok: false, tools: [], error: 'Add a name and a command or an http(s) URL.' } },
      { what: 'not JSON', body: '{"server":', status: 400, want: { ok: false, tools: [], error: 'invalid request' } },
      { what: 'over 1 MiB', body: JSON.stringify({ server: { name: 'x', command: 'true', args: ['a'.repeat(1 << 20)] } }), status: 400,
        want: { ok: false, tools: [], error: 'invalid request' } },
    ];
    const remote = await scriptedHTTPServer();
    const httpServer = (p, headers) => ({ server: { name: 'remote', type: 'http', url: `${remote.url}${p}`, headers } });
    const didntStart = "The server didn't start: ";
    cases.push(
      { what: 'event stream', body: httpServer('/split', { 'X-Api-Key': 'probe-key' }), status: 200,
        want: { ok: true, server_name: 'scripted', server_version: '2.0', tools: ['a', 'b'] } },
      { what: 'sign-in only', body: httpServer('/signin'), status: 200,
        want: { ok: false, tools: [], error: `${didntStart}HTTP 401: This server only accepts sign-in (OAuth), which Kavrino doesn't support yet, so an API key header won't work here. Try a local version of this server instead (see the presets)` } },
      { what: 'needs a key', body: httpServer('/key'), status: 200,
        want: { ok: false, tools: [], error: `${didntStart}HTTP 403: the server needs a key. Add it as a header (for example Authorization: Bearer <key>); sign-in pages (OAuth) aren't supported` } },
      { what: 'HTTP 500', body: httpServer('/err500'), status: 200,
        want: { ok: false, tools: [], error: `${didntStart}HTTP 500 ${'e'.repeat(298)}` } },
      { what: 'redirect', body: httpServer('/redirect'), status: 200,
        want: { ok: false, tools: [], error: `${didntStart}not an MCP answer: a redirect (HTTP 302) is not followed` } },
      { what: 'header with a line break', body: httpServer('/split', { 'X-Api-Key': 'a\r\nX-Injected: 1' }), status: 200,
        want: { ok: false, tools: [], error: `${didntStart}the header "X-Api-Key" holds a line break or NUL and was not sent` } },
      { what: 'plain text reply', body: httpServer('/notjson'), status: 200,
        check: (r) => assert.match(r.error, /^The server didn't start: not an MCP answer: /) },
    );
    for (const c of cases) {
      const res = await probe(server, c.body);
      assert.equal(res.status, c.status, c.what);
      const r = JSON.parse(res.body);
      if (c.check) c.check(r); else assert.deepEqual(r, c.want, c.what);
    }
    const get = await probe(server, '', { method: 'GET' });
    assert.equal(get.status, 405);
    assert.equal(get.body, 'Method not allowed\n');
    const foreign = await probe(server, { server: shell('exit 0') }, { origin: 'https://evil.example' });
    assert.equal(foreign.status, 403);
    assert.deepEqual(await processesNaming(marker, 5000), [], 'a probe child was left running');
    assert.deepEqual(await processesNaming(EVERYTHING, 5000), []);
    assert.ok(!server.stderr.includes('fatal: no key configured'), 'server error output was logged');
    const split = remote.seen.filter((r) => r.path === '/split');
    assert.deepEqual(split.map((r) => r.rpc.method), ['initialize', 'notifications/initialized', 'tools/list']);
    assert.equal(split[0].headers['mcp-protocol-version'], '2025-06-18');
    assert.equal(split[0].headers['mcp-session-id'], undefined);
    assert.equal(split[2].headers['mcp-session-id'], 'sess-1');
    assert.ok(!remote.seen.some((r) => r.headers['x-injected']));
    assert.ok(!server.stderr.includes('probe-key'));
    await remote.close();
  });
});

test('start-up removes what a killed server left and tightens the settings file', async () => {
  const dirs = await privateDirs();
  const dead = spawnSync('sh', ['-c', 'echo $$']).stdout.toString().trim();
  const stale = path.join(dirs.tmp, `kavrino-mcp-config-p${dead}-chat-abc.json`);
  await fs.writeFile(stale, '{}', { mode: 0o600 });
  await fs.writeFile(`${stale}.env.sh`, '#', { mode: 0o600 });
  const young = path.join(dirs.tmp, 'kavrino-mcp-config-legacy.json');  // no owner, fresh: kept for now
  await fs.writeFile(young, '{}');
  await fs.mkdir(path.dirname(settingsFile(dirs)), { recursive: true });
  await fs.writeFile(settingsFile(dirs), JSON.stringify({ mcp_servers: [{ name: 's', enabled: true, command: 'x', env: { K: 'stored-secret-value' } }] }), { mode: 0o644 });
  await fs.chmod(settingsFile(dirs), 0o644);
  await fs.mkdir(path.join(dirs.codex, 'shell_snapshots'));
  const snapshot = path.join(dirs.codex, 'shell_snapshots', 'a.sh');
  await fs.writeFile(snapshot, 'export K=stored-secret-value\n');
  const clean = path.join(dirs.codex, 'shell_snapshots', 'b.sh');
  await fs.writeFile(clean, 'export PATH=/bin\n');
  const server = await startServer({ env: serverEnv(dirs) });
  try {
    await server.waitForLog('[MCP] Removed 2 stale MCP config file(s) from the temp dir');
    await server.waitForLog('[MCP] Removed 1 Codex shell snapshot(s) holding MCP server secrets');
    await assert.rejects(fs.access(stale));
    await assert.rejects(fs.access(snapshot));
    await fs.access(young);
    await fs.access(clean);
    assert.equal((await fs.stat(settingsFile(dirs))).mode & 0o777, 0o600);
  } finally {
    await server.close();
    await fs.rm(dirs.top, { recursive: true, force: true });
  }
});
