// Blender confined by `blender-sandbox-exec`: the policy row by row from Python inside
// Debian's Blender (as root and as a plain user), and the confined launch of the `mcp`
// subcommand with its report, marker, fetch channel and fallback.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { BIN, makeTempDir } from './lib/server.mjs';
import { BLENDER_CALL, initializeAnswer, mcpKit } from './lib/mcp.mjs';
import { fakeGateway } from './lib/fake_gateway.mjs';
import { otherUserUnavailable } from './lib/other_user.mjs';
import { identify, readProc, signalProc } from './lib/proc.mjs';

const run = promisify(execFile);
const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});

const PLAIN = 65534;
// A guard against a hang, not a measure: a suite still running after it fails and names
// the test that hung, and every other result is still reported.
const SUITE_GUARD = 270000;
// The tools suite starts a Blender in every test at once; on a loaded machine each start
// has taken a minute.
const TOOLS_SUITE_GUARD = 420000;
const ADAPTER = String(await fs.readFile(path.join(path.dirname(fileURLToPath(import.meta.url)), '../fakes/blender_adapter.py')));
const asUser = (uid) => (uid === 0 ? [] : ['setpriv', `--reuid=${uid}`, `--regid=${uid}`, '--clear-groups']);

// Python run inside the confined Blender: every row of the policy, as "KV_RESULT <json>".
const PROBE = String.raw`
import ctypes, json, os, socket, subprocess, sys
import bpy
D, H, PORT, PARENT = os.environ["KV_DATA"], os.environ["KV_HOME"], int(os.environ["KV_PORT"]), int(os.environ["KV_PARENT"])
abi = ctypes.CDLL(None, use_errno=True).syscall(444, None, 0, 1)
out = {"abi": abi}
def row(name, fn):
    try:
        fn()
        out[name] = "ok"
    except Exception as e:
        out[name] = type(e).__name__
def read(p):
    return lambda: (os.listdir(p) if os.path.isdir(p) else open(p, "rb").read(1))
def write(p):
    def f():
        with open(p, "w") as fh:
            fh.write("x")
    return f
for name, p in [("read usr", "/usr/share/blender"), ("read adapter", D + "/probe.py"), ("read addons", D + "/addons/a.txt"),
                ("read packages", D + "/python-packages/p.txt"), ("read ld.so.cache", "/etc/ld.so.cache"),
                ("read fonts", "/etc/fonts"), ("read proc", "/proc/self/status"),
                ("read cpu", "/sys/devices/system/cpu/online"), ("read urandom", "/dev/urandom"),
                ("read user fonts", H + "/.local/share/fonts/f.ttf"),
                ("read home", H + "/secret.txt"), ("read documents", H + "/Documents/doc.txt"),
                ("read token", D + "/adapter-token"), ("read etc", "/etc/hostname"),
                ("read other environ", "/proc/%d/environ" % PARENT)]:
    row(name, read(p))
for name, p in [("write run", D + "/run/w.txt"), ("write checkpoints", D + "/checkpoints/w.txt"), ("write work", D + "/work/w.txt"),
                ("write null", "/dev/null"), ("write home", H + "/w.txt"), ("write data", D + "/w.txt"),
                ("write addons", D + "/addons/w.txt"), ("write tmp", "/tmp/kv-sandbox-%d.txt" % os.getpid())]:
    row(name, write(p))
row("exec", lambda: subprocess.run(["/usr/bin/true"], check=True))
def fork():
    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
row("fork", fork)
row("tcp connect", lambda: socket.create_connection(("127.0.0.1", PORT), timeout=2))
def udp():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.sendto(b"x", ("127.0.0.1", PORT))
row("udp send", udp)
row("unix socket", lambda: socket.socket(socket.AF_UNIX, socket.SOCK_STREAM))
row("netlink socket", lambda: socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, 0))
row("signal outside", lambda: os.kill(PARENT, 0))
row("signal self", lambda: os.kill(os.getpid(), 0))
def render():
    scene = bpy.context.scene
    scene.render.engine = "BLENDER_WORKBENCH"
    scene.render.resolution_x = scene.render.resolution_y = 32
    scene.render.filepath = D + "/work/render.png"
    bpy.ops.render.render(write_still=True)
    if not os.path.exists(D + "/work/render.png"):
        raise RuntimeError("no render")
row("workbench render", render)
def save():
    bpy.ops.wm.save_as_mainfile(filepath=D + "/work/scene.blend")
    if not os.path.exists(D + "/work/scene.blend"):
        raise RuntimeError("not saved")
row("save in work", save)
print("KV_RESULT " + json.dumps(out))
sys.stdout.flush()
`;

