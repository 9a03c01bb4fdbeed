// The WebSocket rules a conforming client relies on, checked with the `ws` client against
// each WebSocket the built binary serves: the desktop's /ws on the main port (with the
// token subprotocol) and the Studio hub's /proxy and /studio. Frames the client library
// would never send are written raw on its socket; the test reads the close code the
// server answers with.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { freePort, rawConnect, startServer, within } from './lib/server.mjs';
import { ORIGIN, frame } from './lib/desktop.mjs';

const WAIT_MS = 10000;
const TEXT = 1;
const CONTINUATION = 0;
const CLOSE = 8;

const bytes = (...parts) => Buffer.concat(parts.map((p) => (typeof p === 'string' ? Buffer.from(p, 'latin1') : Buffer.from(p))));
const closePayload = (code, reason = Buffer.alloc(0)) => {
  const head = Buffer.alloc(2);
  head.writeUInt16BE(code);
  return Buffer.concat([head, reason]);
};

// Each entry: frames written one after another, and the close code the server must send.
// An invalid text is refused at its first bad fragment, so no case sends a final fragment
// after it: a server that waited for the rest would never answer.
const UTF8_CASES = [
  { name: 'a surrogate', frames: [{ payload: bytes('{"a":"', [0xed, 0xa0, 0x80], '"}') }], code: 1007 },
  { name: 'an overlong form', frames: [{ payload: bytes('{"a":"', [0xc0, 0xaf], '"}') }], code: 1007 },
  { name: 'a code point past U+10FFFF', frames: [{ payload: bytes('{"a":"', [0xf4, 0x90, 0x80, 0x80], '"}') }], code: 1007 },
  { name: 'a sequence cut short at the end of the message', frames: [{ payload: bytes('{"a":"', [0xe2, 0x82]) }], code: 1007 },
  {
    name: 'a fragmented message that turns invalid in its second fragment',
    frames: [{ fin: false, payload: bytes('{"a":"ok') }, { opcode: CONTINUATION, fin: false, payload: bytes([0xed, 0xbf, 0xbf]) }],
    code: 1007,
  },
  {
    name: 'a code point split across fragments, then an orderly close',
    frames: [
      { fin: false, payload: bytes('{"a":"', [0xe2]) },
      { opcode: CONTINUATION, fin: false, payload: bytes([0x82]) },
      { opcode: CONTINUATION, payload: bytes([0xac], '"}') },
      { opcode: CLOSE, payload: closePayload(1000) },
    ],
    code: 1000,
  },
];

const CLOSE_CASES = [
  ...[1000, 1001, 1003, 1007, 1011, 1014, 3000, 4999].map((code) => ({ name: `code ${code}`, payload: closePayload(code), code })),
  ...[0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000].map((code) => ({ name: `code ${code}`, payload: closePayload(code), code: 1002 })),
  { name: 'a 1-byte payload', payload: Buffer.from([0x03]), code: 1002 },
  { name: 'a UTF-8 reason', payload: closePayload(1000, bytes('bye ', [0xe2, 0x82, 0xac])), code: 1000 },
  { name: 'a reason that is not UTF-8', payload: closePayload(1000, bytes('bye ', [0xed, 0xa0, 0x80])), code: 1007 },
];

// Opens the endpoint with `ws`, writes the frames raw on its socket and resolves with the
// code of the close frame the server sent (1006 when it sent none).
async function closeCodeAfter(endpoint, frames) {
  const ws = new WebSocket(endpoint.url, endpoint.protocols, endpoint.options);
  ws.on('message', () => {});  // the hub greets a Studio with its own requests
  const closed = new Promise((resolve) => ws.once('close', (code) => resolve(code)));
  await within(new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  }), WAIT_MS, `${endpoint.name} open`);
  ws.on('error', () => {});  // a reset after the close frame is no failure here
  for (const f of frames) ws._socket.write(frame(f));
  try {
    return await within(closed, WAIT_MS, `${endpoint.name} close`);
  } finally {
    ws.terminate();
  }
}

// The answer to an opening handshake of the `ws` client, after `change` has altered its
// request: { status: 101 } when it opened, else the refusal's status and fields.
function handshakeAnswer(endpoint, { protocolVersion = 13, change } = {}) {
  const finishRequest = change ? (req) => { change(req); req.end(); } : undefined;
  const ws = new WebSocket(endpoint.url, endpoint.protocols, { ...endpoint.options, protocolVersion, finishRequest });
  ws.on('message', () => {});
  return within(new Promise((resolve) => {
    ws.once('open', () => { ws.terminate(); resolve({ status: 101 }); });
    ws.once('unexpected-response', (req, res) => {
      res.resume();
      req.destroy();
      resolve({ status: res.statusCode, headers: res.headers });
    });
    // A switch the client itself refuses (an accept value made from a key it never sent).
    ws.once('error', (e) => resolve({ status: 'error', error: e.message }));
  }), WAIT_MS, `${endpoint.name} handshake`);
}

// The head of the answer to a request only a raw socket sends.
async function rawHandshake(port, text) {
  const sock = await rawConnect(port);
  try {
    let got = '';
    await within(new Promise((resolve) => {
      sock.on('data', (d) => { got += d.toString('latin1'); if (got.includes('\r\n\r\n')) resolve(); });
      sock.on('close', resolve);
      sock.on('error', resolve);
      sock.write(text);
    }), WAIT_MS, 'raw handshake answer');
    return got.split('\r\n\r\n')[0];
  } finally {
    sock.destroy();
  }
}

