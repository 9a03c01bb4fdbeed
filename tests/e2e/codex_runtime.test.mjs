// Upkeep of the managed Codex runtime with the real Codex pair: launch copies under
// USERDATA/codex/runtime, code mode only for a matching pair, the pre-launch repair and its
// back-off, and the clean-up of stale copies in the background and at shutdown.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { createReadStream } from 'node:fs';
import fs from 'node:fs/promises';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { startMockResponsesAPI } from './lib/mock_responses_api.mjs';
import { startWithCodex, codexMissing, processesNaming, startFakeService, CODEX, CODE_MODE_HOST } from './lib/codex.mjs';
import { startServer, makeTempDir } from './lib/server.mjs';

const KEY = 'kavrino_test_e2eCodexKey0123456789';
const MAIN_ASSET = 'codex-x86_64-unknown-linux-musl.tar.gz';
const HOST_ASSET = 'codex-code-mode-host-x86_64-unknown-linux-musl.tar.gz';
const MARKER = 'kavrino helper engine runtime copy v1\n';
const HEX = '0123456789abcdef';

function prewarm(h, chat) {
  h.ws.send(JSON.stringify({ type: 'prewarm', provider: 'codex', session_id: chat, api_key: KEY, project_dir: h.project, model: 'gpt-5.4' }));
  return h.server.waitForLog(new RegExp(`\\[PREWARM\\] Codex session ${chat} warm in`), 90000);
}

async function sha256File(file) {
  const hash = createHash('sha256');
  for await (const chunk of createReadStream(file)) hash.update(chunk);
  return hash.digest('hex');
}

const exeOf = (pid) => fs.readlink(`/proc/${pid}/exe`);
const argsOf = async (pid) => (await fs.readFile(`/proc/${pid}/cmdline`, 'utf8')).split('\0');

// USERDATA/codex with the real pair (hard links: no 300 MB copy per test) and its record.
async function installPair(userData, { host = true } = {}) {
  const dir = path.join(userData, 'codex');
  await fs.mkdir(dir, { recursive: true });
  await fs.link(CODEX, path.join(dir, 'codex'));
  const record = { version: 'rust-v0.177.3', asset: MAIN_ASSET, runtimeAssets: [MAIN_ASSET], downloadedAt: '2026-01-01T00:00:00Z' };
  if (host) {
    await fs.link(CODE_MODE_HOST, path.join(dir, 'codex-code-mode-host'));
    record.runtimeAssets.push(HOST_ASSET);
    record.codeModeHostSha256 = await sha256File(CODE_MODE_HOST);
  }
  await fs.writeFile(path.join(dir, 'version.json'), JSON.stringify(record));
  return dir;
}

// A stale-looking launch copy: the given files, everything last changed `ageSec` ago.
async function makeCopy(runtime, name, files, ageSec = 3600) {
  const folder = path.join(runtime, name);
  await fs.mkdir(folder, { recursive: true });
  for (const [file, content] of Object.entries(files)) await fs.writeFile(path.join(folder, file), content, { mode: 0o755 });
  const when = new Date(Date.now() - ageSec * 1000);
  for (const file of await fs.readdir(folder)) await fs.lutimes(path.join(folder, file), when, when);
  await fs.utimes(folder, when, when);
  return folder;
}