// The binaries every rig runs, copied once before any test starts: where the plain user
// can run them, and never while this process forks children for other tests (a child
// that has not reached its exec yet holds the copy open for writing, and running the copy
// then fails with ETXTBSY).
const shared = await makeTempDir();
cleanups.push(() => fs.rm(shared, { recursive: true, force: true }));
await fs.chmod(shared, 0o755);
const sharedBin = path.join(shared, 'kavrino-ruroz');
await fs.copyFile(BIN, sharedBin);
await fs.chmod(sharedBin, 0o755);
const sharedNoLandlock = path.join(shared, 'no_landlock');
if (process.env.NO_LANDLOCK_BIN) {
  await fs.copyFile(process.env.NO_LANDLOCK_BIN, sharedNoLandlock);
  await fs.chmod(sharedNoLandlock, 0o755);
}

async function policyRig(uid) {
  const top = await makeTempDir();
  cleanups.push(() => fs.rm(top, { recursive: true, force: true }));
  const bin = sharedBin;
  const D = path.join(top, 'userdata', 'blender');
  const home = path.join(top, 'home');
  for (const d of ['run/tmp', 'run/cache', 'checkpoints', 'work', 'addons', 'python-packages']) await fs.mkdir(path.join(D, d), { recursive: true });
  for (const d of ['Documents', '.local/share/fonts']) await fs.mkdir(path.join(home, d), { recursive: true });
  const files = { 'addons/a.txt': 'a', 'python-packages/p.txt': 'p', 'adapter-token': 'secret', 'probe.py': PROBE };
  for (const [name, text] of Object.entries(files)) await fs.writeFile(path.join(D, name), text);
  for (const name of ['secret.txt', 'Documents/doc.txt', '.local/share/fonts/f.ttf']) await fs.writeFile(path.join(home, name), 'x');
  if (uid !== 0) await run('chown', ['-R', `${uid}:${uid}`, top]);
  const listener = net.createServer((s) => s.destroy());
  await new Promise((resolve) => listener.listen(0, '127.0.0.1', resolve));
  cleanups.push(() => new Promise((resolve) => listener.close(resolve)));
  const params = ['-D', 'BLENDER_EXE=/usr/bin/blender', '-D', 'BLENDER_APP=/usr/bin', '-D', `BLENDER_DATA=${D}`,
    '-D', `ADAPTER=${D}/probe.py`, '-D', `HOME=${home}`];
  const env = { PATH: process.env.PATH, HOME: home, TMPDIR: path.join(D, 'run/tmp'), XDG_CACHE_HOME: path.join(D, 'run/cache'),
    KV_DATA: D, KV_HOME: home, KV_PORT: String(listener.address().port), KV_PARENT: String(process.pid) };
  for (const k of ['ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS']) if (process.env[k]) env[k] = process.env[k];
  const noLandlock = sharedNoLandlock;
  // A confined Blender that never ends is killed after a wide guard, its output kept for
  // the failure.
  const exec = (args, { wrap = [] } = {}) => new Promise((resolve) => {
    const argv = [...asUser(uid), ...wrap, bin, 'blender-sandbox-exec', ...args];
    const child = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    const guard = setTimeout(() => {
      out += '\n[killed: still running after 180 s]\n';
      child.kill('SIGKILL');
    }, 180000);
    child.once('close', (code) => {
      clearTimeout(guard);
      resolve({ code, out });
    });
  });
  return { D, home, params, exec, noLandlock };
}

