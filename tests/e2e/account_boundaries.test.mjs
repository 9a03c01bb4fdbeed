// Another local account and token-less clients against the built binary: who may keep the
// server's port or the Studio hub's, what the modes without the token still refuse to
// other accounts, and what outside requests can make the server keep or log.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs/promises';
import { realpathSync } from 'node:fs';
import http from 'node:http';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { DEBUG_LOG, freePort, makeTempDir, runToExit, startServer, until } from './lib/server.mjs';
import { attached, closed, connect } from './lib/desktop.mjs';
import { OTHER_UID, otherUserUnavailable, runNodeAsOtherUser, spawnNodeAsOtherUser } from './lib/other_user.mjs';
import { connectProxy, connectStudio } from './lib/fake_studio.mjs';

const MiB = 1024 * 1024;
const REUSE = 'reusing existing background server';
const otherUserSkip = otherUserUnavailable();
if (otherUserSkip) console.log(`# rows from another account skipped: ${otherUserSkip}`);

// The server's own hash of a user data folder: resolved, lower-cased, SHA-256, 8 bytes.
const userDataHash = (dir) => createHash('sha256').update(realpathSync(dir).toLowerCase()).digest('hex').slice(0, 16);

const healthBody = (hash) => JSON.stringify({
  status: 'healthy', ready: true, identity: { app: 'kavrino-ruroz', role: 'desktop', pid: 1, userdata_hash: hash },
});

const IMITATION = `
import http from 'node:http';
const server = http.createServer((req, res) => { res.writeHead(200, { 'Content-Type': 'application/json' }); res.end(process.argv.at(-1)); });
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
`;

// The imitation listener in a process of its own, started by start(script, args), answered
// once before it is used; resolves { child, port }. The server's probe allows 350 ms: a
// listener inside this test process shares its event loop with the file's other tests,
// and on a loaded machine it has answered later than that.
async function imitation(start, body) {
  const child = start(IMITATION, [body]);
  const port = await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`imitation exited ${code}`)));
    child.stdout.once('data', (d) => resolve(Number(d.toString().trim())));
  });
  // One answer first: a node process that has just started listening on a loaded machine
  // took longer than the probe for its first answer.
  await new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: '/health', agent: false }, (res) => { res.resume(); res.on('end', resolve); }).on('error', reject);
  });
  return { child, port };
}
const imitationHere = (body) => imitation((script, args) => spawn(process.execPath, ['--input-type=module', '-e', script, ...args], { stdio: ['ignore', 'pipe', 'pipe'] }), body);
const imitationOfOtherUser = (body) => imitation(spawnNodeAsOtherUser, body);

describe('a listener already on the port', { concurrency: true }, () => {
  test('this account, this app and this user data folder: reused, exit 0', async () => {
    const userData = await makeTempDir();
    const { child, port } = await imitationHere(healthBody(userDataHash(userData)));
    try {
      const run = await runToExit({ env: { PORT: String(port), KAVRINO_USERDATA: userData } });
      assert.equal(run.code, 0, run.stderr);
      assert.ok(run.stderr.includes(REUSE), run.stderr);
    } finally {
      child.kill('SIGKILL');
      await fs.rm(userData, { recursive: true, force: true });
    }
  });

  test('this account, another user data folder: start fails with status 1 naming the holder', async () => {
    const userData = await makeTempDir();
    const { child, port } = await imitationHere(healthBody('0123456789abcdef'));
    try {
      const run = await runToExit({ env: { PORT: String(port), KAVRINO_USERDATA: userData } });
      assert.equal(run.code, 1, run.stderr);
      assert.ok(!run.stderr.includes(REUSE), run.stderr);
      assert.ok(run.stderr.includes(`port ${port} is held by uid ${process.getuid()}, pid ${child.pid}, which is not`), run.stderr);
    } finally {
      child.kill('SIGKILL');
      await fs.rm(userData, { recursive: true, force: true });
    }
  });

  test('another account answering healthy with the right identity: status 1 naming its uid and pid', { skip: otherUserSkip ?? false }, async () => {
    const userData = await makeTempDir();
    const { child, port } = await imitationOfOtherUser(healthBody(userDataHash(userData)));
    try {
      const run = await runToExit({ env: { PORT: String(port), KAVRINO_USERDATA: userData } });
      assert.equal(run.code, 1, run.stderr);
      assert.ok(!run.stderr.includes(REUSE), run.stderr);
      assert.ok(run.stderr.includes(`port ${port} is held by another account (uid ${OTHER_UID}, pid ${child.pid})`), run.stderr);
    } finally {
      child.kill('SIGKILL');
      await fs.rm(userData, { recursive: true, force: true });
    }
  });

  test('another account on the Studio hub port: not waited for, status 1 naming it', { skip: otherUserSkip ?? false }, async () => {
    const { child, port } = await imitationOfOtherUser(healthBody(''));
    try {
      const run = await runToExit({ env: { KAVRINO_STUDIO_MCP_ADDR: `127.0.0.1:${port}` } });
      assert.equal(run.code, 1, run.stderr);
      assert.ok(run.stderr.includes(`Studio MCP proxy port ${port} is held by another account (uid ${OTHER_UID}, pid ${child.pid})`), run.stderr);
      assert.ok(!run.stderr.includes('Server starting'), run.stderr);
    } finally {
      child.kill('SIGKILL');
    }
  });
});