describe('WebSocket protocol on every endpoint', () => {
  let server;
  let endpoints;
  before(async () => {
    const hubPort = await freePort();
    server = await startServer({ env: { KAVRINO_STUDIO_MCP_ADDR: `127.0.0.1:${hubPort}`, KAVRINO_SERVICE_URL: 'http://127.0.0.1:9' } });
    await server.waitForLog(`[STUDIO MCP] listening on ws://127.0.0.1:${hubPort}`);
    const token = server.token();
    endpoints = [
      { name: 'desktop /ws', url: `ws://127.0.0.1:${server.port}/ws`, protocols: ['kavrino.v1', `kavrino.auth.${token}`], options: { origin: ORIGIN } },
      { name: 'hub /proxy', url: `ws://127.0.0.1:${hubPort}/proxy`, protocols: ['kavrino.v1', `kavrino.auth.${token}`], options: {} },
      { name: 'hub /studio', url: `ws://127.0.0.1:${hubPort}/studio`, protocols: [], options: {} },
    ];
  });
  after(async () => { await server?.close(); });

  test('only a GET of HTTP/1.1 with a 16-byte key and version 13 is switched', async () => {
    for (const endpoint of endpoints) {
      const name = endpoint.name;
      assert.deepEqual(await handshakeAnswer(endpoint), { status: 101 }, `${name}: a well-formed handshake`);
      for (const [what, key] of [['15 bytes', 'AAAAAAAAAAAAAAAAAAAA'], ['17 bytes', 'AAAAAAAAAAAAAAAAAAAAAAA='],
        ['no padding', 'dGhlIHNhbXBsZSBub25jZQ'], ['not base64', '!!!!!!!!!!!!!!!!!!!!!!==']]) {
        const got = await handshakeAnswer(endpoint, { change: (req) => req.setHeader('Sec-WebSocket-Key', key) });
        assert.equal(got.status, 400, `${name}: a key of ${what}: ${JSON.stringify(got)}`);
      }
      // The version this server speaks is named with the refusal, as is the protocol.
      const old = await handshakeAnswer(endpoint, { protocolVersion: 8 });
      assert.equal(old.status, 426, `${name}: version 8: ${JSON.stringify(old)}`);
      assert.equal(old.headers['sec-websocket-version'], '13', name);
      assert.equal(old.headers.upgrade, 'websocket', name);

      const { port, pathname } = new URL(endpoint.url);
      const fields = `Host: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n`
        + 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n'
        + (endpoint.protocols.length ? `Sec-WebSocket-Protocol: ${endpoint.protocols.join(', ')}\r\n` : '');
      // No client sends these two: a 101 is an interim answer an HTTP/1.0 client cannot
      // read, and a HEAD has no connection to switch.
      assert.match(await rawHandshake(port, `GET ${pathname} HTTP/1.0\r\n${fields}\r\n`), /^HTTP\/1\.[01] 400 /, `${name}: HTTP/1.0`);
      assert.match(await rawHandshake(port, `HEAD ${pathname} HTTP/1.1\r\n${fields}\r\n`), /^HTTP\/1\.1 400 /, `${name}: HEAD`);
    }
    assert.equal((await server.request({ path: '/health' })).status, 200);
  });

  test('text messages must be UTF-8, checked fragment by fragment', async () => {
    for (const endpoint of endpoints) {
      for (const c of UTF8_CASES) {
        assert.equal(await closeCodeAfter(endpoint, c.frames), c.code, `${endpoint.name}: ${c.name}`);
      }
    }
  });

  test('a binary message is refused on /ws and held to the rules of text on the hub', async () => {
    const invalid = bytes('{"a":"', [0xff, 0xfe], '"}');
    const want = { 'desktop /ws': 1003, 'hub /proxy': 1007, 'hub /studio': 1007 };
    for (const endpoint of endpoints) {
      // Sent by the client itself, as any binary message.
      const ws = new WebSocket(endpoint.url, endpoint.protocols, endpoint.options);
      ws.on('message', () => {});
      ws.on('error', () => {});
      const closedWith = new Promise((resolve) => ws.once('close', (code) => resolve(code)));
      await within(new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); }), WAIT_MS, `${endpoint.name} open`);
      ws.send(invalid, { binary: true });
      assert.equal(await within(closedWith, WAIT_MS, `${endpoint.name} close`), want[endpoint.name], endpoint.name);
    }
    // A binary message that is valid text is still read on the hub.
    const proxy = endpoints.find((e) => e.name === 'hub /proxy');
    const ws = new WebSocket(proxy.url, proxy.protocols, proxy.options);
    try {
      await within(new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); }), WAIT_MS, 'proxy open');
      const answer = new Promise((resolve) => ws.once('message', (d) => resolve(JSON.parse(d.toString()))));
      ws.send(Buffer.from('{"jsonrpc":"2.0","id":"b","method":"ping"}'), { binary: true });
      assert.deepEqual(await within(answer, WAIT_MS, 'proxy answer'), { jsonrpc: '2.0', id: 'b', result: {} });
    } finally {
      ws.terminate();
    }
  });

  test('a close is answered with its own code only when that code may be sent', async () => {
    for (const endpoint of endpoints) {
      for (const c of CLOSE_CASES) {
        assert.equal(await closeCodeAfter(endpoint, [{ opcode: CLOSE, payload: c.payload }]), c.code, `${endpoint.name}: ${c.name}`);
      }
    }
    // Every refused peer cost only its own connection.
    assert.equal((await server.request({ path: '/health' })).status, 200);
    assert.ok(!server.stderr.includes('http: panic serving'), server.stderr);
  });
});
