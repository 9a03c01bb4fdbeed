// The WebSocket rules a conforming client relies on, checked with the `ws` client against
// each WebSocket the built binary serves: the desktop's /ws on the main port (with the
// token subprotocol) and the Studio hub's /proxy and /studio. Frames the client library
// would never send are written raw on its socket; the test reads the close code the
// server answers with.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { freePort, startServer, within } from './lib/server.mjs';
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

  test('text messages must be UTF-8, checked fragment by fragment', async () => {
    for (const endpoint of endpoints) {
      for (const c of UTF8_CASES) {
        assert.equal(await closeCodeAfter(endpoint, c.frames), c.code, `${endpoint.name}: ${c.name}`);
      }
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
