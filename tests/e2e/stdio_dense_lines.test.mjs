// A tools/call line just under the 16 MiB cap whose arguments are dense with small values,
// on each of the three stdio MCP servers: its value is read within a budget of twice the
// text, so the call is refused with -32602 instead of building a tree many times the line,
// and the next request is answered. Measured on the child's own resident high-water mark.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { makeTempDir, within } from './lib/server.mjs';
import { STDIO_SERVERS, initLine, startStdioServer, stdioEnv } from './lib/stdio_server.mjs';
import { identifyChild, readProc } from './lib/proc.mjs';

const MiB = 1 << 20;
const LINE = 15 * MiB;
// What a server holds for such a line: the line, the copies of its params and arguments
// that the wire records keep as text, and the value read from them within twice their size
// (five times the line at most), besides the sanitizer's own bookkeeping. A tree of the
// whole line took fifteen times the line and more.
const BOUND = 5 * LINE + 48 * MiB;

async function status(child, field) {
  const text = await readProc(await identifyChild(child), 'status');
  return Number(new RegExp(`${field}:\\s+(\\d+) kB`).exec(text)[1]) * 1024;
}

// A small quarantine, so that the peak shows what the server holds, not what the sanitizer
// keeps back after it was freed.
const env = (top) => stdioEnv(top, `${process.env.ASAN_OPTIONS ?? ''}:quarantine_size_mb=8`);

function denseCall(id, name) {
  const head = `{"jsonrpc":"2.0","id":${id},"method":"tools/call","params":{"name":"${name}","arguments":{"cmd":"ls","pad":[0`;
  const tail = ']}}}';
  return head + ',0'.repeat((LINE - head.length - tail.length) / 2) + tail;
}

// Lines of other hostile shapes, answered as pings: the members a request does not use are
// checked and skipped, a long name never held (invalid bytes in it would each decode to
// three), so such a line costs little besides itself. Records of every member took twenty
// times the line, a name of invalid bytes fifteen.
function pingWith(id, shape) {
  const head = `{"jsonrpc":"2.0","id":${id},"method":"ping"`;
  if (shape === 'a long name of invalid bytes') {
    return Buffer.concat([Buffer.from(`${head},"`), Buffer.alloc(LINE - head.length - 6, 0xff), Buffer.from('":0}')]);
  }
  const parts = [];
  for (let n = head.length, i = 0; n < LINE - 24; i++) {
    parts.push(`,"k${i}":0`);
    n += parts.at(-1).length;
  }
  return Buffer.from(`${head}${parts.join('')}}`);
}
const PING_BOUND = 3 * LINE + 48 * MiB;

const TOOLS = { mcp: 'kavrino_read_script', 'kavrino-harness-mcp': 'exec_command', 'obsidian-mcp': 'search_notes' };

describe('a request line dense with small values on the stdio MCP servers', { concurrency: true }, () => {
  for (const s of STDIO_SERVERS) {
    test(`${s.name}: a dense call refused within five times the line, other shapes read within three`, async (t) => {
      const top = await makeTempDir();
      const { child, out, answer: answerTo, exited } = startStdioServer(s.args(top), top, env(top));
      try {
        const answer = async (id) => {
          const got = await answerTo(id, 120000);
          assert.ok(got, `no answer to ${id}: ${out().slice(0, 500)}`);
          return got;
        };
        child.stdin.write(`${initLine(1)}\n`);
        assert.ok((await answer(1))?.result, out().slice(0, 500));
        await fs.writeFile(`/proc/${child.pid}/clear_refs`, '5');
        const before = await status(child, 'VmRSS');
        child.stdin.write(`${denseCall(5, TOOLS[s.name])}\n`);
        const refused = await answer(5);
        const grown = (await status(child, 'VmHWM')) - before;
        t.diagnostic(`peak growth ${(grown / MiB).toFixed(1)} MiB, ${(grown / LINE).toFixed(2)} times the line`);
        assert.equal(refused.error?.code, -32602, JSON.stringify(refused).slice(0, 300));
        assert.ok(grown <= BOUND, `peak resident memory grew by ${(grown / MiB).toFixed(1)} MiB for a ${LINE / MiB} MiB line`);
        for (const [id, shape] of [[8, 'many small members'], [9, 'a long name of invalid bytes']]) {
          await fs.writeFile(`/proc/${child.pid}/clear_refs`, '5');
          const start = await status(child, 'VmRSS');
          child.stdin.write(Buffer.concat([pingWith(id, shape), Buffer.from('\n')]));
          assert.deepEqual((await answer(id))?.result, {}, shape);
          const peak = (await status(child, 'VmHWM')) - start;
          t.diagnostic(`${shape}: peak growth ${(peak / LINE).toFixed(2)} times the line`);
          assert.ok(peak <= PING_BOUND, `${shape}: peak resident memory grew by ${(peak / MiB).toFixed(1)} MiB`);
        }
        child.stdin.write(`${initLine(7)}\n`);
        assert.ok((await answer(7))?.result, out().slice(0, 500));
        child.stdin.end();
        assert.equal(await within(exited, 20000, `${s.name} ending`), 0);
      } finally {
        child.kill('SIGKILL');
        await fs.rm(top, { recursive: true, force: true });
      }
    });
  }
});
