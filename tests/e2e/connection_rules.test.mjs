// Connection rules of every listener the server runs (the main port, the Studio hub, a
// chat's turn proxy) against local processes without the token: one overlong header
// field, name or trailer ends only its own connection; connections that never present a
// priority request give way to the desktop's health check and to a streamed model answer;
// upgraded WebSockets have a cap of their own. One server per group keeps it cheap.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { freePort, rawConnect, rawExchange, request, startServer, until, within } from './lib/server.mjs';
import { codexMissing, startFakeService, startWithCodex } from './lib/codex.mjs';
import { otherUserUnavailable, runNodeAsOtherUser } from './lib/other_user.mjs';
import { fakeGateway } from './lib/fake_gateway.mjs';
import { startMockResponsesAPI } from './lib/mock_responses_api.mjs';

const KEY = 'kavrino_test_e2eConnRulesKey0123456789';
const BIG = 'a'.repeat(70000);



// The overlong requests, each a whole request that used to end the process. Its text is
// also the hostile process's.
function overlongRows(big, port, path) {
  const host = `Host: 127.0.0.1:${port}\r\n`;
  return [
    ['header value', `GET ${path} HTTP/1.1\r\n${host}Cookie: ${big}\r\n\r\n`],
    ['header name', `GET ${path} HTTP/1.1\r\n${host}${big}: 1\r\n\r\n`],
    ['trailer', `POST ${path} HTTP/1.1\r\n${host}Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: ${big}\r\n\r\n`],
  ];
}

// Sends the overlong rows against each [port, path] target, each on a connection of its
// own, from another account (from this process where no other account can be taken, with
// the reason printed). Resolves one { name, text, closed } per row, in order.
const HOSTILE_SCRIPT = `
import net from 'node:net';
const BIG = 'a'.repeat(70000);
${overlongRows.toString()}
const one = (port, data) => new Promise((resolve) => {
  const chunks = [];
  const sock = net.connect({ host: '127.0.0.1', port }, () => sock.write(data));
  sock.setTimeout(20000, () => { sock.destroy(); resolve({ text: Buffer.concat(chunks).toString('latin1'), closed: false }); });
  sock.on('data', (c) => chunks.push(c));
  sock.on('error', () => {});
  sock.on('close', () => resolve({ text: Buffer.concat(chunks).toString('latin1').slice(0, 200), closed: true }));
});
const out = [];
for (const [port, path] of JSON.parse(process.argv[2])) {
  for (const [name, data] of overlongRows(BIG, port, path)) out.push({ name, ...(await one(port, data)) });
}
console.log(JSON.stringify(out));
`;

async function sendOverlongAsHostile(targets) {
  const why = otherUserUnavailable();
  if (!why) {
    const run = await runNodeAsOtherUser(HOSTILE_SCRIPT, [JSON.stringify(targets)]);
    assert.equal(run.status, 0, run.stderr);
    return JSON.parse(run.stdout);
  }
  console.log(`overlong rows sent from this account: ${why}`);
  const out = [];
  for (const [port, path] of targets) {
    for (const [name, data] of overlongRows(BIG, port, path)) out.push({ name, ...(await rawExchange(port, data)) });
  }
  return out;
}

// ms only guards against a hang.
async function healthy(port, ms = 10000) {
  const res = await within(request(port, { path: '/health' }), ms, `/health on ${port}`);
  assert.equal(res.status, 200);
  return JSON.parse(res.body);
}

