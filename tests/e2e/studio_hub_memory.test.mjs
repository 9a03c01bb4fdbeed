// The Studio hub's readers hold a message of any shape in at most three times its size:
// messages dense with small values, with a lone escaped surrogate that makes the fast scan
// doubt the text, and one long member name, each sent alone and three at once, on "/proxy"
// by a client with the token and on "/studio" by a (fake) Studio answering a tool call.
// The peak of the server's resident memory is read from /proc.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { startServer, until } from './lib/server.mjs';
import { connectProxy, connectStudio } from './lib/fake_studio.mjs';

const MiB = 1024 * 1024;
// Large enough that what the server holds per byte of the message shows far above its
// fixed costs, small enough for a sanitizer build on a loaded machine.
const SIZE = 24 * MiB;
// A small allocator quarantine, so that resident memory shows what the server keeps
// rather than what a sanitizer build holds back from reuse.
const SMALL_QUARANTINE = {
  ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'quarantine_size_mb=4', 'thread_local_quarantine_size_kb=64'].filter(Boolean).join(':'),
};
// The bound for messages of `bytes` in all: three times their size, and a sanitizer build's
// shadow memory (one byte for every eight the heap touches), plus a constant for the
// quarantine, the threads' stacks and what the allocator keeps between the reads.
const bound = (bytes) => 3 * bytes * (9 / 8) + 48 * MiB;

const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});

async function hubServer() {
  const server = await startServer({ env: { ...SMALL_QUARANTINE, KAVRINO_STUDIO_MCP_BUDGETS_FOR_TESTING: '30000,180000,800' } });
  cleanups.push(() => server.close());
  const hubPort = Number(server.studioAddr.split(':').pop());
  await server.waitForLog(`[STUDIO MCP] listening on ws://127.0.0.1:${hubPort}`);
  return { server, hubAddr: `127.0.0.1:${hubPort}` };
}

async function procStatus(pid, field) {
  const status = await fs.readFile(`/proc/${pid}/status`, 'utf8');
  return Number(new RegExp(`${field}:\\s+(\\d+) kB`).exec(status)[1]) * 1024;
}

// The growth of the server's peak resident memory while run() runs, for messages of
// `bytes` in all (reported as a multiple of them): the peak is first set back to what is
// resident now (clear_refs 5).
async function peakGrowth(t, what, pid, bytes, run) {
  await fs.writeFile(`/proc/${pid}/clear_refs`, '5');
  const before = await procStatus(pid, 'VmRSS');
  await run();
  const grown = (await procStatus(pid, 'VmHWM')) - before;
  t.diagnostic(`${what}: peak +${(grown / MiB).toFixed(0)} MiB for ${(bytes / MiB).toFixed(0)} MiB (${(grown / bytes).toFixed(2)}x)`);
  return grown;
}

// A JSON object text of about `size` bytes: head members, then filler of the shape asked.
//  dense: many members of one small value each;
//  surrogate: the same after a string holding a lone escaped surrogate;
//  name: one member whose name is the whole filler.
function shaped(shape, head, size) {
  const text = JSON.stringify(head).slice(0, -1);
  const room = size - text.length - 16;
  if (shape === 'name') return `${text},"${'n'.repeat(room)}":1}`;
  const lead = shape === 'surrogate' ? ',"s":"\\ud800"' : '';
  const parts = [];
  let used = lead.length;
  for (let i = 0; used < room; i++) {
    const member = `,"_${i.toString(36)}":0`;
    parts.push(member);
    used += member.length;
  }
  return `${text}${lead}${parts.join('')}}`;
}

const SHAPES = ['dense', 'surrogate', 'name'];
const TOO_MANY = /more values than can be read at once/;

