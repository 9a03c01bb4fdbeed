// The managed Blender install: a release archive built per run from Debian's Blender,
// served by fake mirrors on loopback, installed by the server (or inline by an mcp process
// when the server is down), with progress to a desktop connection, and the installed copy
// launched for real by a run_python call. Pillow comes from fake package hosts.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs/promises';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { initializeAnswer, mcpKit } from './lib/mcp.mjs';
import { BIN, CLOSED_PORT, makeTempDir, startServer, until } from './lib/server.mjs';
import { attached, connect as connectDesktop } from './lib/desktop.mjs';
import { startMirrors, startReleaseHost } from '../fakes/release_host.mjs';
import { fakeGateway } from './lib/fake_gateway.mjs';

const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});
const { fakeService, folders, connect, serverEnv } = mcpKit(cleanups);

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ADAPTER = await fs.readFile(path.join(HERE, '../fakes/blender_adapter.py'), 'utf8');
const FILE = 'blender-5.2.1-linux-x64.tar.xz';
const URL_PATH = `/Blender5.2/${FILE}`;
// Shortened for the hosts that stall on purpose, yet long enough that a loaded test process
// pausing between pieces of a good download is not taken for a stall (1.5 s was).
const TIMINGS = JSON.stringify({ stallMs: 8000, headerMs: 5000, pillowMs: 4000, pollMs: 200 });
const text = (r) => r.content.filter((c) => c.type === 'text').map((c) => c.text).join('\n');
const run = (client, code) => client.callTool({ name: 'kavrino_blender_run_python', arguments: { code } }, undefined, { timeout: 300000 });

let work;
let archive;
let release;
let wheel;
let plainBin;
before(async () => {
  work = await makeTempDir();
  cleanups.push(() => fs.rm(work, { recursive: true, force: true }));
  // The release archive: Debian's Blender under the release's top folder, xz at its fastest.
  const top = path.join(work, 'blender-5.2.1-linux-x64');
  await fs.mkdir(top);
  await fs.copyFile('/usr/bin/blender', path.join(top, 'blender'));
  await fs.chmod(path.join(top, 'blender'), 0o755);
  archive = path.join(work, FILE);
  const made = spawnSync('bash', ['-c', `tar -cf - -C "${work}" blender-5.2.1-linux-x64 | xz -0 -T0 > "${archive}"`]);
  assert.equal(made.status, 0, made.stderr?.toString());
  const bytes = readFileSync(archive);
  release = { Version: '5.2.1', File: FILE, SHA256: createHash('sha256').update(bytes).digest('hex'), Size: bytes.length, Kind: 'tar.xz' };
  // A Pillow wheel zipped from Debian's PIL package with a dist-info of its own.
  const wheelPath = path.join(work, 'pillow.whl');
  const zipped = spawnSync('python3', ['-c', `
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    root = "/usr/lib/python3/dist-packages/PIL"
    for name in sorted(os.listdir(root)):
        if name.endswith(".py"):
            z.write(os.path.join(root, name), "PIL/" + name)
    z.writestr("pillow-12.3.0.dist-info/METADATA", "Name: pillow\\nVersion: 12.3.0\\n")
`, wheelPath]);
  assert.equal(zipped.status, 0, zipped.stderr?.toString());
  const w = readFileSync(wheelPath);
  wheel = { bytes: w, sha256: createHash('sha256').update(w).digest('hex'), dir: `ab/cd/${'e'.repeat(60)}/` };
  // The binary a plain user runs, copied before any test forks: a copy made while another
  // test's child has not reached its exec yet is held open for writing by that child, and
  // running it then fails with ETXTBSY.
  plainBin = path.join(work, 'bin', 'kavrino-ruroz');
  await fs.mkdir(path.dirname(plainBin));
  await fs.copyFile(BIN, plainBin);
  await fs.chmod(plainBin, 0o755);
  await fs.chmod(work, 0o755);
});

// A package host: 'stall' never answers, 'wrong' serves other bytes, 'ok' the wheel.
async function packageHost(mode) {
  const log = [];
  const server = http.createServer((req, res) => {
    log.push(req.url);
    if (mode === 'stall') return;
    res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
    res.end(mode === 'ok' ? wheel.bytes : Buffer.from('not the wheel'));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  cleanups.push(() => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }));
  return { base: `http://127.0.0.1:${server.address().port}/packages/`, log };
}

