// Hostile frames on an authenticated desktop connection, written byte by byte on a raw
// socket: each connection must end (close code or closed socket) and run the disconnect
// clean-up, and the server must go on serving the next desktop. Also: a frame header that
// announces a huge payload commits no memory before the payload arrives.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { startServer, within } from './lib/server.mjs';
import { connect, attached, closed, frame, rawDesktop, closeCode } from './lib/desktop.mjs';
import { identifyChild, readProc } from './lib/proc.mjs';

const TERMINAL = ['done', 'error', 'stopped'];
const END_WAIT_MS = 5000;
// The desktop connection's message cap.
const CAP = 128n << 20n;


describe('hostile frames on the desktop connection', () => {
  let server;
  before(async () => { server = await startServer({ mode: 'required', env: { KAVRINO_SERVICE_URL: 'http://127.0.0.1:9' } }); });
  after(async () => { await server.close(); });

  const cases = [
    {
      name: 'a fragmented message, then a continuation whose length overflows the running size',
      send: (s) => { s.write(frame({ fin: false, payload: Buffer.from('{"type":') })); s.write(frame({ opcode: 0, len: 0x7fffffffffffffffn })); },
      code: 1009,
    },
    { name: 'a 64-bit length with the top bit set', send: (s) => s.write(frame({ len: 0x8000000000000000n })), code: 1002 },
    { name: 'a control frame over 125 bytes', send: (s) => s.write(frame({ opcode: 9, payload: Buffer.alloc(126, 1) })), code: 1002 },
    { name: 'an unmasked frame', send: (s) => s.write(frame({ masked: false, payload: Buffer.from('{}') })), code: 1002 },
    { name: 'reserved bits', send: (s) => s.write(frame({ rsv: 4, payload: Buffer.from('{}') })), code: 1002 },
    { name: 'a message over the size cap', send: (s) => s.write(frame({ len: CAP + 1n })), code: 1009 },
    {
      name: 'a declared length larger than what is sent, then the client closes',
      send: (s) => { s.write(frame({ len: 1000n }).subarray(0, 20)); s.end(); },
      code: null,
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const disconnects = server.countLines('Desktop app disconnected');
      const { sock, ended } = await rawDesktop(server);
      try {
        c.send(sock);
        const bytes = await within(ended, END_WAIT_MS, 'the end of the connection');
        assert.equal(closeCode(bytes), c.code);
        // The connection's clean-up ran like for an orderly close.
        await server.waitForLog({ test: () => server.countLines('Desktop app disconnected') > disconnects, toString: () => 'the disconnect' });
        assert.ok(!server.stderr.includes('http: panic serving'), server.stderr);
      } finally {
        sock.destroy();
      }
      // Still healthy, and a new desktop is accepted and served.
      assert.equal((await server.request({ path: '/health' })).status, 200);
      const ws = await attached(server, connect(server));
      const chat = `chat-after-${c.code}-${Math.random().toString(36).slice(2)}`;
      ws.send(JSON.stringify({ type: 'prompt', provider: 'claude', session_id: chat, prompt: 'hello' }));
      const reply = await ws.next((m) => m.session_id === chat && TERMINAL.includes(m.type), 20000);
      assert.ok(reply);
      ws.close();
      await closed(ws);
    });
  }
});

// The server's resident memory, from /proc, read only while its pid is still the server's.
async function residentBytes(child) {
  const status = await readProc(await identifyChild(child), 'status');
  return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) * 1024;
}

// The receive queue of the server's end of a connection: 0 once it read all that arrived.
async function serverReceiveQueue(serverPort, clientPort) {
  const text = await fs.readFile('/proc/net/tcp', 'utf8');
  const hex = (p) => p.toString(16).toUpperCase().padStart(4, '0');
  for (const line of text.split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length > 4 && f[1].endsWith(`:${hex(serverPort)}`) && f[2].endsWith(`:${hex(clientPort)}`)) {
      return parseInt(f[4].split(':')[1], 16);
    }
  }
  return -1;
}