// The kernel's answer first: where it cannot confine, the probe names the step, and the
// caller skips with that line as its reason.
async function probe(rig) {
  const r = await rig.exec(['--probe', ...rig.params]);
  if (r.code === 0) return null;
  assert.match(r.out, /^blender-sandbox-exec: (namespace|capabilities|no_new_privs|landlock|seccomp): /m);
  return `this kernel cannot confine Blender here: ${r.out.trim().split('\n')[0]}`;
}
const asRoot = () => (process.getuid() === 0 ? null : 'these rows run Blender as root, and this test run is not root');

const ALLOWED = ['read usr', 'read adapter', 'read addons', 'read packages', 'read ld.so.cache', 'read fonts', 'read proc',
  'read cpu', 'read urandom', 'read user fonts', 'write run', 'write checkpoints', 'write work', 'write null', 'fork',
  'signal self', 'workbench render', 'save in work'];
const REFUSED = ['read home', 'read documents', 'read token', 'read etc', 'read other environ', 'write home', 'write data',
  'write addons', 'write tmp', 'exec', 'tcp connect', 'udp send', 'unix socket', 'netlink socket'];

for (const uid of [0, PLAIN]) {
  describe(`confined Blender as ${uid === 0 ? 'root' : 'a plain user'}`, { concurrency: true, timeout: SUITE_GUARD }, () => {
    test('the policy holds row by row inside Blender', async (t) => {
      const skip = uid === 0 ? asRoot() : otherUserUnavailable();
      if (skip) return t.skip(skip);
      const rig = await policyRig(uid);
      const cannot = await probe(rig);
      if (cannot) return t.skip(cannot);
      const r = await rig.exec([...rig.params, '--', '/usr/bin/blender', '--background', '--factory-startup',
        '--python-use-system-env', '--python', `${rig.D}/probe.py`]);
      const line = r.out.split('\n').find((l) => l.startsWith('KV_RESULT '));
      assert.ok(line, r.out.slice(-4000));
      const got = JSON.parse(line.slice('KV_RESULT '.length));
      for (const name of ALLOWED) assert.equal(got[name], 'ok', `${name}: ${got[name]}`);
      for (const name of REFUSED) assert.notEqual(got[name], 'ok', `${name} should be refused`);
      if (got.abi >= 6) assert.notEqual(got['signal outside'], 'ok', 'signals leave the sandbox');
      await assert.rejects(fs.access(path.join(rig.home, 'w.txt')));
    });

    test('usage and exec failures have their own statuses', async (t) => {
      const skip = uid === 0 ? asRoot() : otherUserUnavailable();
      if (skip) return t.skip(skip);
      const rig = await policyRig(uid);
      const usage = await rig.exec(rig.params);
      assert.equal(usage.code, 2, usage.out);
      const cannot = await probe(rig);
      if (cannot) return t.skip(cannot);
      const missing = await rig.exec([...rig.params, '--', '/usr/bin/true']);  // not the executable the policy names
      assert.equal(missing.code, 127, missing.out);
      assert.match(missing.out, /, exec \/usr\/bin\/true: /);
    });

    test('a kernel without Landlock is named as the failed step', async (t) => {
      const skip = uid === 0 ? asRoot() : otherUserUnavailable();
      if (skip) return t.skip(skip);
      if (!process.env.NO_LANDLOCK_BIN) return t.skip('NO_LANDLOCK_BIN names no build of tests/fakes/no_landlock');
      const rig = await policyRig(uid);
      const cannot = await probe(rig);
      if (cannot) return t.skip(cannot);
      const r = await rig.exec(['--probe', ...rig.params], { wrap: [rig.noLandlock] });
      assert.equal(r.code, 126, r.out);
      assert.match(r.out, /^blender-sandbox-exec: landlock: Function not implemented$/m);
    });
  });
}

