// Start-up: the local token file, /health, the debug log, the auth mode variable, PORT=0.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import {
  BIN, DEBUG_LOG, TOKEN_FILE, listeningPorts, makeTempDir, md5File, startServer,
} from './lib/server.mjs';

const MiB = 1024 * 1024;
const TOKEN_RE = /^[0-9a-f]{64}\n$/;

async function withServer(opts, fn) {
  const server = await startServer(opts);
  try {
    return await fn(server);
  } finally {
    await server.close();
  }
}

async function withTempDir(fn) {
  const dir = await makeTempDir();
  try {
    return await fn(dir);
  } finally {
    await fs.rm(dir, { recursive: true, force: true });
  }
}

const mode = async (p) => (await fs.stat(p)).mode & 0o777;

// Every client feature of the build in its fixed order, then the server's own.
const ALL_FEATURES = [
  'blender_render_v1', 'vfx_textures_v1', 'video_frames_v1', 'skills_v1', 'chat_images_v1', 'subagents_v1',
  'many_images_v1', 'credits_fable52_v1', 'claude_fable52_xhigh_v1', 'skills_limits_v2', 'claude_skills_import_v1',
  'first_output_v1', 'background_wait_release_v1',
];

describe('local token file', { concurrency: true }, () => {
  const layouts = [
    ['missing user data folder', async (root) => path.join(root, 'a', 'b')],
    ['existing world-readable folder', async (root) => {
      const dir = path.join(root, 'ud');
      await fs.mkdir(dir, { mode: 0o755 });
      await fs.chmod(dir, 0o755);
      return dir;
    }],
  ];
  for (const [name, prepare] of layouts) {
    test(`is created private in a ${name}`, () => withTempDir(async (root) => {
      const userData = await prepare(root);
      await withServer({ userData }, async (server) => {
        const file = path.join(userData, TOKEN_FILE);
        assert.match(await fs.readFile(file, 'utf8'), TOKEN_RE);
        assert.equal((await fs.stat(file)).size, 65);
        assert.equal(await mode(file), 0o600);
        assert.equal(await mode(userData), 0o700);
        const res = await server.request({ path: '/nope', headers: ['X-Kavrino-Local-Token', server.token()] });
        assert.equal(res.status, 404);
      });
    }));
  }

  test('survives a restart unchanged', () => withTempDir(async (userData) => {
    const file = path.join(userData, TOKEN_FILE);
    await withServer({ userData }, async () => {});
    const before = { text: await fs.readFile(file, 'utf8'), stat: await fs.stat(file) };
    await withServer({ userData }, async (server) => {
      const after = await fs.stat(file);
      assert.equal(await fs.readFile(file, 'utf8'), before.text);
      assert.equal(after.ino, before.stat.ino);
      assert.equal(after.mtimeMs, before.stat.mtimeMs);
      const token = before.text.trim();
      assert.equal((await server.request({ path: '/storage/v1/x', headers: ['X-Kavrino-Local-Token', token] })).status, 404);
      assert.equal((await server.request({ path: '/storage/v1/x' })).status, 401);
    });
  }));
});

