// Hostile local processes without the token: file tricks on /playtest-image, connection
// floods, slow bodies, endless chunk extensions and trailers, and floods of refused
// requests. The real image and the desktop's /health must still be served throughout.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { DEBUG_LOG, makeTempDir, rawConnect, startServer, within } from './lib/server.mjs';
import { identifyChild, readProc } from './lib/proc.mjs';

const MiB = 1024 * 1024;
// A small allocator quarantine, so that resident memory shows what the server keeps
// rather than what a sanitizer build holds back from reuse.
const SMALL_QUARANTINE = {
  ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'quarantine_size_mb=4', 'thread_local_quarantine_size_kb=64'].filter(Boolean).join(':'),
};

// The resident memory of a child of this test, read only while its pid is still that child's.
async function residentBytes(child) {
  const status = await readProc(await identifyChild(child), 'status');
  return parseInt(/VmRSS:\s+(\d+) kB/.exec(status)[1], 10) * 1024;
}



// Writes head, then pieces of filler until the server closes the connection or limit bytes
// have been handed over; answer is what came back.
async function flood(port, head, limit) {
  const sock = await rawConnect(port);
  const chunks = [];
  let closed = false;
  sock.on('data', (c) => chunks.push(c));
  const ended = new Promise((resolve) => sock.once('close', () => { closed = true; resolve(); }));
  sock.write(head);
  const piece = Buffer.alloc(64 * 1024, 'a');
  let sent = 0;
  while (!closed && sent < limit) {
    if (!sock.write(piece)) await Promise.race([new Promise((r) => sock.once('drain', r)), ended]);
    sent += piece.length;
  }
  if (!closed) sock.end();
  await within(ended, 10000, 'flood connection');
  return { sent, answer: Buffer.concat(chunks).toString('latin1') };
}

describe('playtest image tricks', () => {
  let server;
  let run;
  let outside;
  let sibling;
  before(async () => {
    server = await startServer();
    run = path.join(server.tmp, 'kavrino-run-e2e');
    await fs.mkdir(run);
    await fs.writeFile(path.join(run, 'shot.png'), 'PNG-REAL');
    outside = await makeTempDir();
    await fs.writeFile(path.join(outside, 'secret.png'), 'SECRET');
    await fs.symlink(outside, path.join(server.tmp, 'kavrino-run-link'));
    await fs.mkdir(path.join(run, 'deeper'));
    await fs.symlink(outside, path.join(run, 'deeper', 'kavrino-run-2'));
    // Another user's look-alike of the server's temporary folder.
    sibling = `${server.tmp}x`;
    await fs.mkdir(path.join(sibling, 'kavrino-run-1'), { recursive: true });
    await fs.writeFile(path.join(sibling, 'kavrino-run-1', 'shot.png'), 'SECRET');
    // Another account's picture planted in a playtest folder (giving it away needs root).
    if (process.getuid?.() === 0) {
      await fs.writeFile(path.join(run, 'theirs.png'), 'SECRET');
      await fs.chown(path.join(run, 'theirs.png'), 65534, 65534);
    }
  });
  after(async () => {
    await server?.close();
    await fs.rm(outside, { recursive: true, force: true });
    await fs.rm(sibling, { recursive: true, force: true });
  });

  const q = encodeURIComponent;
  const rows = [
    { name: 'the real playtest image', path: () => q(`${run}/shot.png`), status: 200, body: 'PNG-REAL' },
    { name: 'NUL in the name', path: () => `${q(`${run}/shot.png`)}%00.png`, status: 400 },
    { name: 'NUL in a folder', path: () => `${q(run)}%00${q('/../kavrino-run-link/secret.png')}`, status: 400 },
    { name: 'prefix look-alike of the temporary folder', path: () => q(`${sibling}/kavrino-run-1/shot.png`), status: 400 },
    { name: 'case variant of the temporary folder', path: () => q(`${server.tmp.toUpperCase()}/kavrino-run-e2e/shot.png`), status: 400 },
    { name: 'linked playtest folder', path: () => q(`${server.tmp}/kavrino-run-link/secret.png`), status: 500 },
    { name: 'link further down', path: () => q(`${run}/deeper/kavrino-run-2/secret.png`), status: 500 },
    { name: 'another account\'s file', path: () => q(`${run}/theirs.png`), status: 403, root: true },
  ];
  for (const row of rows) {
    test(row.name, { skip: row.root && process.getuid?.() !== 0 ? 'giving a file away needs root' : false }, async () => {
      const res = await server.request({ path: `/playtest-image?path=${row.path()}` });
      assert.equal(res.status, row.status, res.body);
      if (row.body) assert.equal(res.body, row.body);
      assert.ok(!res.body.includes('SECRET'), res.body);
    });
  }
});