// The confined launch as the agents' `mcp` subcommand makes it (root only: the rig runs the
// binary as the test's user).
describe('confined launch through the Blender tools', { concurrency: true, timeout: TOOLS_SUITE_GUARD }, () => {
  const kit = mcpKit(cleanups);
  const text = (r) => r.content.filter((c) => c.type === 'text').map((c) => c.text).join('\n');
  const runPython = (client, code) => client.callTool({ name: 'kavrino_blender_run_python', arguments: { code } }, undefined, BLENDER_CALL);
  // Waits for check() while a tool call runs; the call ending first (it failed before the
  // state it was to reach) fails the wait with its output instead of waiting for ever.
  async function whileRunning(call, check, what, logPath) {
    let ended = null;
    call.then((r) => { ended = { result: r }; }, (e) => { ended = { error: e }; });
    for (;;) {
      if (await check()) return;
      if (ended) {
        const out = ended.error ? String(ended.error?.stack ?? ended.error) : text(ended.result);
        const log = logPath ? (await fs.readFile(logPath, 'utf8').catch(() => '')).split('\n').slice(-60).join('\n') : '';
        throw new Error(`the call ended before ${what}:\n${out}${log ? `\nthe log's last lines:\n${log}` : ''}`);
      }
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }

  // Nothing set: Blender is confined by default; the service's switch names only macOS.
  async function rig(extraEnv = {}, adapter = { source: ADAPTER }, runtimeConfig = { blender_os_sandbox_disabled: 'darwin' }) {
    const dirs = await kit.folders();
    const gateway = await fakeGateway(cleanups, { runtimeConfig });
    const svc = await kit.fakeService((rpc) => (rpc.method === 'initialize' ? initializeAnswer(rpc) : { result: { tools: [] } }),
      { adapter });
    const home = path.join(dirs.top, 'home');
    await fs.mkdir(home);
    await fs.writeFile(path.join(home, 'secret.txt'), 'x');
    const assets = http.createServer((req, res) => { res.writeHead(200); res.end('asset:' + req.url); });
    await new Promise((resolve) => assets.listen(0, '127.0.0.1', resolve));
    cleanups.push(() => new Promise((resolve) => { assets.closeAllConnections(); assets.close(resolve); }));
    const env = { HOME: home, XDG_CONFIG_HOME: path.join(dirs.top, 'config'), CODEX_HOME: path.join(dirs.top, 'codex'),
      PATH: process.env.PATH, KAVRINO_BLENDER_PATH: '/usr/bin/blender', KAVRINO_CODEX_AI_API_BASE_URL: gateway.aiBase,
      KAVRINO_BLENDER_FETCH_DOMAINS_FOR_TESTING: 'localhost', PORT: '9', ...extraEnv };
    const data = path.join(dirs.userData, 'blender');
    cleanups.push(async () => {
      const list = JSON.parse(await fs.readFile(path.join(data, 'launched-blenders.json'), 'utf8').catch(() => '[]'));
      // Only a pid that still names one of this rig's Blenders: a recorded one may have
      // ended long ago and its number passed to another process.
      const marker = `KAVRINO_BLENDER_ADDONS=${path.join(data, 'addons')}`;
      for (const { pid } of list) await signalProc({ pid, environ: marker }, 'SIGKILL');
    });
    const launched = async () => JSON.parse(await fs.readFile(path.join(data, 'launched-blenders.json'), 'utf8').catch(() => '[]'));
    return { dirs, gateway, svc, home, data, assets, adapter, launched, env,
      session: (more = {}) => kit.connect(dirs, svc.url, { env: { ...env, ...more } }) };
  }
  const until = async (check) => {
    while (!(await check())) await new Promise((resolve) => setTimeout(resolve, 50));
  };
  const READ_HOME = 'import os\ntry:\n    open(os.environ["HOME"] + "/secret.txt").read()\n    print("read", os.getpid())\nexcept OSError:\n    print("refused", os.getpid())';

  test('the service switch gives an unconfined Blender and no notice', async () => {
    const r = await rig({}, { source: ADAPTER }, { blender_os_sandbox_disabled: 'Linux' });
    const client = await r.session();
    assert.match(text(await runPython(client, READ_HOME)), /^read \d+$/);
  });

  test('a kernel without Landlock: Blender runs unconfined and the session is told the step', async (t) => {
    if (!process.env.NO_LANDLOCK_BIN) return t.skip('NO_LANDLOCK_BIN names no build of tests/fakes/no_landlock');
    const r = await rig();
    const transport = new StdioClientTransport({ command: process.env.NO_LANDLOCK_BIN,
      args: [BIN, 'mcp', r.dirs.top, 'session-1', '2', '', r.dirs.log], env: kit.serverEnv(r.dirs, r.svc.url, r.env), stderr: 'pipe', cwd: r.dirs.top });
    const client = new Client({ name: 'mcp-e2e', version: '1.0.0' });
    await client.connect(transport);
    cleanups.push(() => client.close());
    const got = text(await runPython(client, READ_HOME));
    assert.match(got, /^read \d+\nNote: Blender is running without its sandbox \(not possible here: landlock: Function not implemented\)/);
  });

  test('an impostor on a stale adapter port gets nothing', async () => {
    const r = await rig();
    const seen = [];
    const impostor = net.createServer((s) => { seen.push(s.remoteAddress); s.destroy(); });
    await new Promise((resolve) => impostor.listen(0, '127.0.0.1', resolve));
    cleanups.push(() => new Promise((resolve) => impostor.close(resolve)));
    const state = JSON.stringify({ port: impostor.address().port, pid: process.pid, adapter: '9.9.9', blender: '3.4.1' });
    await fs.mkdir(path.join(r.data, 'run'), { recursive: true });
    for (const f of ['adapter-state.json', 'run/adapter-state.json']) await fs.writeFile(path.join(r.data, f), state);
    await fs.writeFile(path.join(r.data, 'adapter-token'), 'ab'.repeat(32), { mode: 0o600 });
    const client = await r.session();
    const got = text(await runPython(client, 'import os\nprint("pid", os.getpid())'));
    assert.match(got, /^pid \d+$/);
    assert.deepEqual(seen, []);
    assert.deepEqual((await r.launched()).map((e) => e.pid), [Number(got.split(' ')[1])]);
  });

  test('one Blender per data folder: a new session meets the busy confined one', async (t) => {
    const cannot = asRoot() ?? (await probe(await policyRig(0)));
    if (cannot) return t.skip(cannot);
    const r = await rig();
    const first = await r.session();
    const second = await r.session();
    const pid = Number(text(await runPython(first, 'import os\nprint(os.getpid())')));
    const blender = await identify(pid);
    // Blender stops itself inside a call: not even /health answers until it is continued.
    const held = runPython(first, 'import os, signal\nos.kill(os.getpid(), signal.SIGSTOP)\nprint("continued")');
    await until(async () => (await fs.readFile(path.join(r.data, 'run', 'adapter-state.json.busy'), 'utf8').catch(() => '')).includes('import os, signal'));
    await until(async () => / T /.test(await readProc(blender, 'stat')));
    const busy = await runPython(second, 'print(2)').finally(() => signalProc(blender, 'SIGCONT'));
    assert.equal(busy.isError, true);
    assert.match(text(busy), /Blender is busy with another call \("import os, signal", allowed to run until \d\d:\d\d:\d\d\) and can't answer until it finishes; try again after that/);
    assert.equal(text(await held), 'continued');
    assert.deepEqual((await r.launched()).map((e) => e.pid), [pid]);
  });

  test('a session adopts only a Blender of its own mode: restarted while idle, told while busy', async (t) => {
    const cannot = asRoot() ?? (await probe(await policyRig(0)));
    if (cannot) return t.skip(cannot);
    const r = await rig();
    const off = await r.session({ KAVRINO_BLENDER_SANDBOX: 'off' });
    const on = await r.session();
    const a = text(await runPython(off, READ_HOME));
    assert.match(a, /^read \d+$/);
    const b = text(await runPython(on, READ_HOME));
    assert.match(b, /^refused \d+$/);
    assert.notEqual(b.split(' ')[1], a.split(' ')[1]);
    const c = text(await runPython(off, READ_HOME));
    assert.match(c, /^read \d+$/);
    assert.notEqual(c.split(' ')[1], b.split(' ')[1]);
    // Busy in the unconfined session's call: used as it is, and the confined session is told why.
    // The call holds Blender until the confined session has made its choice.
    // (The gate lies in the unconfined session's home, which that Blender may read.)
    const gate = path.join(r.home, 'release-busy-call');
    const slow = runPython(off, 'import os, time\ngate = os.path.join(os.environ["HOME"], "release-busy-call")\nt = time.time()\nwhile not os.path.exists(gate) and time.time() - t < 50:\n    time.sleep(0.05)');
    await whileRunning(slow, async () => (await fs.readFile(path.join(r.data, 'adapter-state.json.busy'), 'utf8').catch(() => '')).includes('import os, time'),
      'Blender was busy with the call');
    const kept = async () => ((await fs.readFile(r.dirs.log, 'utf8').catch(() => '')).match(/blender_mode_kept busy=true/g) ?? []).length;
    const keptBefore = await kept();
    const call = runPython(on, READ_HOME);
    await whileRunning(call, async () => (await kept()) > keptBefore, 'the confined session kept the busy Blender', r.dirs.log);
    await fs.writeFile(gate, '');
    const d = text(await call);
    await slow;
    assert.match(d, new RegExp(`^read ${c.split(' ')[1]}\nNote: Blender is running without its sandbox \\(another session started it that way and it is busy, so it was not restarted\\)`));
  });

  test('run_python runs confined in the spawned pid, reported and recorded; fd 4 fetches', async (t) => {
    const cannot = asRoot() ?? (await probe(await policyRig(0)));
    if (cannot) return t.skip(cannot);
    const r = await rig();
    const client = await r.session();
    const code = String.raw`
import os, json, socket, base64
fd = int(os.environ["KAVRINO_BLENDER_FETCH_FD"])
s = socket.socket(fileno=os.dup(fd))
def ask(body):
    data = json.dumps(body).encode()
    s.sendall(b"POST /fetch HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % len(data) + data)
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(65536)
    head, rest = buf.split(b"\r\n\r\n", 1)
    n = int([l for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:")][0].split(b":")[1])
    while len(rest) < n:
        rest += s.recv(65536)
    return json.loads(rest[:n])
ok = ask({"url": "http://ASSETS.localhost:${r.assets.address().port}/a1"})
bad = ask({"url": "http://evillocalhost/x"})
try:
    open(os.environ["HOME"] + "/secret.txt").read()
    home = "read"
except OSError:
    home = "refused"
print("KV " + json.dumps({"pid": os.getpid(), "fetched": base64.b64decode(ok["body"]).decode(), "bad": bad["error"], "home": home}))
`;
    const result = await runPython(client, code);
    const line = text(result).split('\n').find((l) => l.startsWith('KV '));
    assert.ok(line, text(result));
    const got = JSON.parse(line.slice(3));
    assert.equal(got.home, 'refused');
    assert.equal(got.fetched, 'asset:/a1');
    assert.equal(got.bad, 'host not allowed: "http://evillocalhost/x"');
    const launched = JSON.parse(await fs.readFile(path.join(r.data, 'launched-blenders.json'), 'utf8'));
    assert.deepEqual(launched.map((e) => e.pid), [got.pid]);
    const marker = JSON.parse(await fs.readFile(path.join(r.data, 'confined-blender'), 'utf8'));
    assert.deepEqual(marker.pids, [got.pid]);
    const ok = await r.gateway.event('confined_ok');
    assert.equal(ok.body.provider, 'linux');
    assert.equal(typeof ok.body.duration_ms, 'number');
    assert.doesNotMatch(text(result), /without its sandbox/);
  });

  test('a forced failure falls back, latches and tells each session once', async (t) => {
    const r = await rig({ KAVRINO_BLENDER_SANDBOX_FORCE_FAIL: '1' });
    const client = await r.session();
    const first = text(await runPython(client, 'import os\nprint(open(os.environ["HOME"] + "/secret.txt").read())'));
    assert.match(first, /Note: Blender is running without its sandbox \(it failed: launch: forced sandbox launch failure/);
    assert.match(first, /^x$/m);
    const latch = JSON.parse(await fs.readFile(path.join(r.data, 'sandbox-fallback.json'), 'utf8'));
    assert.equal(latch.reason, 'launch');
    assert.equal(Date.parse(latch.until) - Date.parse(latch.at), 24 * 3600 * 1000);
    await r.gateway.event('fallback_launch');
    assert.doesNotMatch(text(await runPython(client, 'print(1)')), /without its sandbox/);
    // A second session adopts the unconfined Blender and hears about it once as well.
    const second = await r.session();
    assert.match(text(await runPython(second, 'print(2)')), /it failed here recently \(launch\); retried after /);
    assert.doesNotMatch(text(await runPython(second, 'print(3)')), /without its sandbox/);
  });

  test('a restart into the sandbox opens a staged copy of a scene it cannot read', async (t) => {
    const cannot = asRoot() ?? (await probe(await policyRig(0)));
    if (cannot) return t.skip(cannot);
    // Code naming the product's folders asks for adapter 1.6.0.
    const r = await rig({}, { source: ADAPTER.replace('ADAPTER_VERSION = "1.0.0"', 'ADAPTER_VERSION = "1.6.0"') });
    // An unconfined Blender saves the scene in Documents.
    const before = await r.session({ KAVRINO_BLENDER_SANDBOX: 'off' });
    const docs = path.join(r.home, 'Documents');
    await fs.mkdir(docs);
    const scene = path.join(docs, 'keep.blend');
    const saved = text(await runPython(before, `import bpy\nbpy.ops.mesh.primitive_cube_add()\nbpy.ops.wm.save_as_mainfile(filepath=${JSON.stringify(scene)})\nprint("saved")`));
    assert.match(saved, /saved/);
    // A newer adapter restarts it, now confined: the scene comes back from run/.
    r.adapter.source = ADAPTER.replace('ADAPTER_VERSION = "1.0.0"', 'ADAPTER_VERSION = "1.7.0"');
    const after = await r.session();
    const out = text(await runPython(after, 'import bpy, os\nprint("KV", bpy.data.filepath, len(bpy.data.objects), os.getpid())'));
    const m = out.match(/KV (\S+) (\d+) (\d+)/);
    assert.ok(m, out);
    assert.match(m[1], new RegExp(`^${r.data}/run/staged-[0-9a-f]{12}-keep\\.blend$`));
    assert.ok(Number(m[2]) >= 1);
    const marker = JSON.parse(await fs.readFile(path.join(r.data, 'confined-blender'), 'utf8'));
    assert.ok(marker.pids.includes(Number(m[3])));
    assert.deepEqual((await fs.readdir(r.data)).filter((n) => n.startsWith('stage-')), []);
  });

  test('the path broker hands the user\'s files to the confined Blender and brings its work back', async (t) => {
    const cannot = asRoot() ?? (await probe(await policyRig(0)));
    if (cannot) return t.skip(cannot);
    const r = await rig();
    const client = await r.session();
    const desktop = path.join(r.home, 'Desktop');
    await fs.mkdir(desktop, { recursive: true });
    await fs.writeFile(path.join(desktop, 'notes.txt'), 'notes');
    // A new scene named by a "~/" literal lands on the Desktop; the output shows the user's path.
    const made = text(await runPython(client, 'import bpy\nbpy.ops.wm.save_as_mainfile(filepath="~/Desktop/tree.blend")\nprint("at", bpy.data.filepath)'));
    assert.match(made, new RegExp(`at ${desktop}/tree\\.blend`));
    const first = await fs.readFile(path.join(desktop, 'tree.blend'));
    await fs.writeFile(path.join(desktop, 'tree.png'), 'texture');
    // Opened through a raw literal, changed and saved: replaced, the old bytes kept beside it.
    // (Code naming the product asks for a newer adapter, so the temporary folder's name stays out.)
    const scene = path.join(desktop, 'tree.blend');
    const edited = text(await runPython(client, `import bpy, os
bpy.ops.wm.open_mainfile(filepath=r"~/Desktop/tree.blend")
here = os.path.dirname(bpy.data.filepath)
print("beside", sorted(os.listdir(here)), "in-scratch", "/work/in/" in here)
bpy.ops.mesh.primitive_cube_add()
bpy.ops.wm.save_mainfile()`));
    assert.match(edited, /beside \['tree\.blend', 'tree\.png'\] in-scratch True/);
    assert.deepEqual(await fs.readFile(path.join(desktop, 'tree.blend.kavrino-bak')), first);
    assert.notDeepEqual(await fs.readFile(scene), first);
    // Opened but unchanged: no write, no new backup.
    const saved = await fs.stat(scene);
    await runPython(client, 'import bpy\nbpy.ops.wm.open_mainfile(filepath=r"~/Desktop/tree.blend")');
    assert.equal((await fs.stat(scene)).mtimeMs, saved.mtimeMs);
    // Another program takes the name while Blender exports: the export takes the next free name.
    const pending = runPython(client, `import bpy, os, time
bpy.ops.export_scene.gltf(filepath="~/Desktop/x.glb")
go = os.path.join(os.path.dirname(os.path.dirname(os.environ["TMPDIR"])), "work", "go")
while not os.path.exists(go):
    time.sleep(0.05)`);
    const outs = path.join(r.data, 'work', 'out');
    await whileRunning(pending, async () => {
      const slots = await fs.readdir(outs).catch(() => []);
      const found = await Promise.all(slots.map((d) => fs.access(path.join(outs, d, 'x.glb')).then(() => true, () => false)));
      return found.includes(true);
    }, 'the export was written');
    await fs.writeFile(path.join(desktop, 'x.glb'), 'not ours');
    await fs.writeFile(path.join(r.data, 'work', 'go'), '');
    const exported = text(await pending);
    assert.match(exported, new RegExp(`Note: ${desktop}/x\\.glb already existed, so this was saved as ${desktop}/x \\(2\\)\\.glb\\.`));
    assert.equal(String(await fs.readFile(path.join(desktop, 'x.glb'))), 'not ours');
    assert.equal(String((await fs.readFile(path.join(desktop, 'x (2).glb'))).subarray(0, 4)), 'glTF');
    // A link planted in scratch is never followed when the broker reads what Blender wrote.
    const planted = text(await runPython(client, String.raw`import os
os.symlink(os.environ["HOME"] + "/secret.txt", "~/Desktop/planted.png")
print("planted")`));
    assert.match(planted, /planted/);
    await assert.rejects(fs.lstat(path.join(desktop, 'planted.png')));
  });

  test('a confined Blender killed from outside during /run soon after launch latches early_crash', async (t) => {
    const cannot = asRoot() ?? (await probe(await policyRig(0)));
    if (cannot) return t.skip(cannot);
    const r = await rig();
    const client = await r.session();
    const pid = Number(text(await runPython(client, 'import os\nprint(os.getpid())')));
    const blender = await identify(pid);
    const slow = runPython(client, '__import__("time").sleep(30)');
    const busy = path.join(r.data, 'run', 'adapter-state.json.busy');
    await whileRunning(slow, async () => (await fs.readFile(busy, 'utf8').catch(() => '')).includes('sleep(30)'),
      'Blender was busy with the code');
    assert.ok(await signalProc(blender, 'SIGKILL'), `Blender ${pid} runs`);
    await slow.catch(() => undefined);
    // The launching session drops the state of the Blender that is gone.
    await until(async () => !(await fs.readFile(path.join(r.data, 'run', 'adapter-state.json'), 'utf8').catch(() => '')).includes(`"pid": ${pid}`));
    const crash = await r.gateway.event('fallback_early_crash');
    assert.match(crash.body.route_priority, /^signal: killed during \/run after \d+s$/);
    const latch = JSON.parse(await fs.readFile(path.join(r.data, 'sandbox-fallback.json'), 'utf8'));
    assert.equal(latch.reason, 'early_crash');
    assert.match(latch.detail, /during \/run after/);
  });
});