describe('overlong fields and idle floods while a Codex turn streams', { skip: codexMissing() }, () => {
  const cleanups = [];
  let api;
  let service;
  let h;
  let gateway;
  let release;
  before(async () => {
    api = await startMockResponsesAPI();
    service = await startFakeService();
    gateway = await fakeGateway(cleanups);
    h = await startWithCodex(api, { service: service.url, env: { KAVRINO_CODEX_AI_API_BASE_URL: gateway.aiBase } });
    const released = new Promise((resolve) => { release = resolve; });
    // Every model answer streams its first piece, then waits for the test.
    gateway.state.respond = () => ({ deltas: ['first piece, ', 'second piece, ', 'last piece'], hold: released });
  });
  after(async () => {
    release?.();
    await h?.close();
    for (const c of cleanups.reverse()) await c();
    await api?.close();
    await service?.close();
  });

  test('each listener ends only the hostile connection, and the streamed answer completes whole', async () => {
    h.ws.send(JSON.stringify({ type: 'prompt', provider: 'codex', session_id: 'chat-r', api_key: KEY, project_dir: h.project,
      prompt: 'stream please', model: 'gpt-5.4', message_index: 1, use_kavrino_credits: true }));
    await until(() => gateway.responses.some((r) => r.method === 'POST'), 'the model request', 90000);
    const base = await until(() => h.server.stderr.match(/\[CODEX\]\[TURN-PROXY\] listening session=chat-r base_url=(\S+)/)?.[1],
      'the turn proxy');
    const proxyPort = Number(new URL(base).port);
    const hubPort = Number(h.server.studioAddr.split(':').pop());
    const pid = (await healthy(h.server.port)).identity.pid;

    const targets = [['main port', h.server.port, '/health'], ['hub', hubPort, '/health'], ['turn proxy', proxyPort, '/responses']];
    const got = await within(sendOverlongAsHostile(targets.map(([, port, path]) => [port, path])), 120000, 'the overlong rows');
    assert.equal(got.length, 9);
    got.forEach((row, i) => {
      const what = `${targets[Math.floor(i / 3)][0]} ${row.name}`;
      assert.ok(row.closed, `${what}: the connection stayed open`);
      // A trailer is refused as a header is, whether the handler read the body or not.
      assert.match(row.text, /^HTTP\/1\.1 431 /, what);
      assert.match(row.text, /\r\nDate: [^\r]+ GMT\r\n/, what);
    });
    // The turn proxy keeps HTTP's rules too: a malformed Host is refused as malformed.
    const malformed = await request(proxyPort, { method: 'POST', path: '/responses', host: 'a b', body: '{}' });
    assert.equal(malformed.status, 400, malformed.body);
    assertDated(malformed, 'turn proxy, Host "a b"');
    const foreign = await request(proxyPort, { method: 'POST', path: '/responses', body: '{}' });
    assertDated(foreign, `turn proxy ${foreign.status}`);
    assert.equal((await healthy(h.server.port)).identity.pid, pid, 'the server went away');
    await healthy(hubPort);

    // About 140 idle connections of another process against the proxy: more than its slots.
    const idle = [];
    try {
      for (let i = 0; i < 140; i++) idle.push(await rawConnect(proxyPort));
      release();
      const end = await h.ws.next((m) => m.session_id === 'chat-r' && ['done', 'error', 'stopped'].includes(m.type), 90000);
      assert.equal(end.type, 'done', JSON.stringify(end));
      const texts = h.ws.all.filter((m) => m.session_id === 'chat-r' && m.type === 'agent_text').map((m) => m.content.text);
      assert.deepEqual(texts, ['first piece, second piece, last piece']);
    } finally {
      for (const s of idle) s.destroy();
    }
    assert.equal((await healthy(h.server.port)).identity.pid, pid);
  });
});

