// The managed Claude Code: reinstalled and upgraded from a fake release bucket over https
// (the real Claude Code executable as the release file), its failures, the `check` and
// `setup` subcommands over planted install states, and the routes' security.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs/promises';
import http from 'node:http';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { makeTempDir, startServer, runToExit } from './lib/server.mjs';
import { CLI, missing, startWithCLI, turn, terminals } from './lib/claude_cli.mjs';
import { startMockMessagesAPI } from './lib/mock_messages_api.mjs';
import { startBucket, sha256File } from '../fakes/claude_release_bucket.mjs';

function parseEvents(body) {
  return body.split('\n\n').filter((b) => b.trim()).map((block) => {
    const lines = block.split('\n');
    return {
      event: lines.find((l) => l.startsWith('event: '))?.slice(7),
      data: lines.filter((l) => l.startsWith('data: ')).map((l) => l.slice(6)).join('\n'),
    };
  });
}

async function folders() {
  const top = await makeTempDir();
  for (const d of ['home', 'config', 'tmp', 'data']) await fs.mkdir(path.join(top, d));
  return top;
}

function envFor(top, bucket, extra = {}) {
  return {
    HOME: path.join(top, 'home'), XDG_CONFIG_HOME: path.join(top, 'config'), CODEX_HOME: path.join(top, 'home/.codex'),
    PATH: '/usr/bin:/bin', SSL_CERT_FILE: bucket?.certFile,
    KAVRINO_CLAUDE_INSTALL_SCRIPT_URL: bucket?.scriptURL ?? 'https://127.0.0.1:1/install.ps1',
    KAVRINO_CLAUDE_RELEASE_BASE_URL: 'https://127.0.0.1:1/none',
    ...extra,
  };
}

const post = (server, route, headers = []) =>
  server.request({ method: 'POST', path: route, headers: ['X-Kavrino-Local-Token', server.token(), ...headers] });

// Another process holding the install lock: `flock` and its `sleep`, which shares the
// locked descriptor, in a process group of their own so that release() ends both.
async function holdLock(lock) {
  const child = spawn('flock', ['-x', lock, 'sleep', '120'], { stdio: 'ignore', detached: true });
  const exited = new Promise((r) => child.once('exit', r));
  while (!existsSync(lock) || spawnSync('flock', ['-n', lock, 'true']).status === 0) await new Promise((r) => setTimeout(r, 25));
  return {
    // Returns once the lock is let go: flock's exit alone does not say so, since the kill
    // may reach its `sleep` a moment later on a loaded machine.
    release: async () => {
      try { process.kill(-child.pid, 'SIGKILL'); } catch {}
      await exited;
      const deadline = Date.now() + 10000;
      while (groupRunning(child.pid)) {
        if (Date.now() > deadline) throw new Error(`the lock holder's group ${child.pid} outlived its kill`);
        await new Promise((r) => setTimeout(r, 10));
      }
    },
  };
}

// Whether a process of group pgid is still running (not yet exited: a zombie has let go of
// its descriptors).
function groupRunning(pgid) {
  return readdirSync('/proc').some((name) => {
    if (!/^\d+$/.test(name)) return false;
    let stat;
    try { stat = readFileSync(`/proc/${name}/stat`, 'utf8'); } catch { return false; }
    // pid (comm) state ppid pgrp ...
    const [state, , pgrp] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(pgrp) === pgid && state !== 'Z' && state !== 'X';
  });
}

// A small stand-in release for the failure cases: it runs, as Claude Code's --version does.
async function scriptRelease(top, text = 'echo "9.9.9 (Claude Code)"') {
  const file = path.join(top, 'release-claude');
  await fs.writeFile(file, `#!/bin/sh\n${text}\n`, { mode: 0o755 });
  return file;
}