describe('exhaustion without the token', () => {
  let server;
  let health;
  before(async () => {
    server = await startServer({ env: SMALL_QUARANTINE });
    // An exhausted server never answers; a starved one answers late: on two loaded cores
    // the desktop's /health waited up to 4.5 s behind the flood's 1,100 connections.
    health = () => within(server.request({ path: '/health', headers: ['X-Kavrino-Local-Token', server.token()] }), 20000, '/health');
  });
  after(() => server?.close());

  test('a connection flood with slow bodies leaves /health answering the desktop', async () => {
    const socks = [];
    const dribble = setInterval(() => {
      for (const s of socks) if (s.slow && !s.destroyed) s.write('x');
    }, 500);
    try {
      for (let i = 0; i < 1100; i++) {
        const sock = await rawConnect(server.port);
        if (i % 2 === 0) {
          sock.write(`GET /health HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\nX-Unfinished: `);
        } else {
          sock.slow = true;
          sock.write(`POST /path-mapping HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\nContent-Length: 1000000000\r\n\r\n{`);
        }
        socks.push(sock);
      }
      const res = await health();
      assert.equal(res.status, 200);
      assert.equal(JSON.parse(res.body).status, 'healthy');
    } finally {
      clearInterval(dribble);
      for (const s of socks) s.destroy();
    }
  });

  for (const [name, start] of [['chunk extension', '1;ext='], ['trailer', '1\r\nx\r\n0\r\nX-Trailer: ']]) {
    test(`an endless ${name} is closed at the cap with memory bounded`, async () => {
      const before = await residentBytes(server.child);
      const head = `POST /health HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\nTransfer-Encoding: chunked\r\n\r\n${start}`;
      const { sent } = await flood(server.port, head, 256 * MiB);
      assert.ok(sent < 256 * MiB, 'the server read the whole flood');
      const grown = (await residentBytes(server.child)) - before;
      assert.ok(grown < 32 * MiB, `resident memory grew by ${grown} bytes`);
      assert.equal((await health()).status, 200);
    });
  }

  test('1,000 refused long paths leave memory and the debug log bounded', async () => {
    const log = path.join(server.userData, DEBUG_LOG);
    const logBefore = (await fs.stat(log)).size;
    const batch = async () => {
      const agent = new http.Agent({ keepAlive: true, maxSockets: 16 });
      const statuses = new Map();
      try {
        let next = 0;
        const worker = async () => {
          while (next < 1000) {
            const i = next++;
            const res = await server.request({
              path: `/${i}-${'p'.repeat(100 * 1024)}`, headers: ['Origin', 'https://evil.example'], agent,
            });
            statuses.set(res.status, (statuses.get(res.status) ?? 0) + 1);
          }
        };
        await Promise.all(Array.from({ length: 16 }, worker));
      } finally {
        agent.destroy();
      }
      assert.deepEqual([...statuses], [[403, 1000]]);
    };
    // The first batch fills the per-thread allocator caches, whose size depends on how many
    // threads a loaded machine happened to run at once; what a second batch adds is what
    // the requests keep.
    await batch();
    const before = await residentBytes(server.child);
    await batch();
    const grown = (await residentBytes(server.child)) - before;
    assert.ok(grown < 48 * MiB, `resident memory grew by ${grown} bytes over the second 1,000`);
    const logged = (await fs.stat(log)).size - logBefore;
    assert.ok(logged < 2 * MiB, `the debug log grew by ${logged} bytes over 2,000 refusals`);
    assert.equal((await health()).status, 200);
  });
});
