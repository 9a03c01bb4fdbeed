// Inputs built to end the server or one of its stdio subcommands by size alone: a project
// folder nested thousands of levels deep pushed through chat sync, desktop messages over
// the connection's cap (under an address-space limit where one can be set), and request
// lines that never end sent to each stdio MCP server. Each must be refused or reported,
// and the process must go on answering.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { BIN, makeTempDir, startServer, within } from './lib/server.mjs';
import { attached, closeCode, closed, connect, frame, rawDesktop } from './lib/desktop.mjs';
import { identifyChild, readProc } from './lib/proc.mjs';
import { STDIO_SERVERS, initLine, startStdioServer, stdioEnv } from './lib/stdio_server.mjs';

const MiB = 1024 * 1024;
const CAP = 128 * MiB;
const TERMINAL = ['done', 'error', 'stopped'];


// Folders nested `levels` deep below root, made through directory descriptors (no path
// can name the bottom), with a file at the bottom.
const DEEP_TREE = `
import os, sys
root, levels = sys.argv[1], int(sys.argv[2])
fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
for _ in range(levels):
    os.mkdir('d', 0o700, dir_fd=fd)
    sub = os.open('d', os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
    os.close(fd)
    fd = sub
leaf = os.open('bottom.txt', os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600, dir_fd=fd)
os.write(leaf, b'bottom')
os.close(leaf)
`;

// A folder for the tree: in memory where the system offers one (removing thousands of
// nested folders from a disk takes half a minute), else in the temporary folder.
async function deepTreeFolder() {
  try {
    return await fs.mkdtemp('/dev/shm/kavrino-e2e-');
  } catch {
    return makeTempDir();
  }
}

describe('a project folder nested far deeper than any real one', () => {
  const LEVELS = 12000;
  let top;
  let project;
  let server;
  before(async () => {
    top = await deepTreeFolder();
    project = path.join(top, 'project');
    await fs.mkdir(project);
    await fs.writeFile(path.join(project, 'top.txt'), 'top');
    const made = spawnSync('python3', ['-c', DEEP_TREE, project, String(LEVELS)], { encoding: 'utf8' });
    assert.equal(made.status, 0, made.stderr);
    server = await startServer({ env: { HOME: path.join(top, 'home'), CODEX_HOME: path.join(top, 'codex'), CLAUDE_CONFIG_DIR: undefined } });
  });
  after(async () => {
    await server?.close();
    // rm walks by descriptors too; a path-based removal fails on the deep names.
    if (top) spawnSync('rm', ['-rf', top]);
  });

  test('the push reports the folder it did not enter and the server goes on', async () => {
    const res = await server.request({
      method: 'POST', path: '/chat-sync/push', headers: ['X-Kavrino-Local-Token', server.token()],
      body: JSON.stringify({ project_dir: project, dry_run: true, include_payload: true }),
    });
    assert.equal(res.status, 200, res.body);
    const { summary, snapshot, warnings } = JSON.parse(res.body);
    const files = snapshot.sections.project_files.files.map((f) => f.path);
    assert.ok(files.includes('top.txt'));
    // Walked down to the cap: one file at the top, none of the deep one.
    assert.equal(summary.project_file_count, 1);
    const deep = warnings.filter((w) => w.includes('folder too deep'));
    assert.equal(deep.length, 1, JSON.stringify(warnings).slice(0, 2000));
    assert.match(deep[0], /^skipped folder too deep: ".*\/d" \(over 128 levels\)$/);
    assert.equal((await server.request({ path: '/health' })).status, 200);
  });
});

// A copy of the binary's command under an address-space limit, when the binary can run
// under one at all (a sanitizer build reserves terabytes of address space at start).
async function limitedBinary(dir, limitBytes) {
  if (spawnSync('prlimit', ['--version'], { stdio: 'ignore' }).status !== 0) return { skip: 'prlimit is not installed' };
  const wrapper = path.join(dir, 'limited.sh');
  await fs.writeFile(wrapper, `#!/bin/sh\nexec prlimit --as=${limitBytes} -- "${BIN}" "$@"\n`, { mode: 0o700 });
  return { bin: wrapper };
}