// Every test has its own server and user data folder, so they run side by side.
describe('managed Codex runtime', { concurrency: true }, () => {
  describe('managed Codex runtime upkeep with the real Codex pair', { skip: codexMissing() }, () => {
    let api;
    let service;
    before(async () => {
      api = await startMockResponsesAPI();
      service = await startFakeService();
    });
    after(async () => {
      await api?.close();
      await service?.close();
    });

    test('the app-server runs from its launch copy with code mode on; a second launch copies nothing; SIGTERM clears idle copies and keeps used and unknown ones', async () => {
      const h = await startWithCodex(api, { service: service.url, env: { KAVRINO_CODEX_RUNTIME_CLEANUP: '0' } });
      let sleeper;
      try {
        await installPair(h.userData);
        await prewarm(h, 'chat-a');
        const [first] = h.appServers();
        const exe = await exeOf(first);
        assert.match(exe, new RegExp(`^${h.userData}/codex/runtime/0\\.177\\.3-[0-9a-f]{16}/codex$`));
        assert.ok(!(await argsOf(first)).includes('features.code_mode.enabled=false'), 'code mode stays on');
        const copyDir = path.dirname(exe);
        assert.equal(await fs.readFile(path.join(copyDir, '.kavrino-runtime-copy'), 'utf8'), MARKER);
        const inode = (await fs.stat(exe)).ino;

        await prewarm(h, 'chat-b');
        const second = h.appServers().find((pid) => pid !== first);
        assert.equal(await exeOf(second), exe);
        assert.equal((await fs.stat(exe)).ino, inode, 'the second launch copied nothing');

        const runtime = path.join(h.userData, 'codex', 'runtime');
        const idle = await makeCopy(runtime, `0.100.0-${HEX}`, { codex: 'old', '.kavrino-runtime-copy': MARKER }, 120);
        const fresh = await makeCopy(runtime, `0.101.0-${HEX}`, { codex: 'old' }, 5);
        const unknown = await makeCopy(runtime, `0.102.0-${HEX}`, { codex: 'old' }, 120);
        await fs.mkdir(path.join(unknown, 'sub'));
        const used = await makeCopy(runtime, `0.103.0-${HEX}`, { codex: await fs.readFile('/bin/sleep'), '.kavrino-runtime-copy': MARKER }, 120);
        sleeper = spawn(path.join(used, 'codex'), ['60'], { stdio: 'ignore' });
        await new Promise((resolve) => sleeper.once('spawn', resolve));

        for (const chat of ['chat-a', 'chat-b']) h.ws.send(JSON.stringify({ type: 'delete_session', session_id: chat }));
        assert.deepEqual(await processesNaming(h.project), [], 'both app-servers ended');
        await h.server.stop();
        assert.match(h.server.stderr, /\[CODEX\]\[RUNTIME-CLEANUP\] shutdown: candidates=4 removed=2 kept_current=0 kept_in_use=1 kept_recent=1 kept_unknown=1 remnants=0 remnants_done=0 failed=0 budget_expired=false skipped= bytes_freed=\d+/);
        await assert.rejects(fs.stat(copyDir), 'the idle current copy is removed');
        await assert.rejects(fs.stat(idle));
        for (const kept of [fresh, unknown, used]) await fs.stat(kept);
        await fs.stat(path.join(unknown, 'sub'));
      } finally {
        sleeper?.kill('SIGKILL');
        await h.close();
      }
    });

    test('without the host the copy runs with code mode off; a failed repair backs the next launch off without waiting', async () => {
      const h = await startWithCodex(api, {
        service: service.url,
        env: {
          KAVRINO_CODEX_RUNTIME_CLEANUP: '0',
          KAVRINO_CODEX_INSTALL_TIMINGS_FOR_TESTING: '{"stallMs":2000,"backoffMs":1}',
          KAVRINO_GITHUB_API_URL: 'http://127.0.0.1:9', KAVRINO_GITHUB_URL: 'http://127.0.0.1:9' },
      });
      try {
        await installPair(h.userData, { host: false });
        await prewarm(h, 'chat-a');
        const [pid] = h.appServers();
        assert.match(await exeOf(pid), /\/codex\/runtime\/0\.177\.3-[0-9a-f]{16}\/codex$/);
        assert.ok((await argsOf(pid)).includes('features.code_mode.enabled=false'));
        assert.match(h.server.stderr, /\[CODEX-UPGRADE\] Managed Codex runtime incomplete at ".*"; repairing before launch/);
        // The release host is unreachable and the pinned release is older: nothing completes it.
        assert.match(h.server.stderr, /\[CODEX-UPGRADE\] Launch repair finished but the runtime is still incomplete \(installed rust-v0\.177\.3\)/);
        await h.server.waitForLog('; scheduling background repair');
        await prewarm(h, 'chat-b');
        assert.match(h.server.stderr, /\[CODEX-UPGRADE\] Managed Codex runtime incomplete; launch repair in 15m0s backoff/);
        assert.equal(h.server.countLines('repairing before launch'), 1);
      } finally {
        await h.close();
      }
    });
  });

  describe('background clean-up of launch copies', () => {
    // A server whose user data folder has a managed executable and a runtime folder.
    async function withRuntime(env, prepare) {
      const top = await makeTempDir();
      const userData = path.join(top, 'userdata');
      await fs.mkdir(path.join(userData, 'codex'), { recursive: true });
      await fs.writeFile(path.join(userData, 'codex', 'codex'), '#!/bin/sh\necho codex-cli 0.160.0\n', { mode: 0o755 });
      const runtime = path.join(userData, 'codex', 'runtime');
      await fs.mkdir(runtime);
      const stale = await makeCopy(runtime, `0.100.0-${HEX}`, { codex: 'old', '.kavrino-runtime-copy': MARKER }, 25 * 3600);
      const recent = await makeCopy(runtime, `0.101.0-${HEX}`, { codex: 'old' }, 23 * 3600);
      const ctx = { top, userData, runtime, stale, recent };
      await prepare?.(ctx);
      ctx.server = await startServer({ userData, env: { KAVRINO_CODEX_CLEANUP_START_DELAY_FOR_TESTING: '50', ...env } });
      return ctx;
    }
    const finish = async (ctx) => {
      await ctx.server?.close();
      await fs.rm(ctx.top, { recursive: true, force: true });
    };

    test('removes a copy idle for a day, keeps one changed 23 hours ago', async () => {
      const ctx = await withRuntime({});
      try {
        await ctx.server.waitForLog(/\[CODEX\]\[RUNTIME-CLEANUP\] candidates=2 removed=1 kept_current=0 kept_in_use=0 kept_recent=1 kept_unknown=0 .* skipped= bytes_freed=41/);
        await assert.rejects(fs.stat(ctx.stale));
        await fs.stat(ctx.recent);
      } finally {
        await finish(ctx);
      }
    });

    test('a linked runtime folder is never cleaned', async () => {
      const ctx = await withRuntime({}, async (c) => {
        await fs.rename(c.runtime, `${c.runtime}-real`);
        await fs.symlink(`${c.runtime}-real`, c.runtime);
      });
      try {
        await ctx.server.waitForLog('[CODEX][RUNTIME-CLEANUP] skipped=root_redirected bytes_freed=0');
        await fs.stat(`${ctx.runtime}-real/0.100.0-${HEX}`);
      } finally {
        await finish(ctx);
      }
    });

    // flock(1) on the file until it is seen held from outside.
    async function holdWithFlock(file) {
      const holder = spawn('flock', [file, 'sleep', '60'], { stdio: 'ignore' });
      for (let i = 0; i < 200; i++) {
        const held = await new Promise((resolve) => {
          spawn('flock', ['-n', file, 'true']).on('exit', (code) => resolve(code !== 0));
        });
        if (held) break;
        await new Promise((r) => setTimeout(r, 20));
      }
      return holder;
    }

    test('a launch staging (its lock held) makes the clean-up move nothing, after its retries', async () => {
      let holder;
      const ctx = await withRuntime({}, async (c) => {
        holder = await holdWithFlock(path.join(c.userData, 'codex', '.runtime-copy.lock'));
      });
      try {
        await ctx.server.waitForLog(/\[CODEX\]\[RUNTIME-CLEANUP\] candidates=2 removed=0 .* kept_recent=1 .* skipped=launch_lock_held bytes_freed=0/);
        await fs.stat(ctx.stale);
      } finally {
        holder.kill('SIGKILL');
        await finish(ctx);
      }
    });

    test('another cleaner holding .cleanup.lock with flock(1) wins', async () => {
      let holder;
      const ctx = await withRuntime({}, async (c) => {
        holder = await holdWithFlock(path.join(c.runtime, '.cleanup.lock'));
      });
      try {
        await ctx.server.waitForLog('[CODEX][RUNTIME-CLEANUP] skipped=another_cleaner bytes_freed=0');
        await fs.stat(ctx.stale);
      } finally {
        holder.kill('SIGKILL');
        await finish(ctx);
      }
    });
  });
});