// Runs requests from the other account without the token; resolves their statuses.
const REQUESTER = `
import http from 'node:http';
const [port, list] = [Number(process.argv[2]), JSON.parse(process.argv[3])];
const out = [];
for (const r of list) {
  out.push(await new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port, method: r.method, path: r.path, headers: r.headers ?? {} });
    req.on('response', (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
    req.on('upgrade', (res, sock) => { sock.destroy(); resolve(res.statusCode); });
    req.on('error', (e) => resolve(e.code));
    req.end(r.body);
  }));
}
console.log(JSON.stringify(out));
`;

const WS_HEADERS = {
  Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
  'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', 'Sec-WebSocket-Protocol': 'kavrino.v1',
};

// Routes that need the token in every mode, whoever asks.
const TOKEN_ALWAYS = [
  ['POST', '/add-diff-history'], ['POST', '/rollback'], ['POST', '/edge-events/subscribe'],
  ['GET', '/setup/codex-account/status'], ['GET', '/setup/codex-login/status'],
];

// The hub has no token for Studio to show, and in these modes none is asked of a "/proxy"
// client: the socket's account is the boundary, as on the main port.
describe('the Studio hub without the token', { concurrency: true }, () => {
  for (const mode of ['observe', 'disabled']) {
    test(`${mode}: another account gets neither Studio's seat nor its tools; this account gets both`, { skip: otherUserSkip ?? false }, async () => {
      const server = await startServer({ mode });
      try {
        const hubAddr = server.studioAddr;
        const hubPort = hubAddr.split(':').pop();
        await server.waitForLog(`[STUDIO MCP] listening on ws://${hubAddr}`);
        const rows = [
          { method: 'GET', path: '/proxy', headers: WS_HEADERS, want: 403 },
          { method: 'GET', path: '/proxy', headers: WS_HEADERS, want: 403 },
          { method: 'GET', path: '/studio', headers: WS_HEADERS, want: 403 },
          { method: 'GET', path: '/studio', headers: WS_HEADERS, want: 403 },
          { method: 'GET', path: '/health', want: 200 },
        ];
        const run = await runNodeAsOtherUser(REQUESTER, [hubPort, JSON.stringify(rows)]);
        assert.equal(run.status, 0, run.stderr);
        assert.deepEqual(JSON.parse(run.stdout), rows.map((r) => r.want), run.stdout);
        await server.sync();
        for (const route of ['/proxy', '/studio']) {
          assert.equal(server.countLines(`[STUDIO MCP] refused ${route} connection from `), 1, server.stderr);
        }

        const client = await connectProxy(hubAddr);
        const listed = await client.call({ jsonrpc: '2.0', id: 1, method: 'tools/list' });
        assert.ok(listed.result.tools.some((t) => t.name === 'list_roblox_studios'), JSON.stringify(listed));
        await client.close();
        const studio = await connectStudio(hubAddr);
        await until(async () => JSON.parse((await server.request({ path: '/health' })).body).studio.ready_count === 1, 'this account\'s Studio to be ready');
        await studio.close();
      } finally {
        await server.close();
      }
    });
  }
});