describe('hub message memory', () => {
  test('"/proxy" holds each shape within three times its size, one and three at once, and reads on', async (t) => {
    const { server, hubAddr } = await hubServer();
    const token = server.token();
    const clients = [];
    for (let i = 0; i < 3; i++) clients.push(await connectProxy(hubAddr, { token }));
    cleanups.push(async () => { for (const c of clients) await c.close(); });
    let id = 0;
    // What a shape is answered with: too many values for the dense ones, and the ping's
    // result for the long name, which the index holds as one value.
    const check = (shape, answer, sent) => {
      assert.equal(answer.id, sent, shape);
      if (shape === 'name') assert.deepEqual(answer.result, {}, shape);
      else assert.match(answer.error?.message ?? '', TOO_MANY, `${shape}: ${JSON.stringify(answer).slice(0, 200)}`);
    };
    for (const shape of SHAPES) {
      const sent = ++id;
      const text = shaped(shape, { jsonrpc: '2.0', id: sent, method: 'ping' }, SIZE);
      let answer;
      const grown = await peakGrowth(t, `/proxy ${shape}`, server.pid, text.length, async () => { answer = await clients[0].call(text); });
      check(shape, answer, sent);
      assert.ok(grown < bound(text.length), `${shape}: peak grew by ${(grown / MiB).toFixed(0)} MiB for ${(text.length / MiB).toFixed(0)} MiB`);
      // The connection reads on.
      assert.deepEqual((await clients[0].call({ jsonrpc: '2.0', id: ++id, method: 'ping' })).result, {});
    }
    const texts = SHAPES.map((shape) => shaped(shape, { jsonrpc: '2.0', id: 100 + SHAPES.indexOf(shape), method: 'ping' }, SIZE));
    let answers;
    const total = texts.reduce((n, text) => n + text.length, 0);
    const grown = await peakGrowth(t, '/proxy three at once', server.pid, total, async () => {
      answers = await Promise.all(texts.map((text, i) => clients[i].call(text)));
    });
    SHAPES.forEach((shape, i) => check(shape, answers[i], 100 + i));
    assert.ok(grown < bound(total), `three at once: peak grew by ${(grown / MiB).toFixed(0)} MiB for ${(total / MiB).toFixed(0)} MiB`);
  });

  test('"/studio" holds each shape of a reply within three times its size, one and three at once', async (t) => {
    const { server, hubAddr } = await hubServer();
    // Each Studio answers a tool call with a reply of the shape its caller names.
    const studios = [];
    for (let i = 0; i < 3; i++) {
      studios.push(await connectStudio(hubAddr, {
        onCall: (params, raw) => {
          const head = { type: 'json_rpc', jsonrpc: '2.0', id: JSON.parse(raw).id };
          if (params.arguments.shape === 'name') head.result = { content: [] };
          return { raw: shaped(params.arguments.shape, head, SIZE) };
        },
      }));
    }
    cleanups.push(async () => { for (const s of studios) await s.close(); });
    const client = await connectProxy(hubAddr, { token: server.token() });
    cleanups.push(() => client.close());
    const listed = await until(async () => {
      const list = await client.call({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'list_roblox_studios' } });
      const found = JSON.parse(list.result.content[0].text).filter((s) => s.ready);
      return found.length === 3 && found;
    }, 'three ready Studios');
    const ids = listed.map((s) => s.id);
    let id = 1;
    const call = (proxy, shape, studioID) => proxy.call({
      jsonrpc: '2.0', id: ++id, method: 'tools/call', params: { name: 'echo', arguments: { shape, studio_id: studioID } },
    });
    // A reply too dense to read still answers its caller, with an error; the long name's
    // reply is read.
    const check = (shape, answer) => {
      if (shape === 'name') assert.deepEqual(answer.result, { content: [] }, shape);
      else assert.match(answer.error?.message ?? '', TOO_MANY, `${shape}: ${JSON.stringify(answer).slice(0, 200)}`);
    };
    for (const shape of SHAPES) {
      let answer;
      const grown = await peakGrowth(t, `/studio ${shape}`, server.pid, SIZE, async () => { answer = await call(client, shape, ids[0]); });
      check(shape, answer);
      assert.ok(grown < bound(SIZE), `${shape}: peak grew by ${(grown / MiB).toFixed(0)} MiB for ${(SIZE / MiB).toFixed(0)} MiB`);
    }
    const clients = [client];
    for (let i = 1; i < 3; i++) clients.push(await connectProxy(hubAddr, { token: server.token() }));
    cleanups.push(async () => { for (const c of clients.slice(1)) await c.close(); });
    let answers;
    const grown = await peakGrowth(t, '/studio three at once', server.pid, 3 * SIZE, async () => {
      answers = await Promise.all(SHAPES.map((shape, i) => call(clients[i], shape, ids[i])));
    });
    SHAPES.forEach((shape, i) => check(shape, answers[i]));
    assert.ok(grown < bound(3 * SIZE), `three at once: peak grew by ${(grown / MiB).toFixed(0)} MiB for ${(3 * SIZE / MiB).toFixed(0)} MiB`);
    assert.equal(JSON.parse((await server.request({ path: '/health' })).body).studio.ready_count, 3);
  });
});
