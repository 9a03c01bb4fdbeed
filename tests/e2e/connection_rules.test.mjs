// Connection rules of every listener the server runs (the main port, the Studio hub, a
// chat's turn proxy) against local processes without the token: one overlong header
// field, name or trailer ends only its own connection; connections that never present a
// priority request give way to the desktop's health check and to a streamed model answer;
// upgraded WebSockets have a cap of their own. One server per group keeps it cheap.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import { rawConnect, rawExchange, request, startServer, until, within } from './lib/server.mjs';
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
      // A header is refused before it is stored; a trailer comes after the handler's answer.
      assert.match(row.text, row.name === 'trailer' ? /^HTTP\/1\.1 \d{3} / : /^HTTP\/1\.1 431 /, what);
    });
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
