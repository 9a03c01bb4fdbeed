// A desktop message that is one long member name, as text and as a binary frame: the
// server holds at most three times the message while it reads it (a name no field uses is
// checked, never built), and a binary frame, which the desktop never sends, is refused with
// close 1003 before its payload is read. Measured on the server's own resident high-water
// mark, reset just before the messages are sent; each measurement on a fresh server, so no
// memory of an earlier message can count as room this one did not need.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { startServer, within } from './lib/server.mjs';
import { connect, attached, closed } from './lib/desktop.mjs';

const MiB = 1 << 20;
// Large enough that the frame buffer dwarfs what a server holds anyway, small enough to be
// sent and read in a few seconds in a sanitizer build on a loaded machine.
const ONE = 64 * MiB;
const EACH_OF_THREE = 32 * MiB;
// Besides the messages: the sanitizer's quarantine keeps the frame buffer's earlier,
// smaller steps resident (their sum is under one message), and the allocator's and the
// threads' own bookkeeping. Measured: about 2.2 times a message in the sanitizer build,
// so three times plus 48 MiB leaves clear headroom; before names were bounded the same
// messages took 5 times and more.
const SLACK = 48 * MiB;

async function statusBytes(pid, field) {
  const text = await fs.readFile(`/proc/${pid}/status`, 'utf8');
  return Number(new RegExp(`${field}:\\s+(\\d+) kB`).exec(text)[1]) * 1024;
}

// A "stop" for its own chat (answered at once with "stopped") whose third member's name
// fills the message to `bytes`.
function longName(chat, bytes, fill = 'n') {
  const head = `{"type":"stop","session_id":"${chat}","`;
  const tail = '":0}';
  return Buffer.concat([Buffer.from(head), Buffer.alloc(bytes - head.length - tail.length, fill), Buffer.from(tail)]);
}

// The peak growth of the server's resident memory while fn runs.
async function peakGrowth(server, fn) {
  await fs.writeFile(`/proc/${server.pid}/clear_refs`, '5');
  const before = await statusBytes(server.pid, 'VmRSS');
  await fn();
  return (await statusBytes(server.pid, 'VmHWM')) - before;
}

async function withServer(fn) {
  const server = await startServer({ mode: 'required', env: { KAVRINO_SERVICE_URL: 'http://127.0.0.1:9' } });
  try {
    await fn(server);
  } finally {
    await server.close();
  }
}

describe('a desktop message that is one long member name', () => {
  for (const count of [1, 3]) {
    test(`as text, ${count} at once, is read within three times its size`, async (t) => {
      await withServer(async (server) => {
        const conns = [];
        for (let i = 0; i < count; i++) conns.push(await attached(server, connect(server)));
        const bytes = count === 1 ? ONE : EACH_OF_THREE;
        const texts = conns.map((_, i) => longName(`long-name-${i}`, bytes).toString());
        const grown = await peakGrowth(server, async () => {
          conns.forEach((ws, i) => ws.send(texts[i]));
          await Promise.all(conns.map((ws, i) => within(ws.next((m) => m.session_id === `long-name-${i}` && m.type === 'stopped', 120000), 125000, 'the stop')));
        });
        const total = bytes * count;
        t.diagnostic(`peak growth ${(grown / MiB).toFixed(1)} MiB, ${(grown / total).toFixed(2)} times the messages`);
        assert.ok(grown <= 3 * total + SLACK, `peak resident memory grew by ${(grown / MiB).toFixed(1)} MiB for ${total / MiB} MiB of messages`);
        // The log shows the name cut, never whole.
        await server.waitForLog('"session_id":"long-name-0"');
        const line = server.stderr.split('\n').find((l) => l.includes('Received message') && l.includes('"session_id":"long-name-0"'));
        assert.ok(line.includes('...[cut, '), line.slice(0, 200));
        assert.ok(line.length < 20000, `a logged line of ${line.length} bytes`);
        for (const ws of conns) ws.close();
        await Promise.all(conns.map(closed));
      });
    });
  }

  test('as a binary frame of invalid bytes, is refused with 1003 before it is read', async (t) => {
    await withServer(async (server) => {
      const ws = await attached(server, connect(server));
      const code = new Promise((resolve) => ws.once('close', (c) => resolve(c)));
      const grown = await peakGrowth(server, async () => {
        ws.send(longName('long-binary', ONE, 0xff), { binary: true });
        assert.equal(await within(code, 60000, 'the close'), 1003);
      });
      // The payload arrives unread: nothing near its size is held.
      t.diagnostic(`peak growth ${(grown / MiB).toFixed(1)} MiB`);
      assert.ok(grown <= SLACK, `peak resident memory grew by ${(grown / MiB).toFixed(1)} MiB`);
      // The next desktop is served.
      const next = await attached(server, connect(server));
      next.send(JSON.stringify({ type: 'stop', session_id: 'after-binary' }));
      assert.ok(await next.next((m) => m.session_id === 'after-binary' && m.type === 'stopped', 20000));
      next.close();
      await closed(next);
    });
  });
});
