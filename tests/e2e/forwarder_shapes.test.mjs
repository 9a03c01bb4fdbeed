// Bodies of hostile shapes posted to a forwarder route (`/path-mapping`, with the token):
// the server holds at most three times the body while it reads and forwards it. A body of
// many small members, or whose one name is huge, is refused with 413 within that bound; a
// large body of the usual shape reaches the desktop. Measured on the server's resident
// high-water mark, reset just before the post; each body on a fresh server.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { startServer } from './lib/server.mjs';
import { connect, attached, closed } from './lib/desktop.mjs';

const MiB = 1 << 20;
const SIZE = 32 * MiB;
// Besides the body: the sanitizer's and the threads' own bookkeeping, with its quarantine
// kept small so that the peak shows what the server holds. Records of every member took
// nearly twenty times such a body, a name of invalid bytes fifteen.
const BOUND = 3 * SIZE + 48 * MiB;

async function statusBytes(pid, field) {
  const text = await fs.readFile(`/proc/${pid}/status`, 'utf8');
  return Number(new RegExp(`${field}:\\s+(\\d+) kB`).exec(text)[1]) * 1024;
}

const shapes = [
  {
    name: 'many small members',
    body: () => {
      const parts = ['{"type":"x"'];
      for (let n = parts[0].length, i = 0; n < SIZE - 24; i++) {
        parts.push(`,"k${i}":0`);
        n += parts.at(-1).length;
      }
      return Buffer.from(`${parts.join('')}}`);
    },
    status: 413,
  },
  { name: 'one long name', body: () => Buffer.from(`{"${'n'.repeat(SIZE - 6)}":0}`), status: 413 },
  {
    name: 'one long name of invalid bytes',
    body: () => Buffer.concat([Buffer.from('{"'), Buffer.alloc(SIZE - 6, 0xff), Buffer.from('":0}')]),
    status: 413,
  },
  { name: 'one large value', body: () => Buffer.from(`{"type":"x","data":"${'A'.repeat(SIZE - 30)}"}`), status: 200 },
];

describe('forwarder route bodies of every shape', () => {
  for (const shape of shapes) {
    test(`${shape.name}: answered ${shape.status} within three times the body`, async (t) => {
      const asan = `${process.env.ASAN_OPTIONS ?? ''}:quarantine_size_mb=8`;
      const server = await startServer({ mode: 'required', env: { KAVRINO_SERVICE_URL: 'http://127.0.0.1:9', ASAN_OPTIONS: asan } });
      try {
        const ws = await attached(server, connect(server));
        const body = shape.body();
        await fs.writeFile(`/proc/${server.pid}/clear_refs`, '5');
        const before = await statusBytes(server.pid, 'VmRSS');
        const r = await server.request({
          method: 'POST', path: '/path-mapping', body,
          headers: ['X-Kavrino-Local-Token', server.token(), 'Content-Type', 'application/json'],
        });
        const grown = (await statusBytes(server.pid, 'VmHWM')) - before;
        t.diagnostic(`peak growth ${(grown / MiB).toFixed(1)} MiB, ${(grown / body.length).toFixed(2)} times the body`);
        assert.equal(r.status, shape.status, r.body?.toString().slice(0, 200));
        assert.ok(grown <= BOUND, `peak resident memory grew by ${(grown / MiB).toFixed(1)} MiB for a ${body.length / MiB} MiB body`);
        if (shape.status === 200) {
          const got = await ws.next((m) => m.type === 'path_mapping', 60000);
          assert.equal(got.data.length, SIZE - 30);
        }
        ws.close();
        await closed(ws);
      } finally {
        await server.close();
      }
    });
  }
});