// The parts share no server, bucket or folder, so they run side by side.
describe('managed Claude Code install', { concurrency: true }, () => {
  describe('managed Claude Code from the real release file', { skip: missing }, () => {
    let top, bucket, server;
    before(async () => {
      top = await folders();
      bucket = await startBucket({ file: CLI, version: '2.1.346' });
      server = await startServer({ userData: path.join(top, 'data'), env: envFor(top, bucket) });
    });
    after(async () => {
      await server?.close();
      await bucket?.close();
      await fs.rm(top, { recursive: true, force: true });
    });

    test('a streamed reinstall installs the verified release, then the upgrade finds it current', async () => {
      const res = await post(server, '/setup/reinstall-claude', ['Accept', 'text/event-stream']);
      assert.equal(res.status, 200);
      assert.equal(res.headers['content-type'], 'text/event-stream');
      const events = parseEvents(res.body);
      const stages = [...new Set(events.filter((e) => e.event === 'progress').map((e) => JSON.parse(e.data).stage))];
      assert.deepEqual(stages, ['resolving_release', 'fetching_manifest', 'downloading', 'installing']);
      const results = events.filter((e) => e.event === 'result');
      assert.equal(results.length, 1);
      assert.equal(events.at(-1).event, 'result');
      assert.deepEqual(JSON.parse(results[0].data), { error: '', success: true, verify_output: 'ok', version: '2.1.346' });
      const P = path.join(top, 'data/claude/claude');
      assert.equal(sha256File(P), bucket.digest);
      assert.equal(JSON.parse(readFileSync(path.join(top, 'data/claude/version.json'), 'utf8')).version, '2.1.346');
      const left = (await fs.readdir(path.join(top, 'data/claude'))).sort();
      assert.deepEqual(left, ['.claude-install.lock', 'claude', 'version.json']);

      const up = await post(server, '/upgrade-claude');
      assert.equal(up.status, 200);
      assert.deepEqual(parseEvents(up.body), [
        { event: 'output', data: 'Checking for Claude Code updates...' },
        { event: 'output', data: 'Claude CLI is already up to date (2.1.346).' },
        { event: 'done', data: 'success' },
      ]);

      // The installed file passes the console check with a saved sign-in.
      await fs.mkdir(path.join(top, 'home/.claude'), { recursive: true });
      await fs.writeFile(path.join(top, 'home/.claude/.credentials.json'), '{}');
      const setup = await runToExit({ args: ['setup'], env: { ...envFor(top, bucket), KAVRINO_USERDATA: path.join(top, 'data') } });
      assert.equal(setup.code, 0, setup.stderr);
      assert.deepEqual(setup.stdout.split('\n').slice(0, -1), [
        'Kavrino Ruroz Setup', '===================', '', 'Checking Claude CLI installation...',
        '✓ Claude CLI is installed and configured', '', 'Setup complete! Run the server with:', '  ./kavrino-ruroz',
      ]);
    });
  });

  // One server and bucket whose state the tests pass on, in order.
  describe('managed Claude Code install failures', { concurrency: false }, () => {
    let top, bucket, server, P;
    before(async () => {
      top = await folders();
      bucket = await startBucket({ file: await scriptRelease(top), version: '9.9.9' });
      server = await startServer({
        userData: path.join(top, 'data'),
        env: envFor(top, bucket, { KAVRINO_CLAUDE_DOWNLOAD_STALL_FOR_TESTING: '4000' }),
      });
      P = path.join(top, 'data/claude/claude');
      await fs.mkdir(path.dirname(P), { recursive: true });
    });
    after(async () => {
      await server?.close();
      await bucket?.close();
      await fs.rm(top, { recursive: true, force: true });
    });

    const reinstall = async () => {
      const res = await post(server, '/setup/reinstall-claude');
      assert.equal(res.headers['content-type'], 'application/json');
      return { status: res.status, ...JSON.parse(res.body) };
    };

    test('both routes refuse a missing token and a foreign origin', async () => {
      for (const route of ['/upgrade-claude', '/setup/reinstall-claude']) {
        const bare = await server.request({ method: 'POST', path: route });
        assert.equal(bare.status, 401, route);
        const foreign = await server.request({ method: 'POST', path: route, headers: ['X-Kavrino-Local-Token', server.token(), 'Origin', 'https://evil.example'] });
        assert.equal(foreign.status, 403, route);
        const get = await server.request({ path: route, headers: ['X-Kavrino-Local-Token', server.token()] });
        assert.equal(get.status, 405, route);
      }
      assert.equal(bucket.served, 0);
    });

    test('failed downloads leave the previous executable untouched and nothing beside it', async () => {
      await fs.writeFile(P, '#!/bin/sh\necho "1.0.0 (Claude Code)"\n', { mode: 0o755 });
      const before = readFileSync(P);
      const cases = [
        { mode: { checksum: 'ab'.repeat(32) }, error: `Claude Code reinstall failed: checksum mismatch (got ${bucket.digest}, want ${'ab'.repeat(32)}) — refusing to install a corrupted download`, requests: 1 },
        { mode: { fail503: 3 }, error: /^Claude Code reinstall failed: download failed: GET https:\/\/127\.0\.0\.1:\d+\/b\/9\.9\.9\/linux-\w+\/claude: HTTP 503$/, requests: 3 },
        { mode: { status: 404 }, error: /download failed: GET .*: HTTP 404$/, requests: 1 },
        { mode: { oversize: true }, error: /download failed: download is too large \(1073741825 bytes; limit 1073741824\)$/, requests: 1 },
        { mode: { stall: true }, error: /download failed: download stalled: no data received for 4s$/, requests: 3 },
        { mode: { manifestToHttp: true }, error: /^Claude Code reinstall failed: could not fetch the release manifest: /, requests: 0 },
      ];
      for (const c of cases) {
        bucket.mode = c.mode;
        const before503 = bucket.fileRequests().length;
        const r = await reinstall();
        assert.equal(r.success, false, JSON.stringify(c.mode));
        assert.equal(r.version, '9.9.9');
        if (typeof c.error === 'string') assert.equal(r.error, c.error);
        else assert.match(r.error, c.error);
        assert.equal(bucket.fileRequests().length - before503, c.requests, JSON.stringify(c.mode));
        assert.deepEqual(readFileSync(P), before);
        assert.deepEqual((await fs.readdir(path.dirname(P))).sort(), ['.claude-install.lock', 'claude']);
      }
      bucket.mode = {};
      bucket.latest = '../../etc';
      const bad = await reinstall();
      assert.match(bad.error, /^Claude Code reinstall failed: could not resolve the latest Claude Code version: latest Claude Code release is not a version: "..\/..\/etc"$/);
      bucket.latest = '9.9.9';
    });

    test('one install at a time: concurrent requests are refused, a client that leaves cancels, another process makes it wait', async () => {
      await fs.writeFile(P, '#!/bin/sh\necho "1.0.0 (Claude Code)"\n', { mode: 0o755 });
      bucket.mode = { stall: true };
      const from = bucket.fileRequests().length;
      const first = http.request({ host: '127.0.0.1', port: server.port, method: 'POST', path: '/setup/reinstall-claude',
        headers: { 'X-Kavrino-Local-Token': server.token(), Accept: 'text/event-stream' } });
      first.on('error', () => {});
      first.end();
      for (let i = 0; i < 400 && bucket.fileRequests().length === from; i++) await new Promise((r) => setTimeout(r, 25));
      assert.ok(bucket.fileRequests().length > from, 'the download began');
      const busy = await reinstall();
      assert.deepEqual(busy, { status: 409, error: 'Claude Code reinstall is already in progress', success: false, verify_output: '', version: '' });
      const upgrade = await post(server, '/upgrade-claude');
      assert.equal(upgrade.status, 409);
      assert.deepEqual(parseEvents(upgrade.body), [{ event: 'error', data: 'A Claude Code reinstall is already running' }, { event: 'done', data: 'error' }]);
      // The desktop leaves mid-download.
      first.destroy();
      // The cancelled install removes its candidate and frees the route.
      bucket.mode = {};
      let next;
      for (let i = 0; i < 200; i++) {
        next = await reinstall();
        if (next.status !== 409) break;
        await new Promise((r) => setTimeout(r, 25));
      }
      assert.equal(next.success, true, JSON.stringify(next));
      assert.deepEqual((await fs.readdir(path.dirname(P))).sort(), ['.claude-install.lock', 'claude', 'version.json']);

      // Another process holds the install lock: the request waits for it.
      const lock = path.join(path.dirname(P), '.claude-install.lock');
      const holder = await holdLock(lock);
      try {
        const logged = bucket.log.length;
        const waiting = reinstall();
        let settled = false;
        waiting.then(() => { settled = true; }, () => { settled = true; });
        await new Promise((r) => setTimeout(r, 500));
        assert.equal(settled, false);
        assert.equal(bucket.log.length, logged, 'nothing fetched while another process installs');
        await holder.release();
        assert.equal((await waiting).success, true);
      } finally {
        await holder.release();
      }
    });

    test('a body cut short resumes on the next attempt; a failing replacement is rolled back', async () => {
      await fs.writeFile(P, '#!/bin/sh\necho "1.0.0 (Claude Code)"\n', { mode: 0o755 });
      bucket.mode = { cutShort: true };
      const from = bucket.fileRequests().length;
      const ok = await reinstall();
      assert.deepEqual(ok, { status: 200, error: '', success: true, verify_output: 'ok', version: '9.9.9' });
      const requests = bucket.fileRequests().slice(from);
      assert.equal(requests.length, 2, requests.join('\n'));
      assert.match(requests[1], / bytes=\d+-$/);
      assert.equal(sha256File(P), bucket.digest);

      // A release that fails its run check: the previous file comes back.
      const previous = readFileSync(P);
      const failing = await scriptRelease(top, 'echo "crashed on start"; exit 7');
      await bucket.close();
      bucket = await startBucket({ file: failing, version: '9.9.9' });
      await server.close();
      server = await startServer({ userData: path.join(top, 'data'), env: envFor(top, bucket) });
      const r = await reinstall();
      assert.equal(r.success, false);
      assert.equal(r.verify_output, '--version probe failed: exit status 7 (crashed on start)');
      assert.equal(r.error, 'Claude Code replacement failed verification; the previous installation was restored: --version probe failed: exit status 7 (crashed on start)');
      assert.deepEqual(readFileSync(P), previous);
      assert.deepEqual((await fs.readdir(path.dirname(P))).sort(), ['.claude-install.lock', 'claude', 'version.json']);

      // A first install of it leaves no file at all.
      await fs.rm(path.dirname(P), { recursive: true });
      const first = await reinstall();
      assert.equal(first.success, false);
      assert.ok(!existsSync(P));
    });
  });

  describe('the check subcommand over planted install states', { concurrency: true }, () => {
    const good = '#!/bin/sh\necho "2.0.0 (Claude Code)"\n';
    const bad = '#!/bin/sh\nexit 9\n';
    const journal = (P, fields) => JSON.stringify({
      journal_version: 1, version: '2.0.0', candidate_path: `${P}.reinstall-tmp`, previous_path: `${P}.reinstall-previous-100`,
      had_previous: true, phase: 'previous_moved', ...fields,
    });

    async function check(files, { lockHeld = false } = {}) {
      const top = await folders();
      const dir = path.join(top, 'data/claude');
      await fs.mkdir(dir, { recursive: true });
      const P = path.join(dir, 'claude');
      for (const [name, body] of Object.entries(files(P))) await fs.writeFile(path.join(dir, name), body, { mode: 0o755 });
      await fs.mkdir(path.join(top, 'home/.claude'), { recursive: true });
      await fs.writeFile(path.join(top, 'home/.claude/.credentials.json'), '{}');
      let holder;
      if (lockHeld) {
        holder = await holdLock(path.join(dir, '.claude-install.lock'));
      }
      try {
        const r = await runToExit({ args: ['check'], env: { ...envFor(top), KAVRINO_USERDATA: path.join(top, 'data') } });
        return { ...r, P, files: (await fs.readdir(dir)).filter((n) => n !== '.claude-install.lock').sort(), body: existsSync(P) ? readFileSync(P, 'utf8') : null };
      } finally {
        await holder?.release();
        await fs.rm(top, { recursive: true, force: true });
      }
    }

    test('interrupted installs end in their outcome', async () => {
      const rows = [
        { name: 'old set aside, candidate staged', files: (P) => ({ 'claude.reinstall-previous-100': good, 'claude.reinstall-tmp': good, 'claude.reinstall-state.json': journal(P, { phase: 'prepared' }) }) },
        { name: 'new active but failing', files: (P) => ({ claude: bad, 'claude.reinstall-previous-100': good, 'claude.reinstall-state.json': journal(P, { phase: 'candidate_active' }) }) },
        { name: 'first install, candidate staged', files: (P) => ({ 'claude.reinstall-tmp': good, 'claude.reinstall-state.json': journal(P, { had_previous: false, phase: 'prepared' }) }), extra: ['version.json'] },
        { name: 'previous copy without journal', files: () => ({ claude: good, 'claude.reinstall-previous-7': good }) },
      ];
      for (const row of rows) {
        const r = await check(row.files);
        assert.equal(r.code, 0, `${row.name}\n${r.stderr}`);
        assert.match(r.stdout, /✓ Claude CLI is installed and configured/);
        assert.deepEqual(r.files, ['claude', ...(row.extra ?? [])], row.name);
        assert.equal(r.body, good, row.name);
      }
    });

    test('journals it cannot trust fail the check and move nothing', async () => {
      const rows = [
        { fields: { journal_version: 2 }, text: 'unsupported Claude install journal version 2' },
        { fields: { phase: 'done' }, text: 'invalid Claude install phase "done"' },
        { fields: { previous_path: '/tmp/claude.reinstall-previous-1' }, text: 'invalid Claude install previous path "/tmp/claude.reinstall-previous-1"' },
        { fields: (P) => ({ candidate_path: `${path.dirname(P)}/CLAUDE.reinstall-tmp` }), text: 'invalid Claude install candidate path' },
      ];
      for (const row of rows) {
        const r = await check((P) => ({ claude: bad, 'claude.reinstall-previous-100': good,
          'claude.reinstall-state.json': journal(P, typeof row.fields === 'function' ? row.fields(P) : row.fields) }));
        assert.equal(r.code, 1, r.stderr);
        assert.ok(r.stderr.includes(`Claude install recovery failed: read Claude install journal: ${row.text}`), r.stderr);
        assert.deepEqual(r.files, ['claude', 'claude.reinstall-previous-100', 'claude.reinstall-state.json']);
        assert.equal(r.body, bad);
      }
    });

    test('another process holding the install lock is passed over', async () => {
      const r = await check(() => ({ claude: good }), { lockHeld: true });
      assert.equal(r.code, 0, r.stderr);
      assert.match(r.stderr, /Claude install recovery skipped: another Kavrino process is installing or recovering Claude Code/);
    });

    test('setup without Claude Code prints the install hint', async () => {
      const top = await folders();
      try {
        const r = await runToExit({ args: ['setup'], env: envFor(top) });
        assert.equal(r.code, 1);
        const lines = r.stdout.split('\n');
        assert.equal(lines.at(-3), 'To install Claude CLI:');
        assert.match(lines.at(-2), /^ {2}https:\/\//);
        assert.ok(!r.stdout.includes('Setup complete'));
      } finally {
        await fs.rm(top, { recursive: true, force: true });
      }
    });
  });

  describe('another process installing through the start-up', { skip: missing }, () => {
    test('launches of the managed CLI are refused until the lock is released; a claude on PATH is never used', async () => {
      const api = await startMockMessagesAPI();
      let holder, h;
      const bin = await makeTempDir();
      const marker = path.join(bin, 'used');
      await fs.writeFile(path.join(bin, 'claude'), `#!/bin/sh\ntouch "${marker}"\nexit 1\n`, { mode: 0o755 });
      try {
        h = await startWithCLI(api, { KAVRINO_CLAUDE_STARTUP_RECOVERY_LIMIT_FOR_TESTING: '3000', PATH: `${bin}:/usr/bin:/bin` }, {
          beforeStart: async (userData) => { holder = await holdLock(path.join(userData, 'claude/.claude-install.lock')); },
          checkDone: false,  // the refusal while the check runs is what this test looks at
        });
        const early = await turn(h, 'chat-lock', 'ping');
        assert.match(JSON.stringify(early), /managed Claude Code (is still finishing its startup check|installation or recovery is still running in another Kavrino process)\. Try again shortly/);
        await h.server.waitForLog('[SETUP] Managed Claude install recovery is active in another Kavrino process');
        const held = await turn(h, 'chat-lock', 'ping');
        assert.match(JSON.stringify(held), /managed Claude Code installation or recovery is still running in another Kavrino process\. Try again shortly/);
        await holder.release();
        const ok = await turn(h, 'chat-lock', 'ping');
        assert.deepEqual(terminals(ok).map((m) => m.type), ['done'], JSON.stringify(ok));
        assert.ok(!existsSync(marker), 'the claude on PATH was run');
      } finally {
        await holder?.release();
        await h?.close();
        await api.close();
        await fs.rm(bin, { recursive: true, force: true });
      }
    });
  });
});
