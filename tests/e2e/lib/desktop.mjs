// The desktop application's side of /ws for the end-to-end tests: connect with the token
// subprotocol, wait until the server made the connection the active one, collect messages.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import net from 'node:net';
import WebSocket from 'ws';

export const ORIGIN = 'https://app.kavrino.com';

// The connection's messages are kept in order; next(pred) takes the first that matches,
// now or when it arrives. all holds every message ever received.
export function connect(server, { protocols, origin = ORIGIN, token = server.token() } = {}) {
  const offered = protocols ?? ['kavrino.v1', `kavrino.auth.${token}`];
  const ws = new WebSocket(`ws://127.0.0.1:${server.port}/ws`, offered, origin ? { origin } : {});
  const messages = [];
  const waiters = [];
  ws.all = [];
  ws.on('message', (data) => {
    const m = JSON.parse(data.toString());
    messages.push(m);
    ws.all.push(m);
    for (const w of waiters.splice(0)) w();
  });
  ws.next = (pred = () => true, timeoutMs = 10000) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no matching message; got ${JSON.stringify(messages)}`)), timeoutMs);
    const check = () => {
      const i = messages.findIndex(pred);
      if (i >= 0) {
        clearTimeout(timer);
        resolve(messages.splice(i, 1)[0]);
      } else waiters.push(check);
    };
    check();
  });
  // Forgets the messages no next() has taken (all keeps them): every arriving message is
  // matched against those still held, so a long run that leaves events unread drains them.
  ws.drain = () => messages.splice(0).length;
  ws.opened = new Promise((resolve, reject) => {
    ws.once('open', () => resolve(ws));
    ws.once('unexpected-response', (_req, res) => reject(Object.assign(new Error(`refused ${res.statusCode}`), { status: res.statusCode })));
    ws.once('error', reject);
  });
  return ws;
}

// The client sees the 101 before the server has made the connection the active one;
// wait for the server's line for this connection.
export async function attached(server, ws) {
  const before = server.countLines('>>> WebSocket upgraded');
  await ws.opened;
  const deadline = Date.now() + 10000;
  while (server.countLines('>>> WebSocket upgraded') <= before && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 20));
  }
  return ws;
}

export const closed = (ws) => new Promise((resolve) => (ws.readyState === WebSocket.CLOSED ? resolve() : ws.once('close', resolve)));

// A client frame: masked unless told otherwise; len overrides the declared length (a
// BigInt forces the 64-bit form).
export function frame({ opcode = 1, fin = true, rsv = 0, masked = true, payload = Buffer.alloc(0), len }) {
  const declared = len ?? BigInt(payload.length);
  const head = [((fin ? 0x80 : 0) | (rsv << 4) | opcode)];
  const maskBit = masked ? 0x80 : 0;
  let ext = Buffer.alloc(0);
  if (typeof len === 'bigint' || declared > 0xffffn) {
    head.push(maskBit | 127);
    ext = Buffer.alloc(8);
    ext.writeBigUInt64BE(BigInt(declared));
  } else if (declared >= 126n) {
    head.push(maskBit | 126);
    ext = Buffer.alloc(2);
    ext.writeUInt16BE(Number(declared));
  } else {
    head.push(maskBit | Number(declared));
  }
  const mask = masked ? crypto.randomBytes(4) : Buffer.alloc(0);
  const body = Buffer.from(payload);
  if (masked) for (let i = 0; i < body.length; i++) body[i] ^= mask[i % 4];
  return Buffer.concat([Buffer.from(head), ext, mask, body]);
}

// An authenticated desktop connection on a raw socket; resolves once the server answered
// the upgrade and took the connection. `ended` resolves with what the server sent after
// the upgrade once the socket is closed (a reset counts as closed).
export async function rawDesktop(server) {
  const before = server.countLines('>>> WebSocket upgraded');
  const sock = net.connect(server.port, '127.0.0.1');
  await new Promise((resolve, reject) => { sock.once('connect', resolve); sock.once('error', reject); });
  const chunks = [];
  sock.on('data', (c) => chunks.push(c));
  sock.on('error', () => {});
  const ended = new Promise((resolve) => sock.once('close', () => {
    const all = Buffer.concat(chunks);
    const at = all.indexOf('\r\n\r\n');
    resolve(at < 0 ? Buffer.alloc(0) : all.subarray(at + 4));
  }));
  sock.write(`GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n`
    + `Sec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\n`
    + `Sec-WebSocket-Protocol: kavrino.v1, kavrino.auth.${server.token()}\r\nOrigin: ${ORIGIN}\r\n\r\n`);
  await server.waitForLog({ test: () => server.countLines('>>> WebSocket upgraded') > before, toString: () => 'the upgrade' });
  assert.match(server.stderr.split('\n').filter((l) => l.includes('>>> WebSocket upgraded')).at(-1), /local_auth=true/);
  return { sock, ended };
}

// The close code of the server's close frame, or null when it sent none.
export function closeCode(bytes) {
  if (bytes.length < 4 || bytes[0] !== 0x88) return null;
  return bytes.readUInt16BE(2);
}