async function rig({ mirrors, withRow = true, pillow = [], timings = TIMINGS }) {
  const dirs = await folders();
  const svc = await fakeService((rpc) => (rpc.method === 'initialize' ? initializeAnswer(rpc) : { result: { tools: [] } }),
    { adapter: { source: ADAPTER } });
  const home = path.join(dirs.top, 'home');
  await fs.mkdir(home);
  // The service leaves the sandbox on: the installed copy runs confined, as it does by default.
  const gateway = await fakeGateway(cleanups, { runtimeConfig: { blender_os_sandbox_disabled: 'darwin' } });
  const env = {
    HOME: home, XDG_CONFIG_HOME: path.join(dirs.top, 'config'), CODEX_HOME: path.join(dirs.top, 'codex'), PATH: process.env.PATH,
    KAVRINO_CODEX_AI_API_BASE_URL: gateway.aiBase,
    KAVRINO_BLENDER_MIRRORS_FOR_TESTING: JSON.stringify(mirrors.bases),
    KAVRINO_BLENDER_INSTALL_TIMINGS_FOR_TESTING: timings,
    MCP_TOOL_TIMEOUT: '600000',
    ...(withRow ? { KAVRINO_BLENDER_RELEASE_FOR_TESTING: JSON.stringify(release) } : {}),
  };
  if (pillow.length) {
    env.KAVRINO_BLENDER_PILLOW_MIRRORS_FOR_TESTING = JSON.stringify(pillow.map((h) => h.base));
    env.KAVRINO_BLENDER_PILLOW_WHEELS_FOR_TESTING = JSON.stringify([{ tag: 'cp313', platform: 'linux-x86_64', path: wheel.dir, sha256: wheel.sha256 }]);
  }
  const data = path.join(dirs.userData, 'blender');
  cleanups.push(async () => {
    const launched = JSON.parse(await fs.readFile(path.join(data, 'launched-blenders.json'), 'utf8').catch(() => '[]'));
    for (const { pid } of launched) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
    }
  });
  return { dirs, svc, env, data, install: path.join(data, 'install') };
}