describe('/health', { concurrency: true }, () => {
  test('reports status, identity and features in order', () => withServer({ mode: 'observe' }, async (server) => {
    const res = await server.request({ path: '/health' });
    assert.equal(res.status, 200);
    assert.equal(res.headers['content-type'], 'application/json');
    const body = JSON.parse(res.body);
    assert.deepEqual(Object.keys(body), [
      'status', 'ready', 'version', 'local_auth_version', 'local_auth_mode', 'uptime_sec',
      'active_sessions', 'studio', 'executable_md5', 'identity', 'features',
    ]);
    assert.equal(body.status, 'healthy');
    assert.equal(body.ready, true);
    assert.equal(body.version, '1.0.0');
    assert.equal(body.local_auth_version, 1);
    assert.equal(body.local_auth_mode, 'observe');
    assert.ok(Number.isInteger(body.uptime_sec) && body.uptime_sec >= 0, `uptime_sec ${body.uptime_sec}`);
    assert.equal(body.active_sessions, 0);
    assert.deepEqual(body.studio, {
      connected: false, connection_count: 0, ready: false, ready_count: 0,
      message_seen: false, message_count: 0, last_message_at: '',
    });
    assert.match(body.executable_md5, /^(|[0-9a-f]{32})$/);
    assert.match(body.identity.userdata_hash, /^[0-9a-f]{16}$/);
    assert.deepEqual(body.identity, {
      app: 'kavrino-ruroz', role: 'desktop', pid: server.pid,
      userdata_hash: body.identity.userdata_hash, port: String(server.port),
    });
    // The test's PATH holds Debian's ffmpeg and ffprobe: every feature of the build.
    assert.deepEqual(body.features, ALL_FEATURES);

    // The same answer on the IPv6 loopback.
    const v6 = await server.request({ path: '/health', address: '::1', host: `[::1]:${server.port}` });
    assert.equal(v6.status, 200);
    assert.equal(JSON.parse(v6.body).identity.pid, server.pid);
  }));

  // The video check answers in the server process too, from ffmpeg and ffprobe on PATH
  // (no managed ffmpeg row is pinned in a test build).
  test('video_frames_v1 is offered only with ffmpeg and ffprobe to be had', () => withTempDir(async (dir) => {
    const onlyFFmpeg = path.join(dir, 'only-ffmpeg');
    const none = path.join(dir, 'none');
    for (const d of [onlyFFmpeg, none]) {
      await fs.mkdir(d);
      // The test starts the server through setpriv, looked up on the child's PATH.
      await fs.symlink('/usr/bin/setpriv', path.join(d, 'setpriv'));
    }
    await fs.symlink('/usr/bin/ffmpeg', path.join(onlyFFmpeg, 'ffmpeg'));
    const withoutVideo = ALL_FEATURES.filter((f) => f !== 'video_frames_v1');
    const rows = [
      [{ PATH: none }, withoutVideo],
      [{ PATH: onlyFFmpeg }, withoutVideo],
      [{ PATH: none, KAVRINO_FFMPEG_PATH: '/usr/bin/ffmpeg' }, ALL_FEATURES],
    ];
    for (const [env, want] of rows) {
      await withServer({ env }, async (server) => {
        const body = JSON.parse((await server.request({ path: '/health' })).body);
        assert.deepEqual(body.features, want, JSON.stringify(env));
      });
    }
  }));

  test('executable_md5 becomes the md5 of the binary', () => withServer({}, async (server) => {
    const want = md5File(BIN);
    let got = '';
    for (let i = 0; i < 400 && got === ''; i++) {
      got = JSON.parse((await server.request({ path: '/health' })).body).executable_md5;
      if (got === '') await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(got, want);
  }));

  test('helper background server reports its role', () => withServer(
    { env: { KAVRINO_HELPER_BACKGROUND_SERVER: ' 1 ' } },
    async (server) => {
      const body = JSON.parse((await server.request({ path: '/health' })).body);
      assert.equal(body.identity.role, 'helper-background');
    },
  ));
});

describe('auth mode variable', { concurrency: true }, () => {
  const cases = [
    ['observe', 'observe'], [' Observe ', 'observe'],
    ['0', 'disabled'], ['off', 'disabled'], ['DISABLED', 'disabled'],
    ['1', 'required'], ['enforce', 'required'], ['required', 'required'],
    [undefined, 'required'], ['', 'required'], ['observed', 'required'],
  ];
  for (const [value, want] of cases) {
    test(`${JSON.stringify(value)} -> ${want}`, () => withServer({ mode: value }, async (server) => {
      const body = JSON.parse((await server.request({ path: '/health' })).body);
      assert.equal(body.local_auth_mode, want);
    }));
  }
});

describe('debug log', { concurrency: true }, () => {
  test('holds the stderr lines from start-up on', () => withServer({}, async (server) => {
    await server.request({ path: '/x', host: 'evil.example' });
    await server.sync();
    assert.equal((await server.stop()).code, 0);
    const log = await fs.readFile(path.join(server.userData, DEBUG_LOG), 'utf8');
    // From the moment the file opens every stderr line goes to it as well: the log is the
    // tail of stderr from a line start on. Which task's line comes first there (the Studio
    // hub's start-up runs beside the server's) is not promised.
    const err = server.stderr;
    assert.ok(log.length > 0 && err.endsWith(log), `log:\n${log}\nstderr:\n${err}`);
    const start = err.length - log.length;
    assert.ok(start === 0 || err[start - 1] === '\n', err);

    const lines = log.split('\n');
    const want = [
      `Kavrino Ruroz Server starting on IPv4/IPv6 loopback port ${server.port}`,
      `WebSocket endpoint: ws://localhost:${server.port}/ws`,
      `Debug log path ready (KAVRINO_USERDATA="${server.userData}")`,
    ];
    const at = want.map((w) => lines.findIndex((l) => l.endsWith(`: ${w}`)));
    assert.ok(at.every((i) => i >= 0), log);
    assert.deepEqual([...at].sort((a, b) => a - b), at);
    assert.match(lines[at[0]], /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d [\w.]+\.cpp:\d+: /);
    assert.ok(log.includes('reason=') && log.includes('Shutdown complete'));
  }));

  // Just above the limit it is set aside (replacing an older one); at the limit it grows.
  const rotation = [
    { size: 5 * MiB + 1, rotated: true },
    { size: 5 * MiB, rotated: false },
  ];
  for (const { size, rotated } of rotation) {
    test(`of ${size} bytes ${rotated ? 'is rotated' : 'is appended to'}`, () => withTempDir(async (userData) => {
      const logPath = path.join(userData, DEBUG_LOG);
      await fs.writeFile(logPath, Buffer.alloc(size, 'x'));
      await fs.writeFile(`${logPath}.old`, 'stale\n');
      await withServer({ userData }, async (server) => {
        await server.waitForLog('Debug log path ready');
      });
      const log = await fs.readFile(logPath);
      const old = await fs.readFile(`${logPath}.old`);
      if (rotated) {
        assert.equal(old.length, size);
        assert.equal(old.indexOf('Kavrino'), -1);
        // This start's own lines (the Studio hub's thread may log before the server's line).
        assert.match(log.toString(), /^(?:\d{4}\/\d\d\/\d\d [^\n]*\n)*?\d{4}\/\d\d\/\d\d [^\n]*Kavrino Ruroz Server starting/);
      } else {
        // Start-up appends to it; the lines that take it past the limit then rotate it while
        // running, so the grown file is either still the log or already its ".old".
        // The first line past the limit rotates it, and which task's line that is (the
        // Studio hub's or the server's) is not promised.
        const rotatedWhileRunning = old.toString() !== 'stale\n';
        const grown = rotatedWhileRunning ? old : log;
        assert.ok(grown.length > size);
        assert.ok(grown.subarray(0, size).equals(Buffer.alloc(size, 'x')));
        const appended = grown.subarray(size).toString();
        assert.match(appended, /^(?:\d{4}\/\d\d\/\d\d [^\n]*\n)+$/);
        assert.match(appended + (rotatedWhileRunning ? log.toString() : ''), /\d{4}\/\d\d\/\d\d [^\n]*Kavrino Ruroz Server starting/);
      }
    }));
  }
});

test('PORT=0 serves on the kernel port and checks Host against it', () => withServer({ port: 0 }, async (server) => {
  assert.notEqual(server.port, 0);
  const ok = await server.request({ path: '/health', host: `localhost:${server.port}` });
  assert.equal(ok.status, 200);
  assert.equal(JSON.parse(ok.body).identity.port, String(server.port));
  const zero = await server.request({ path: '/health', host: 'localhost:0' });
  assert.equal(zero.status, 403);
  assert.ok((await listeningPorts(server.pid)).some((l) => l.family === 'tcp6' && l.port === server.port));
  const v6 = await server.request({ path: '/health', address: '::1', host: `[::1]:${server.port}` });
  assert.equal(v6.status, 200);
}));