describe('frame headers that announce huge payloads', () => {
  test('commit no memory ahead of the bytes that arrive', async () => {
    const server = await startServer({ mode: 'required', env: { KAVRINO_SERVICE_URL: 'http://127.0.0.1:9' } });
    const conns = [];
    try {
      const baseline = await residentBytes(server.child);
      const announced = CAP - (1n << 20n);
      const sent = 4 << 20;
      for (let i = 0; i < 4; i++) {
        const c = await rawDesktop(server);
        conns.push(c);
        // A text frame that announces just under the cap; 4 MiB of it arrive, the rest never does.
        const head = frame({ len: announced });
        c.sock.write(Buffer.concat([head, Buffer.alloc(sent, 0x20)]));
      }
      // Wait (on the kernel's queues) until the server has read every byte sent.
      for (const c of conns) {
        const clientPort = c.sock.localPort;
        const deadline = Date.now() + 30000;
        while (c.sock.writableLength > 0 || await serverReceiveQueue(server.port, clientPort) !== 0) {
          if (Date.now() > deadline) throw new Error('the server did not read the payload');
          await new Promise((r) => setTimeout(r, 25));
        }
      }
      const grown = (await residentBytes(server.child)) - baseline;
      // Four announced frames near the cap would commit 508 MiB; what arrived is 16 MiB.
      assert.ok(grown < 128 * (1 << 20), `resident memory grew by ${grown} bytes`);
      assert.equal((await server.request({ path: '/health' })).status, 200);
    } finally {
      for (const c of conns) c.sock.destroy();
      await server.close();
    }
  });
});

// The server's resident high-water mark, from /proc.
async function peakResidentBytes(pid) {
  const status = await fs.readFile(`/proc/${pid}/status`, 'utf8');
  return Number(/VmHWM:\s+(\d+) kB/.exec(status)[1]) * 1024;
}

describe('messages near the cap that are dense with small values', () => {
  test('are read or refused without a tree of their values, and the connection reads on', async () => {
    const server = await startServer({ mode: 'required', env: { KAVRINO_SERVICE_URL: 'http://127.0.0.1:9' } });
    try {
      const ws = await attached(server, connect(server));
      const size = Number(CAP) - (1 << 20);
      const stop = (chat, bulk) => {
        const head = `{"type":"stop","session_id":"${chat}",`;
        return `${head}${bulk(size - head.length - 8)}}`;
      };
      const before = await peakResidentBytes(server.pid);
      // Dense in a member no field uses: read, and the stop answered.
      ws.send(stop('dense-unused', (room) => `"x":[0${',0'.repeat(room / 2)}]`));
      assert.ok(await ws.next((m) => m.session_id === 'dense-unused' && m.type === 'stopped', 180000));
      // Dense in the chat history: refused as too large to read, with its own answer.
      ws.send(stop('dense-history', (room) => `"messages":[{}${',{}'.repeat(room / 3)}]`));
      const refused = await ws.next((m) => m.type === 'error' && m.session_id === undefined, 180000);
      assert.equal(refused.error, 'The message holds more values than can be read at once; it was not handled.');
      // Each of these would have built gigabytes as a tree of values. The text is held
      // once, its frame buffer's growth once more, and a sanitizer build keeps what was
      // freed in its quarantine for a while: well under a gigabyte in all.
      const grown = (await peakResidentBytes(server.pid)) - before;
      assert.ok(grown < 1024 * (1 << 20), `peak resident memory grew by ${grown} bytes`);

      const chat = `after-${Math.random().toString(36).slice(2)}`;
      ws.send(JSON.stringify({ type: 'prompt', provider: 'claude', session_id: chat, prompt: 'hello' }));
      assert.ok(await ws.next((m) => m.session_id === chat && TERMINAL.includes(m.type), 20000));
      ws.close();
      await closed(ws);
    } finally {
      await server.close();
    }
  });
});