describe('observe mode', () => {
  let server;
  let userData;
  let tmp;
  const tok = () => ['X-Kavrino-Local-Token', server.token()];
  const baselines = () => path.join(tmp, 'kavrino-src-baselines');

  before(async () => {
    // A user data folder left open to every account, with a log readable by all.
    userData = await makeTempDir();
    await fs.chmod(userData, 0o755);
    await fs.writeFile(path.join(userData, DEBUG_LOG), 'older lines\n', { mode: 0o644 });
    await fs.chmod(path.join(userData, DEBUG_LOG), 0o644);
    // Baseline writes that a kill cut short five minutes ago, and one in progress now.
    tmp = await makeTempDir();
    await fs.mkdir(path.join(baselines(), 'adopted', 'abc'), { recursive: true, mode: 0o700 });
    const old = new Date(Date.now() - 5 * 60 * 1000);
    for (const f of ['.kavrino-tmp-0123456789ab', 'adopted/abc/.kavrino-tmp-aaaaaaaaaaaa']) {
      await fs.writeFile(path.join(baselines(), f), 'partial');
      await fs.utimes(path.join(baselines(), f), old, old);
    }
    await fs.writeFile(path.join(baselines(), '.kavrino-tmp-fresh00000000'), 'partial');
    await fs.mkdir(path.join(tmp, 'kavrino-src', 'place', 'Workspace'), { recursive: true, mode: 0o700 });
    const mirrored = path.join(tmp, 'kavrino-src', 'place', 'Workspace', '.kavrino-tmp-cccccccccccc');
    await fs.writeFile(mirrored, 'partial');
    await fs.utimes(mirrored, old, old);
    server = await startServer({ mode: 'observe', userData, env: { KAVRINO_SERVICE_URL: 'http://127.0.0.1:9', TMPDIR: tmp } });
  });
  after(async () => {
    await server?.close();
    await fs.rm(userData, { recursive: true, force: true });
    await fs.rm(tmp, { recursive: true, force: true });
  });

  test('the user data folder is made 0700 and the log 0600', async () => {
    assert.equal((await fs.stat(userData)).mode & 0o777, 0o700);
    assert.equal((await fs.stat(path.join(userData, DEBUG_LOG))).mode & 0o777, 0o600);
  });

  test('interrupted baseline and mirror writes are swept at start, a fresh one kept', async () => {
    assert.deepEqual((await fs.readdir(baselines())).sort(), ['.kavrino-tmp-fresh00000000', 'adopted']);
    assert.deepEqual(await fs.readdir(path.join(baselines(), 'adopted', 'abc')), []);
    assert.deepEqual(await fs.readdir(path.join(tmp, 'kavrino-src', 'place', 'Workspace')), []);
  });

  test('another account without the token is refused what this account gets', { skip: otherUserSkip ?? false }, async () => {
    const rows = [
      { method: 'GET', path: '/debug/diffs', want: 403 },
      { method: 'GET', path: '/debug/diffs', want: 403 },
      { method: 'POST', path: '/open-script', body: '{}', want: 403 },
      { method: 'POST', path: '/studio/restart', body: '{}', want: 403 },
      { method: 'GET', path: '/ws', headers: WS_HEADERS, want: 403 },
      { method: 'POST', path: '/rollback', body: '{}', want: 401 },
      { method: 'GET', path: '/health', want: 200 },
    ];
    const run = await runNodeAsOtherUser(REQUESTER, [String(server.port), JSON.stringify(rows)]);
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(JSON.parse(run.stdout), rows.map((r) => r.want), run.stdout);
    await server.sync();
    assert.equal(server.countLines('reason=other_user method=GET path=/debug/diffs '), 1, server.stderr);

    // This account still gets in without the token.
    assert.equal((await server.request({ path: '/debug/diffs' })).status, 200);
    const ws = connect(server, { protocols: ['kavrino.v1'] });
    await attached(server, ws);
    ws.close();
    await closed(ws);
  });

  test('routes that change scripts or tell account details need the token from anyone', async () => {
    for (const [method, p] of TOKEN_ALWAYS) {
      const res = await server.request({ method, path: p, body: method === 'POST' ? '{}' : undefined });
      assert.equal(res.status, 401, `${method} ${p}`);
    }
    const res = await server.request({ method: 'GET', path: '/setup/codex-login/status', headers: tok() });
    assert.notEqual(res.status, 401);
  });

  test('the diff history stays within its byte cap, newest kept', async () => {
    const half = 12 * MiB;
    for (let i = 0; i < 6; i++) {
      const res = await server.request({
        method: 'POST', path: '/add-diff-history', headers: tok(),
        body: JSON.stringify({ sessionId: 'chat-big', messageId: `m${i}`, chatMessageIndex: i, scriptPath: 'game.Workspace.S', fileName: 'S', originalContent: 'o'.repeat(half), editedContent: 'e'.repeat(half) }),
      });
      assert.equal(res.status, 200, res.body);
    }
    const { diffs } = JSON.parse((await server.request({ path: '/debug/diffs', headers: tok() })).body);
    const bytes = diffs.reduce((n, d) => n + d.originalLen + d.editedLen, 0);
    assert.ok(bytes <= 64 * MiB, `${bytes} bytes kept`);
    assert.deepEqual(diffs.map((d) => d.messageId), ['m4', 'm5']);
  });

  test('a key sent under another spelling is redacted in the log', async () => {
    const key = 'kavrino_' + 'q'.repeat(24);
    const ws = connect(server);
    await attached(server, ws);
    ws.send(JSON.stringify({ type: 'set_api_key', Api_Key: key, note: key }));
    await server.waitForLog('[WS] Received message: {"Api_Key":"kavrino_qqqq...qqqq","note":"kavrino_qqqq...qqqq","type":"set_api_key"}');
    ws.close();
    await closed(ws);
    await server.sync();
    assert.ok(!server.stderr.includes(key));
  });

  test('2,100 requests to /ws that never upgrade leave the log bounded', async () => {
    const kinds = [
      { method: 'OPTIONS', path: '/ws' },
      { method: 'GET', path: '/ws' },
      { method: 'GET', path: '/ws', headers: { ...WS_HEADERS, 'Sec-WebSocket-Version': '8' } },
    ];
    const log = path.join(userData, DEBUG_LOG);
    await server.sync();
    const before = (await fs.stat(log)).size;
    const count = () => ['>>> handleWebSocket called from', 'WebSocket upgrade failed: '].map((l) => server.countLines(l));
    const [calledBefore, failedBefore] = count();
    const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });
    try {
      for (let batch = 0; batch < 21; batch++) {
        const answers = await Promise.all(Array.from({ length: 100 }, (_, i) => server.request({ ...kinds[i % 3], agent })));
        assert.ok(answers.every((a) => a.status >= 400), answers.map((a) => a.status).join(' '));
      }
    } finally {
      agent.destroy();
    }
    await server.sync();
    const [called, failed] = count();
    assert.ok(called - calledBefore <= 1, `${called - calledBefore} "called" lines`);
    assert.ok(failed - failedBefore <= 2, `${failed - failedBefore} "upgrade failed" lines`);
    const grown = (await fs.stat(log)).size - before;
    assert.ok(grown < 64 * 1024, `log grew by ${grown} bytes`);
  });

  test('3,000 login callbacks leave the log bounded; lines are escaped', async () => {
    const code = 'a'.repeat(64);
    const callback = (state) => `/setup/kavrino-login/callback?state=${encodeURIComponent(state)}&exchange_code=${code}&site_url=${encodeURIComponent('http://evil.example/')}`;
    const before = (await fs.stat(path.join(userData, DEBUG_LOG))).size;
    const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });
    try {
      for (let batch = 0; batch < 30; batch++) {
        const answers = await Promise.all(Array.from({ length: 100 }, (_, i) => server.request({ path: callback(`page-${batch}-${i}`), agent })));
        assert.ok(answers.every((a) => a.status === 502));
      }
    } finally {
      agent.destroy();
    }
    // A state the desktop polled is a login of its own: its line shows, escaped.
    assert.equal((await server.request({ path: `/setup/kavrino-login/status?state=${encodeURIComponent('kn\nown')}`, headers: tok() })).status, 200);
    assert.equal((await server.request({ path: callback('kn\nown') })).status, 502);
    await server.sync();
    const lines = server.stderr.split('\n').filter((l) => l.includes('[SETUP] Kavrino login'));
    assert.ok(lines.length <= 3, lines.join('\n'));
    assert.ok(lines.some((l) => l.endsWith('[SETUP] Kavrino login "kn\\nown" failed: "untrusted Kavrino login origin"')), lines.join('\n'));
    const grown = (await fs.stat(path.join(userData, DEBUG_LOG))).size - before;
    assert.ok(grown < 256 * 1024, `log grew by ${grown} bytes`);
  });
});