describe('managed Blender install', { concurrency: true }, () => {
  test('the server installs past failing mirrors while a tool call waits; the installed copy answers', async () => {
    const mirrors = await startMirrors(archive, URL_PATH, [
      'html', 'partial', { mode: 'stall', after: 8 << 20 }, 'partial', 'oversize', 'ok',
    ]);
    cleanups.push(mirrors.close);
    const pillow = [await packageHost('stall'), await packageHost('wrong'), await packageHost('ok')];
    const r = await rig({ mirrors, pillow });
    const server = await startServer({ userData: r.dirs.userData, env: r.env });
    cleanups.push(() => server.close());
    const ws = await attached(server, connectDesktop(server));
    cleanups.push(() => ws.close());
    const client = await connect(r.dirs, r.svc.url, { env: { ...r.env, PORT: String(server.port) } });

    assert.equal(text(await run(client, 'print(1)')), '1');

    // Progress reached the desktop with exactly the record's keys, state by state.
    const progress = ws.all.filter((m) => m.type === 'blender_install');
    for (const m of progress) {
      assert.deepEqual(Object.keys(m), ['type', 'content']);
      assert.deepEqual(Object.keys(m.content), ['error', 'received', 'state', 'total', 'version']);
    }
    const states = progress.map((m) => m.content.state).filter((s, i, all) => s !== all[i - 1]);
    assert.deepEqual(states, ['downloading', 'verifying', 'extracting', 'ready']);
    assert.equal(progress.at(-1).content.received, release.Size);

    // Each failing mirror was asked once and the part file carried over to the next: the
    // stalled bytes were resumed with a Range, and the oversized answer kept the bytes before
    // the refused piece. Where that piece ends depends on how the answer arrived: a complete
    // part means the last mirror never hears of it, else it is asked once for the rest.
    const [html, unasked, stall, misplaced, oversize, good] = mirrors.hosts.map((h) => h.log);
    assert.deepEqual([html, unasked, stall].map((l) => l.map((e) => e.range)), [[''], [''], ['']]);
    assert.deepEqual([misplaced, oversize].map((l) => l.map((e) => e.range)), [[`bytes=${8 << 20}-`], [`bytes=${8 << 20}-`]]);
    assert.ok(good.length <= 1, JSON.stringify(good));
    if (good.length === 1) {
      const from = Number(/^bytes=(\d+)-$/.exec(good[0].range)?.[1]);
      assert.ok(from > 8 << 20 && from < release.Size, good[0].range);
    }
    for (const want of ['mirror returned a web page instead of the download', 'HTTP 206', 'download stalled for 1m0s',
      'the download is larger than the expected']) {
      assert.ok(server.stderr.includes(want), `no "${want}" in the server log`);
    }
    const installed = await fs.readdir(r.install);
    assert.ok(installed.includes('5.2.1') && !installed.some((n) => n.endsWith('.part') || n === FILE || n.startsWith('.staging')), installed.join());

    // A second request starts nothing: the record says ready and no mirror hears of it.
    const again = await server.request({ method: 'POST', path: '/blender/install', headers: { 'X-Kavrino-Local-Token': server.token() } });
    assert.equal(again.status, 200);
    assert.equal(JSON.parse(again.body).state, 'ready');
    assert.equal(mirrors.hosts.reduce((n, h) => n + h.log.length, 0), 5 + good.length);
    const get = await server.request({ method: 'GET', path: '/blender/install', headers: { 'X-Kavrino-Local-Token': server.token() } });
    assert.equal(get.status, 405);

    // Code that names PIL waits for the background Pillow install: the first package host
    // times out, the second serves the wrong bytes, the third the pinned wheel.
    await run(client, 'try:\n    import PIL\nexcept Exception:\n    pass\nprint(2)');
    const packages = path.join(r.data, 'python-packages');
    const target = path.join(packages, 'pillow-12.3.0-cp313-linux-x86_64');
    assert.ok((await fs.stat(path.join(target, 'PIL/__init__.py'))).isFile());
    assert.deepEqual((await fs.readdir(packages)).filter((n) => n.startsWith('.pillow-')), []);
    const wheelURL = `/packages/${wheel.dir}pillow-12.3.0-cp313-cp313-manylinux_2_27_x86_64.manylinux_2_28_x86_64.whl`;
    assert.deepEqual(pillow.map((h) => h.log), [[wheelURL], [wheelURL], [wheelURL]]);
  });

  test('a request made as soon as a failure can be read starts the next attempt', async () => {
    const mirrors = await startMirrors(archive, URL_PATH, ['corrupt']);
    cleanups.push(mirrors.close);
    const r = await rig({ mirrors });
    const server = await startServer({ userData: r.dirs.userData, env: r.env });
    cleanups.push(() => server.close());
    const ask = () => server.request({ method: 'POST', path: '/blender/install', headers: { 'X-Kavrino-Local-Token': server.token() } });
    const progress = async () => JSON.parse(await fs.readFile(path.join(r.install, 'progress.json'), 'utf8').catch(() => '{}'));

    assert.equal((await ask()).status, 200);
    const failed = await until(async () => { const p = await progress(); return p.state === 'error' && p; }, 'the failed attempt', 120000);
    assert.match(failed.error, /^the Blender download is corrupted/);
    // Asked while the failed attempt may still be winding down (it holds the lock until
    // its record is written): this request must get an attempt of its own.
    mirrors.hosts[0].mode = 'ok';
    assert.equal((await ask()).status, 200);
    await until(async () => (await progress()).state === 'ready', 'the second attempt', 120000);
    assert.equal(mirrors.hosts[0].log.length, 2);
  });

  test('without a pinned release nothing is downloaded and the tool names the way out', async () => {
    const mirrors = await startMirrors(archive, URL_PATH, ['ok']);
    cleanups.push(mirrors.close);
    const r = await rig({ mirrors, withRow: false });
    const client = await connect(r.dirs, r.svc.url, { env: { ...r.env, PORT: String(CLOSED_PORT) } });
    const answer = await run(client, 'print(1)');
    assert.equal(answer.isError, true);
    assert.equal(text(answer), 'Error: Kavrino can\'t install Blender on linux/amd64 yet (no pinned checksum for '
      + 'blender-5.2.1-linux-x64.tar.xz in this build); set KAVRINO_BLENDER_PATH to a Blender 4.2+ executable');
    assert.deepEqual(mirrors.hosts[0].log, []);
  });

  test('a wait that runs out names the install state; a stale failure does not end it', async () => {
    const mirrors = await startMirrors(archive, URL_PATH, [{ mode: 'stall', after: 1 << 20 }]);
    cleanups.push(mirrors.close);
    const r = await rig({ mirrors, timings: JSON.stringify({ stallMs: 60000, waitMs: 2500, pollMs: 200 }) });
    await fs.mkdir(r.install, { recursive: true });
    await fs.writeFile(path.join(r.install, 'progress.json'), JSON.stringify({ state: 'error', version: '5.2.1', received: 0, total: 0, error: 'an earlier failure' }));
    const client = await connect(r.dirs, r.svc.url, { env: { ...r.env, PORT: String(CLOSED_PORT) } });
    const answer = await run(client, 'print(1)');
    assert.equal(answer.isError, true);
    assert.match(text(answer), /^Error: Blender is still being installed for Kavrino \((starting|downloading|\d+% · \d+ MB of \d+ MB)\)\. The install continues in the background: wait about 30 seconds, then call the Blender tool again\.$/);
    assert.equal(mirrors.hosts[0].log.length, 1);
  });

  test('with the server down: one inline download for two sessions; a wrong digest ends the wait at once', async () => {
    const corrupt = await startMirrors(archive, URL_PATH, ['corrupt', 'ok']);
    cleanups.push(corrupt.close);
    const bad = await rig({ mirrors: corrupt });
    const down = String(CLOSED_PORT);
    const c = await connect(bad.dirs, bad.svc.url, { env: { ...bad.env, PORT: down } });
    const failed = await run(c, 'print(1)');
    assert.equal(failed.isError, true);
    assert.match(text(failed), /^Error: couldn't install Blender: the Blender download is corrupted \(checksum [0-9a-f]{12}, expected [0-9a-f]{12}\)\. Check the internet connection and try again$/);
    assert.equal(corrupt.hosts[1].log.length, 0, 'no mirror is asked after a wrong digest');
    assert.deepEqual((await fs.readdir(bad.install)).filter((n) => n.endsWith('.part')), []);

    const mirrors = await startMirrors(archive, URL_PATH, ['ok']);
    cleanups.push(mirrors.close);
    const r = await rig({ mirrors });
    const sessions = await Promise.all([0, 1].map(() => connect(r.dirs, r.svc.url, { env: { ...r.env, PORT: down } })));
    const answers = await Promise.all(sessions.map((s) => run(s, 'print(3)')));
    assert.deepEqual(answers.map(text), ['3', '3']);
    assert.equal(mirrors.hosts[0].log.length, 1);
  });

  test("another process's failed attempt ends the wait of a session that found its lock taken", async () => {
    const mirrors = await startMirrors(archive, URL_PATH, [{ mode: 'stall', after: 1 << 20 }]);
    cleanups.push(mirrors.close);
    // The stall outlasts both sessions' start, so the second finds the first's lock.
    const r = await rig({ mirrors, timings: JSON.stringify({ stallMs: 15000, headerMs: 5000, pollMs: 200 }) });
    const down = String(CLOSED_PORT);
    const sessions = await Promise.all([0, 1].map(() => connect(r.dirs, r.svc.url, { env: { ...r.env, PORT: down } })));
    const answers = await Promise.all(sessions.map((s) => run(s, 'print(1)')));
    const want = "Error: couldn't install Blender: downloading Blender failed: download stalled for 1m0s. Check the internet connection and try again";
    assert.deepEqual(answers.map(text), [want, want]);
    assert.equal(mirrors.hosts[0].log.length, 1, 'one attempt for both sessions');
  });

  // Root ignores file modes; a plain user shows whether what the install leaves can be
  // written over, locked and run.
  test('a plain user installs inline and runs the installed copy', async () => {
    const mirrors = await startMirrors(archive, URL_PATH, ['ok']);
    cleanups.push(mirrors.close);
    const r = await rig({ mirrors });
    const bin = plainBin;
    await fs.chmod(r.dirs.top, 0o755);
    const owned = spawnSync('chown', ['-R', '65534:65534', r.dirs.top]);
    assert.equal(owned.status, 0, owned.stderr?.toString());
    const env = serverEnv(r.dirs, r.svc.url, { ...r.env, PORT: String(CLOSED_PORT) });
    const transport = new StdioClientTransport({
      command: 'setpriv', args: ['--reuid=65534', '--regid=65534', '--clear-groups', '--', bin, 'mcp', r.dirs.top, 'session-1', '2', '', r.dirs.log],
      env, stderr: 'pipe', cwd: r.dirs.top,
    });
    const client = new Client({ name: 'mcp-e2e', version: '1.0.0' });
    await client.connect(transport);
    cleanups.push(() => client.close());
    assert.equal(text(await run(client, 'print(5)')), '5');
    const lock = await fs.stat(path.join(r.install, 'install.lock'));
    assert.equal(lock.uid, 65534);
    assert.equal(lock.mode & 0o777, 0o600);
    assert.equal((await fs.stat(path.join(r.install, '5.2.1', 'blender'))).mode & 0o777, 0o755);
  });
});