describe('desktop messages over the cap', () => {
  for (const limited of [false, true]) {
    describe(limited ? 'under a 3 GiB address-space limit' : 'without a limit', () => {
      let server;
      let skip;
      let dir;
      before(async () => {
        dir = await makeTempDir();
        let bin;
        if (limited) {
          const got = await limitedBinary(dir, 3 * 1024 * MiB);
          if (got.skip) { skip = got.skip; return; }
          bin = got.bin;
        }
        try {
          server = await startServer({ bin, env: { KAVRINO_SERVICE_URL: 'http://127.0.0.1:9' } });
        } catch (e) {
          if (!limited) throw e;
          skip = `the binary does not start under an address-space limit (a sanitizer build?): ${e.message.split('\n')[0]}`;
        }
      });
      after(async () => {
        await server?.close();
        if (dir) await fs.rm(dir, { recursive: true, force: true });
      });

      // The server still answers HTTP, and a new desktop is served a prompt.
      async function stillServing() {
        assert.equal((await server.request({ path: '/health' })).status, 200);
        const ws = await attached(server, connect(server));
        const chat = `after-${Math.random().toString(36).slice(2)}`;
        ws.send(JSON.stringify({ type: 'prompt', provider: 'claude', session_id: chat, prompt: 'hello' }));
        assert.ok(await ws.next((m) => m.session_id === chat && TERMINAL.includes(m.type), 20000));
        ws.close();
        await closed(ws);
      }

      const cases = [
        // One frame that announces 200 MiB: refused at its header.
        { name: 'one 200 MiB frame', send: (s) => s.write(Buffer.concat([frame({ len: 200n << 20n }), Buffer.alloc(MiB, 0x61)])) },
        // Fragments each under the cap whose sum passes it: refused once the sum would.
        {
          name: '200 MiB in 25 MiB fragments',
          send: (s) => {
            const piece = Buffer.alloc(25 * MiB, 0x61);
            for (let i = 0; i < 8; i++) {
              if (!s.writable) return;
              s.write(frame({ opcode: i === 0 ? 1 : 0, fin: i === 7, payload: piece }));
            }
          },
        },
      ];
      for (const c of cases) {
        test(`${c.name}: closed with "message too big"`, async (t) => {
          if (skip) { t.skip(skip); return; }
          const { sock, ended } = await rawDesktop(server);
          try {
            c.send(sock);
            const bytes = await within(ended, 60000, 'the end of the connection');
            assert.equal(closeCode(bytes), 1009);
          } finally {
            sock.destroy();
          }
          await stillServing();
        });
      }

      test('a message just under the cap is read and handled', async (t) => {
        if (skip) { t.skip(skip); return; }
        const ws = await attached(server, connect(server));
        const chat = `big-${Math.random().toString(36).slice(2)}`;
        const head = JSON.stringify({ type: 'delete_session', session_id: chat, prompt: '' });
        const filler = 'x'.repeat(CAP - head.length - 1024);
        ws.send(`${head.slice(0, -2)}${filler}"}`);
        // A guard against a hang: parsing 128 MiB in a sanitizer build on a loaded machine
        // has taken more than a minute.
        await server.waitForLog({ test: () => server.stderr.includes(`Delete session requested for ${chat}`), toString: () => 'the delete' }, 180000);
        // The same connection goes on.
        const next = `small-${Math.random().toString(36).slice(2)}`;
        ws.send(JSON.stringify({ type: 'prompt', provider: 'claude', session_id: next, prompt: 'hello' }));
        assert.ok(await ws.next((m) => m.session_id === next && TERMINAL.includes(m.type), 20000));
        ws.close();
        await closed(ws);
      });
    });
  }
});

// The resident high-water mark of a child of this test, from /proc, read only while its pid
// is still that child's.
async function peakResident(child) {
  const status = await readProc(await identifyChild(child), 'status');
  return Number(/VmHWM:\s+(\d+) kB/.exec(status)[1]) * 1024;
}

describe('request lines that never end on the stdio MCP servers', { concurrency: true }, () => {
  const ENDLESS = 160 * MiB;
  // The vault server answers the same cap with the request's own id when it can find it.
  const codes = { mcp: -32700, 'kavrino-harness-mcp': -32700, 'obsidian-mcp': -32600 };
  for (const s of STDIO_SERVERS) {
    test(`${s.name}: refused, memory bounded, and the next request answered`, async () => {
      const top = await makeTempDir();
      const { child, out, lines, answer, exited } = startStdioServer(s.args(top), top, stdioEnv(top));
      try {
        // Once it has answered a first request, the process's own size is the baseline.
        child.stdin.write(`${initLine(1)}\n`);
        assert.ok((await answer(1))?.result, out().slice(0, 500));
        const baseline = await peakResident(child);
        // A request whose params never end, written with back-pressure so that the server,
        // not this process, holds what it keeps of the line.
        assert.ok(child.stdin.write('{"jsonrpc":"2.0","id":5,"method":"tools/list","params":{"pad":"'));
        const piece = Buffer.alloc(MiB, 0x78);
        for (let sent = 0; sent < ENDLESS; sent += piece.length) {
          if (!child.stdin.write(piece)) await new Promise((r) => child.stdin.once('drain', r));
        }
        // What it keeps is bounded by the 16 MiB cap (a sanitizer build holds freed memory a
        // while longer); without a cap it would hold the whole line.
        const grown = (await peakResident(child)) - baseline;
        assert.ok(grown < 100 * MiB, `peak resident memory grew by ${grown} bytes over a ${ENDLESS}-byte line`);
        child.stdin.write(`\n${initLine(7)}\n`);
        assert.ok((await answer(7))?.result, out().slice(0, 500));
        const errors = lines().filter((l) => l.error);
        assert.equal(errors.length, 1, `the over-long line is answered once: ${out().slice(0, 500)}`);
        assert.equal(errors[0].error.code, codes[s.name]);
        child.stdin.end();
        assert.equal(await within(exited, 20000, `${s.name} ending`), 0);
      } finally {
        child.kill('SIGKILL');
        await fs.rm(top, { recursive: true, force: true });
      }
    });
  }
});