describe('floods of connections that never earn priority', () => {
  let server;
  let hubPort;
  before(async () => {
    server = await startServer();
    hubPort = Number(server.studioAddr.split(':').pop());
  });
  after(() => server?.close());

  // Each names /health but comes with a body it never finishes: no priority for that.
  async function slowHealthPosts(port, count) {
    const socks = [];
    for (let i = 0; i < count; i++) {
      const sock = await rawConnect(port);
      sock.write(`POST /health HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Length: 1000000\r\n\r\nx`);
      socks.push(sock);
    }
    return socks;
  }

  // Well past the 128 slots, so that the slots hold requests the listener has already read
  // when the desktop's check comes.
  for (const [listener, count] of [['main port', 1100], ['hub', 400]]) {
    test(`${count} slow POST /health on the ${listener} leave the desktop's GET /health answered`, async () => {
      const port = listener === 'hub' ? hubPort : server.port;
      const socks = await slowHealthPosts(port, count);
      try {
        // Neither token nor body: the health check the desktop sends before it has a token.
        // The listener first works through the flood's connections ahead of it, which on a
        // loaded machine took over 10 s.
        const body = await healthy(port, 30000);
        assert.equal(body.status, 'healthy');
      } finally {
        for (const s of socks) s.destroy();
      }
    });
  }

  test('a WebSocket flood from another process is capped on the hub while both listeners answer', async () => {
    // A second process of this user opens Studio WebSockets without end; each answer's
    // status line is printed.
    const script = `
      const net = require('node:net');
      const [port, count] = process.argv.slice(1).map(Number);
      const socks = [];
      let left = count;
      // WebSockets open at once: the hub ends a Studio that never answers its handshake,
      // which a flood on a loaded machine can outlast, and its slot goes to the next.
      let open = 0;
      let most = 0;
      for (let i = 0; i < count; i++) {
        const s = net.connect({ host: '127.0.0.1', port }, () => s.write(
          'GET /studio HTTP/1.1\\r\\nHost: 127.0.0.1:' + port + '\\r\\nConnection: Upgrade\\r\\nUpgrade: websocket\\r\\n' +
          'Sec-WebSocket-Version: 13\\r\\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\\r\\n\\r\\n'));
        let seen = '';
        let told = false;
        let upgraded = false;
        const tell = (line) => { if (told) return; told = true; console.log(line); if (--left === 0) console.log('max ' + most); };
        s.on('data', (d) => {
          seen += d;
          if (!seen.includes('\\r\\n') || told) return;
          const line = seen.split('\\r\\n')[0];
          if (line.includes(' 101 ')) { upgraded = true; most = Math.max(most, ++open); }
          tell(line);
        });
        s.on('error', () => tell('error'));
        s.on('close', () => { if (upgraded) { upgraded = false; open--; } tell('closed'); });
        socks.push(s);
      }
      process.stdin.on('data', () => process.exit(0));
    `;
    const child = spawn(process.execPath, ['-e', script, String(hubPort), '120'], { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    try {
      await until(() => /^max \d+$/m.test(out), 'the flood answers', 60000);
      const lines = out.trim().split('\n').filter((l) => !l.startsWith('max '));
      const most = Number(/^max (\d+)$/m.exec(out)[1]);
      const upgraded = lines.filter((l) => l.includes(' 101 ')).length;
      const refused = lines.filter((l) => l.includes(' 503 ')).length;
      assert.ok(upgraded > 0 && most <= 64, `at most ${most} open of ${upgraded} upgraded: ${lines.join(' | ')}`);
      assert.equal(upgraded + refused, 120, lines.join(' | '));
      await healthy(hubPort);
      assert.equal((await healthy(server.port)).status, 'healthy');
    } finally {
      child.stdin.end('stop\n');
      child.kill();
    }
  });
});

// HTTP's own rules on the main port and the hub, driven by Node's HTTP client: HEAD
// answered as GET without the body and behind the same security rules, Date on every
// answer, a malformed Host refused as malformed, and trailers past the limits refused with
// 431. The route table's methods have a file of their own.
// "Sun, 06 Nov 1994 08:49:37 GMT"
const IMF_FIXDATE = /^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} GMT$/;

function assertDated(res, what) {
  assert.match(res.headers.date ?? '', IMF_FIXDATE, `${what}: ${res.status} ${JSON.stringify(res.headers)}`);
  // The clock's second the answer was made: never ahead of ours, and not a stale value.
  const sent = Date.parse(res.headers.date);
  assert.ok(sent <= Date.now() && sent > Date.now() - 3600e3, `${what}: Date ${res.headers.date}`);
}

// A chunked request whose body ends with the given trailer fields, sent by Node's client.
function sendWithTrailers(port, { method, path: target, headers = {}, trailers }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, agent: false,
      headers: { ...headers, 'Transfer-Encoding': 'chunked' } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
      res.on('error', reject);
    });
    // A server that answers before it has read all of the trailer may reset what is left.
    req.on('error', (e) => (['ECONNRESET', 'EPIPE'].includes(e.code) ? undefined : reject(e)));
    req.write('{}');
    req.addTrailers(trailers);
    req.end();
  });
}

