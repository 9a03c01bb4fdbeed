// Helpers shared by the end-to-end tests: start the built binary on a free loopback port
// with private folders, talk to it over HTTP or raw sockets, read its stderr, stop it.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs/promises';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const BIN = process.env.KAVRINO_BIN;
if (!BIN) throw new Error('KAVRINO_BIN must name the built kavrino-ruroz binary');

export const TOKEN_FILE = 'local-api-token-v1';
export const DEBUG_LOG = 'kavrino-debug.log';

// Children still running when the test process ends (a failed assertion before stop()).
const live = new Set();
function killLive() {
  for (const child of live) {
    try { process.kill(child.pid, 'SIGKILL'); } catch {}
  }
}
process.on('exit', killLive);
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(sig, () => {
    killLive();
    process.kill(process.pid, sig);
  });
}

export async function makeTempDir() {
  return fs.mkdtemp(path.join(os.tmpdir(), 'kavrino-e2e-'));
}

// Polls check every 25 ms until it returns something truthy, which it resolves to.
export async function until(check, what, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// Fails instead of hanging when what a test waits for never comes.
export function within(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: nothing after ${ms} ms`)), ms); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// A raw TCP connection to the loopback port, for requests the HTTP client will not send.
export function rawConnect(port) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ host: '127.0.0.1', port }, () => resolve(sock));
    sock.on('error', () => {});  // the server may close flood connections at any time
    sock.once('error', reject);
  });
}

function kernelPort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Ports freePort has handed out in this process. The kernel may give a port it has just
// released to the very next caller, so two calls could name one port for two listeners
// of one server: no port is handed out twice here.
const handedOut = new Set();

// A loopback port nothing listens on right now. Another process may still bind it before
// the caller's child does; the start helpers below notice that and start again.
export async function freePort() {
  for (;;) {
    const port = await kernelPort();
    if (!handedOut.has(port)) {
      handedOut.add(port);
      return port;
    }
  }
}

// A loopback port no test listens on, for a peer that must be down: port 9 is below the
// range the kernel hands out for port 0, and nothing here binds it.
export const CLOSED_PORT = 9;

// Whether a start lost a port chosen for it to another process: its bind failed, or it
// found another server answering there first.
export function lostMainPort(stderr) {
  return /Address already in use|reusing existing background server|; not reusing it/.test(stderr);
}
// The same for the Studio hub's port, which a start gives up without ending.
function lostHubPort(stderr, hubPort) {
  return stderr.split('\n').some((l) => l.includes(`${hubPort}`) &&
    /Studio MCP proxy .* (is already owned|is occupied)|proxy port \d+ is held by another|proxy bind on .* failed/.test(l));
}

// Whether a log line holds needle (a string, or a RegExp it matches).
const lineTest = (needle) => (typeof needle === 'string' ? (l) => l.includes(needle) : (l) => needle.test(l));

// Pids (> 0) of processes whose command line names dir, once none is left or after
// waitMs: what a stopped server or chat must not leave running.
export async function processesNaming(dir, waitMs = 10000) {
  const deadline = Date.now() + waitMs;
  for (;;) {
    const pids = [];
    for (const name of await fs.readdir('/proc')) {
      const pid = Number(name);
      if (!(pid > 0) || pid === process.pid) continue;
      const cmd = await fs.readFile(`/proc/${pid}/cmdline`, 'utf8').catch(() => '');
      if (cmd.includes(dir)) pids.push(pid);
    }
    if (!pids.length || Date.now() > deadline) return pids;
    await new Promise((r) => setTimeout(r, 100));
  }
}

// One line per pid for an assertion message: its group, parent, state and command line.
export async function describeProcesses(pids) {
  return Promise.all(pids.map(async (pid) => {
    const stat = await fs.readFile(`/proc/${pid}/stat`, 'utf8').catch(() => '');
    // pid (comm) state ppid pgrp ...
    const [state, ppid, pgrp] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const cmd = (await fs.readFile(`/proc/${pid}/cmdline`, 'utf8').catch(() => '')).replaceAll('\0', ' ').trim();
    return `${pid} state=${state} ppid=${ppid} pgrp=${pgrp} ${cmd}`;
  }));
}

// Closes the desktop socket and the server, then fails when a process naming top (the
// test's folder) is left; such a process is killed and the folder removed either way.
export async function closeAndSweep({ ws, server, top }) {
  ws.close();
  await server.close();
  const left = await processesNaming(top);
  // What a failure needs to be read: each process left, how the server ended, its last words.
  const described = left.length ? await describeProcesses(left) : [];
  for (const pid of left) { try { process.kill(pid, 'SIGKILL'); } catch {} }
  await fs.rm(top, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  const { exitCode, signalCode } = server.child;
  assert.deepEqual(left, [], `processes of the stopped server still running:\n${described.join('\n')}\n` +
    `server exit code=${exitCode} signal=${signalCode}; its last lines:\n${server.stderr.split('\n').slice(-40).join('\n')}`);
}

export function md5File(file) {
  return createHash('md5').update(readFileSync(file)).digest('hex');
}

// The test's own configuration must not leak in from the developer's shell.
// The user folders every child gets unless a test gives its own: the server's start-up
// writes MCP entries into the agent hosts found there, never into the real user's files.
let privateHome;
export function privateUserFolders() {
  if (!privateHome) {
    privateHome = mkdtempSync(path.join(os.tmpdir(), 'kavrino-e2e-home-'));
    for (const d of ['home', 'codex', 'config']) mkdirSync(path.join(privateHome, d));
    process.once('exit', () => rmSync(privateHome, { recursive: true, force: true }));
  }
  return {
    HOME: path.join(privateHome, 'home'),
    CODEX_HOME: path.join(privateHome, 'codex'),
    XDG_CONFIG_HOME: path.join(privateHome, 'config'),
  };
}

export function childEnv(overrides) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!k.startsWith('KAVRINO_') || k === 'KAVRINO_BIN') env[k] = v;
  }
  Object.assign(env, privateUserFolders());
  // No test reaches the real release hosts: port 1 on loopback has no listener.
  env.KAVRINO_GITHUB_API_URL = 'http://127.0.0.1:1';
  env.KAVRINO_GITHUB_URL = 'http://127.0.0.1:1';
  // Nor the product's site (the first-output switch asks it on every Codex prompt).
  env.KAVRINO_CODEX_AI_API_BASE_URL = 'http://127.0.0.1:1/api/ai';
  for (const [k, v] of Object.entries(overrides)) {
    if (v === undefined) delete env[k];
    else env[k] = v;
  }
  return env;
}

// A test process killed outright (runner time-out, closed output pipe) runs no handler;
// the kernel then ends the server through its parent-death signal. setpriv execs the
// binary, so the pid stays the server's.
const SETPRIV = spawnSync('setpriv', ['--help'], { stdio: 'ignore' }).status === 0;

function spawnChild(args, env, bin = BIN) {
  const [cmd, argv] = SETPRIV ? ['setpriv', ['--pdeathsig', 'KILL', '--', bin, ...args]] : [bin, args];
  const child = spawn(cmd, argv, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  live.add(child);
  const state = { stderr: '', stdout: '', listeners: new Set() };
  child.stderr.setEncoding('utf8');
  child.stdout.setEncoding('utf8');
  child.stderr.on('data', (d) => {
    state.stderr += d;
    for (const l of state.listeners) l();
  });
  child.stdout.on('data', (d) => { state.stdout += d; });
  // Resolves once the process has exited and its pipes are drained.
  const exited = new Promise((resolve) => {
    child.once('close', (code, signal) => {
      live.delete(child);
      for (const l of state.listeners) l();
      resolve({ code, signal });
    });
  });
  return { child, state, exited };
}

// Runs the binary to completion (subcommands, refusals to start). A process that is still
// running after killAfterMs is killed so a wrong start cannot hang the suite. A run that
// lost a port chosen here to another process is run again on new ports.
export async function runToExit({ args = [], env = {}, killAfterMs = 60000 } = {}) {
  for (let attempt = 1; ; attempt++) {
    const userData = await makeTempDir();
    const tmp = await makeTempDir();
    try {
      const port = env.PORT ?? String(await freePort());
      const hubPort = await freePort();
      const { child, state, exited } = spawnChild(args, childEnv({
        PORT: port, KAVRINO_USERDATA: userData, TMPDIR: tmp, KAVRINO_LOCAL_API_AUTH: 'required',
        KAVRINO_STUDIO_MCP_ADDR: `127.0.0.1:${hubPort}`, ...studioDefaults(tmp, userData), ...env,
      }));
      const timer = setTimeout(() => child.kill('SIGKILL'), killAfterMs);
      const { code, signal } = await exited;
      clearTimeout(timer);
      const lost = (env.PORT === undefined && lostMainPort(state.stderr)) ||
        (!('KAVRINO_STUDIO_MCP_ADDR' in env) && lostHubPort(state.stderr, hubPort));
      if (!lost || attempt === 5) return { code, signal, stderr: state.stderr, stdout: state.stdout, userData };
    } finally {
      await fs.rm(userData, { recursive: true, force: true });
      await fs.rm(tmp, { recursive: true, force: true });
    }
  }
}

// The Studio plugin folder and the configuration folder (Roblox's data folder is below it)
// of a start: inside the test's own folders, never the user's; the configuration stays
// with the user data folder across restarts. A test names other ones through env.
export function studioDefaults(tmp, userData) {
  return { KAVRINO_PLUGINS_DIR: path.join(tmp, 'roblox-plugins'), XDG_CONFIG_HOME: path.join(userData, 'xdg-config') };
}

export class Server {
  constructor({ child, state, exited, port, userData, tmp, ownsUserData }) {
    Object.assign(this, { child, state, exited, port, userData, tmp, ownsUserData });
    this.pid = child.pid;
    this.syncCount = 0;
  }

  get stderr() { return this.state.stderr; }
  get tokenPath() { return path.join(this.userData, TOKEN_FILE); }
  token() { return readFileSync(this.tokenPath, 'utf8').trim(); }

  request(opts) { return request(this.port, opts); }

  // Resolves when stderr holds needle (string or RegExp, or a predicate named by what);
  // rejects with stderr after timeoutMs.
  waitForLog(needle, timeoutMs = 15000, what = needle) {
    const has = () => {
      if (typeof needle === 'string') return this.state.stderr.includes(needle);
      if (typeof needle === 'function') return needle();
      return needle.test(this.state.stderr);
    };
    return new Promise((resolve, reject) => {
      if (has()) return resolve();
      let timer;
      const check = () => {
        if (has()) {
          this.state.listeners.delete(check);
          clearTimeout(timer);
          resolve();
        } else if (this.child.exitCode !== null || this.child.signalCode !== null) {
          this.state.listeners.delete(check);
          clearTimeout(timer);
          reject(new Error(`server exited before logging ${what}\n${this.state.stderr}`));
        }
      };
      timer = setTimeout(() => {
        this.state.listeners.delete(check);
        reject(new Error(`no ${what} in stderr\n${this.state.stderr}`));
      }, timeoutMs);
      this.state.listeners.add(check);
    });
  }

  // After this, stderr holds every line logged by requests answered before the call:
  // a refusal with a unique path is logged, and the pipe keeps order.
  async sync() {
    const p = `/__sync${++this.syncCount}`;
    const res = await this.request({ path: p, host: 'sync.invalid' });
    if (res.status !== 403) throw new Error(`sync request got ${res.status}`);
    await this.waitForLog(`path=${p} `);
  }

  // Resolves when stderr holds at least n lines holding needle: for a line an earlier
  // test on the same server may already have logged, wait for one more than countLines gave.
  // Each check reads only the lines that arrived since the last one.
  waitForLines(needle, n, timeoutMs = 15000) {
    const has = lineTest(needle);
    let scanned = 0;
    let count = 0;
    const enough = () => {
      const text = this.state.stderr;
      const end = text.lastIndexOf('\n') + 1;
      if (end > scanned) {
        for (const l of text.slice(scanned, end).split('\n')) if (has(l)) count++;
        scanned = end;
      }
      return count >= n;
    };
    return this.waitForLog(enough, timeoutMs, `${n} lines holding ${needle}`);
  }

  // Resolves once the start-up check of the managed Claude Code is over: until then a
  // prompt for a Claude chat is refused with "still finishing its startup check", which on
  // a loaded machine can outlast a test's first prompt.
  claudeCheckDone() {
    return this.waitForLog('[SETUP] Claude install startup check finished', 60000);
  }

  // Lines holding needle (a string, or a RegExp they match).
  countLines(needle) {
    return this.state.stderr.split('\n').filter(lineTest(needle)).length;
  }

  // SIGTERM and wait; SIGKILL only if it never exits, so a hang fails instead of blocking.
  async stop() {
    this.stopping = true;
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 20000);
    const result = await this.exited;
    clearTimeout(timer);
    return result;
  }

  async close() {
    await this.stop();
    await fs.rm(this.tmp, { recursive: true, force: true });
    if (this.ownsUserData) await fs.rm(this.userData, { recursive: true, force: true });
  }
}

// A server that fails while its test still uses it leaves every later request failing
// with a bare connection error: an end other than a clean shutdown that stop() did not
// ask for goes to the test's output with the server's last lines.
function reportUnexpectedExit(server) {
  server.exited.then(({ code, signal }) => {
    if (server.stopping || code === 0) return;
    const tail = server.state.stderr.split('\n').slice(-20).join('\n');
    process.stderr.write(`[e2e] server pid ${server.pid} on port ${server.port} ended without stop(): ` +
      `code=${code} signal=${signal}; its last lines:\n${tail}\n`);
  });
}

// Starts the server and waits until its own /health answers (the pid proves it is not
// another test's server that took the port meanwhile). mode undefined leaves the variable
// unset; a port is retried when another process won it first.
export async function startServer({ mode = 'required', env = {}, args = [], userData, port: fixedPort, bin } = {}) {
  const ownsUserData = !userData;
  userData ??= await makeTempDir();
  let lastErr;
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = fixedPort ?? await freePort();
    const tmp = await makeTempDir();
    // No test binds the real Studio hub port; a test that wants the ephemeral hub unsets it.
    const hubPort = await freePort();
    const ownHub = !('KAVRINO_STUDIO_MCP_ADDR' in env);
    const childVars = childEnv({
      PORT: String(port), KAVRINO_USERDATA: userData, TMPDIR: tmp, KAVRINO_LOCAL_API_AUTH: mode,
      KAVRINO_STUDIO_MCP_ADDR: `127.0.0.1:${hubPort}`, ...studioDefaults(tmp, userData), ...env,
    });
    const { child, state, exited } = spawnChild(args, childVars, bin);
    const server = new Server({ child, state, exited, port, userData, tmp, ownsUserData });
    server.studioAddr = childVars.KAVRINO_STUDIO_MCP_ADDR;
    const up = await waitHealthy(server);
    // The hub listens before the main port serves, so by now it holds its port or lost it.
    const hubLost = up === true && ownHub && !(await answersAs(server, hubPort, 'studio-proxy'));
    if (up === true && !hubLost) {
      reportUnexpectedExit(server);
      return server;
    }
    await server.stop();
    await fs.rm(tmp, { recursive: true, force: true });
    lastErr = new Error(`server did not start${hubLost ? ` (its Studio hub port ${hubPort} was taken)` : ''} ` +
      `(exit ${child.exitCode})\n${state.stderr}`);
    // Another process answering on a port (e.g. a test's listener that the kernel gave the
    // port freePort had just released) means the port was lost, even before our bind error shows.
    const lostPort = (fixedPort === undefined && (up === 'foreign' || lostMainPort(state.stderr))) ||
      hubLost || (ownHub && lostHubPort(state.stderr, hubPort));
    if (!lostPort) break;
  }
  if (ownsUserData) await fs.rm(userData, { recursive: true, force: true });
  throw lastErr;
}

// Starts the binary (bin, default the built one) without waiting for it to serve: for a
// start that is expected to fail, or a copy that is not healthy on purpose.
export async function launch({ mode = 'required', env = {}, args = [], userData, port, bin } = {}) {
  const ownsUserData = !userData;
  userData ??= await makeTempDir();
  const tmp = await makeTempDir();
  const { child, state, exited } = spawnChild(args, childEnv({
    PORT: String(port), KAVRINO_USERDATA: userData, TMPDIR: tmp, KAVRINO_LOCAL_API_AUTH: mode,
    KAVRINO_STUDIO_MCP_ADDR: `127.0.0.1:${await freePort()}`, ...studioDefaults(tmp, userData), ...env,
  }), bin);
  return new Server({ child, state, exited, port, userData, tmp, ownsUserData });
}

// The identity a /health answer names; undefined for anything else. Whatever took a port
// we chose may answer 200 with a body of its own (another test's fake host, a web page):
// that is a foreign listener, never a reason for the start to throw.
function healthIdentity(res) {
  if (res?.status !== 200) return undefined;
  try {
    return JSON.parse(res.body)?.identity;
  } catch {
    return undefined;
  }
}

// Whether this server's listener with the role answers /health on the port.
async function answersAs(server, port, role) {
  const identity = healthIdentity(await request(port, { path: '/health' }).catch(() => null));
  return identity?.pid === server.pid && identity?.role === role;
}

async function mainListenerPort(server) {
  const hubPort = Number(server.studioAddr?.split(':').pop() ?? 0);
  for (const l of await listeningPorts(server.pid)) {
    if (l.family !== 'tcp' || l.port === hubPort) continue;
    const res = await request(l.port, { path: '/health' }).catch(() => null);
    if (res?.status === 200 && healthIdentity(res)?.role !== 'studio-proxy') return l.port;
  }
  return 0;
}

// The limit only guards against a start that hangs; a loaded machine may take long (the
// start refreshes a stale helper copy, a whole binary, before it listens).
async function waitHealthy(server, timeoutMs = 180000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (server.child.exitCode !== null || server.child.signalCode !== null) return false;
    try {
      // PORT=0: the kernel picked the port; learn it from the process's listening sockets.
      // The Studio hub listens too: a configured one is skipped by its port, an ephemeral
      // one by the role its /health names.
      if (server.port === 0) server.port = await mainListenerPort(server);
      if (server.port === 0) throw new Error('not listening yet');
      const res = await server.request({ path: '/health' });
      // The server's own hub answers with its pid too: on the main port it means the main
      // listener lost its port to the hub.
      const identity = healthIdentity(res);
      if (identity?.pid === server.pid && identity?.role !== 'studio-proxy') return true;
      if (res.status === 200) return 'foreign';
    } catch {}
    await new Promise((r) => setTimeout(r, 25));
  }
  return false;
}

// One HTTP request with exact headers: headers is a flat [name, value, ...] array (repeats
// allowed) or an object. Host defaults to 127.0.0.1:<port>; host: null sends none.
export function request(port, { method = 'GET', path: target = '/', headers = [], body, host, agent = false, address = '127.0.0.1' } = {}) {
  const flat = Array.isArray(headers) ? [...headers] : Object.entries(headers).flat();
  const hasHost = flat.some((v, i) => i % 2 === 0 && v.toLowerCase() === 'host');
  if (!hasHost && host !== null) flat.unshift('Host', host ?? `127.0.0.1:${port}`);
  const buf = body === undefined ? undefined : Buffer.from(body);
  if (buf) flat.push('Content-Length', String(buf.length));
  return new Promise((resolve, reject) => {
    const req = http.request({ host: address, port, method, path: target, headers: flat, agent, setHost: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('error', reject);
      res.on('end', () => resolve({
        status: res.statusCode,
        headers: res.headers,
        rawHeaders: res.rawHeaders,
        body: Buffer.concat(chunks).toString('utf8'),
      }));
    });
    req.on('error', reject);
    req.end(buf);
  });
}

// Writes data on a raw connection (optionally half-closing) and collects what comes back
// until the server closes it; closed tells whether the server ended the connection.
export function rawExchange(port, data, { address = '127.0.0.1', endAfterWrite = false, idleMs = 10000 } = {}) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    const sock = net.connect({ host: address, port }, () => {
      if (data !== undefined) sock.write(data);
      if (endAfterWrite) sock.end();
    });
    sock.setTimeout(idleMs, () => {
      sock.destroy();
      resolve({ text: Buffer.concat(chunks).toString('latin1'), closed: false });
    });
    sock.on('data', (c) => chunks.push(c));
    // A reset after the answer (the server closed with unread input) still counts as closed.
    sock.on('error', (e) => {
      if (e.code === 'ECONNRESET' || e.code === 'EPIPE') return;
      reject(e);
    });
    sock.on('close', () => resolve({ text: Buffer.concat(chunks).toString('latin1'), closed: true }));
  });
}

// The TCP ports the process listens on, from its socket descriptors and /proc/<pid>/net.
export async function listeningPorts(pid) {
  const inodes = new Set();
  for (const fd of await fs.readdir(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(await fs.readlink(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch {}
  }
  const out = [];
  for (const family of ['tcp', 'tcp6']) {
    const text = await fs.readFile(`/proc/${pid}/net/${family}`, 'utf8').catch(() => '');
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 9 && f[3] === '0A' && inodes.has(f[9])) out.push({ family, port: parseInt(f[1].split(':')[1], 16) });
    }
  }
  return out;
}