describe('HTTP rules of every answer on the main port and the hub', () => {
  let server;
  let hubPort;
  let token;
  let image;
  before(async () => {
    hubPort = await freePort();
    server = await startServer({ env: { KAVRINO_STUDIO_MCP_ADDR: `127.0.0.1:${hubPort}` } });
    await server.waitForLog(`[STUDIO MCP] listening on ws://127.0.0.1:${hubPort}`);
    token = server.token();
    const run = path.join(server.tmp, 'kavrino-run-e2e');
    await fs.mkdir(run);
    image = path.join(run, 'shot.png');
    await fs.writeFile(image, 'PNG-BYTES');
  });
  after(() => server?.close());

  const proof = (p) => (p === '/ws' ? ['Sec-WebSocket-Protocol', `kavrino.auth.${token}`] : ['X-Kavrino-Local-Token', token]);

  test('HEAD is answered as GET is, under the same rules, without the body', async () => {
    const q = encodeURIComponent;
    const rows = [
      { name: 'the playtest image, no token', port: server.port, path: `/playtest-image?path=${q(image)}`, status: 200 },
      { name: 'a missing playtest image', port: server.port, path: `/playtest-image?path=${q(`${image}.gone`)}` },
      { name: 'the login callback, no token', port: server.port, path: '/setup/kavrino-login/callback' },
      { name: 'diff history with the token', port: server.port, path: '/debug/diffs', headers: proof('/debug/diffs') },
      { name: 'diff history without the token', port: server.port, path: '/debug/diffs', status: 401 },
      { name: 'obsidian vaults with the token', port: server.port, path: '/setup/obsidian/vaults', headers: proof('/') },
      { name: '/ws without an upgrade', port: server.port, path: '/ws', headers: proof('/ws') },
      { name: 'a foreign host', port: server.port, path: '/health', headers: ['Host', 'evil.example'], status: 403 },
      { name: 'main /health', port: server.port, path: '/health', status: 200, lengthVaries: true },
      { name: 'hub /health', port: hubPort, path: '/health', status: 200, lengthVaries: true },
    ];
    for (const row of rows) {
      const get = await request(row.port, { path: row.path, headers: row.headers ?? [] });
      const head = await request(row.port, { method: 'HEAD', path: row.path, headers: row.headers ?? [] });
      const what = `${row.name}: GET ${get.status} ${get.body.slice(0, 80)} / HEAD ${head.status}`;
      if (row.status) assert.equal(get.status, row.status, what);
      assert.equal(head.status, get.status, what);
      assert.equal(head.body, '', what);
      assert.equal(head.headers['content-type'], get.headers['content-type'], what);
      assert.equal(head.headers.allow, get.headers.allow, what);
      assert.equal(head.headers['www-authenticate'], get.headers['www-authenticate'], what);
      // The length GET sends, where it is known before the body is made.
      if (!row.lengthVaries) assert.equal(head.headers['content-length'], get.headers['content-length'], what);
      else assert.ok(Number(head.headers['content-length']) > 0, what);
      assertDated(head, what);
    }
  });

  test('an invalid Host value is 400 on every listener; a valid foreign one stays 403', async () => {
    for (const [port, listener] of [[server.port, 'main'], [hubPort, 'hub']]) {
      for (const host of ['a b', 'a:b', 'user@127.0.0.1', '[::1', `::1:${port}`, 'a/b']) {
        const res = await request(port, { path: '/health', host });
        assert.equal(res.status, 400, `${listener} Host ${JSON.stringify(host)}: ${res.body}`);
        assertDated(res, `${listener} Host ${host}`);
      }
    }
    const foreign = await request(server.port, { path: '/health', host: `evil.example:${server.port}` });
    assert.deepEqual([foreign.status, foreign.body], [403, 'forbidden host\n']);
  });

  test('a trailer past 60 KiB in a field or past 256 fields is refused with 431', async () => {
    const many = Object.fromEntries(Array.from({ length: 257 }, (_, i) => [`x-t${i}`, '1']));
    const targets = [
      // Read by its handler, which fails the request on any unreadable body.
      { name: 'main POST /storage/v1/load', port: server.port, method: 'POST', path: '/storage/v1/load', headers: { 'X-Kavrino-Local-Token': token } },
      // Not read by its handler: the server meets the trailer as it discards the body.
      { name: 'hub GET /health', port: hubPort, method: 'GET', path: '/health' },
    ];
    for (const t of targets) {
      for (const [name, trailers] of [['a long field', { 'x-long': 'a'.repeat(70000) }], ['257 fields', many]]) {
        const res = await sendWithTrailers(t.port, { ...t, trailers });
        assert.equal(res.status, 431, `${t.name}, ${name}: ${res.body}`);
        assertDated(res, `${t.name}, ${name}`);
      }
    }
    await healthy(server.port);
    await healthy(hubPort);
  });
});
