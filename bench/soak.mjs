// Soak of the built server: rounds of parallel Claude Code and Codex chats (the real CLIs
// against the mock model APIs of tests/e2e), stops mid-turn, an abrupt desktop disconnect,
// 1 MiB store commits and chat deletes, with the server's figures taken at idle after
// every round. At the end the server is restarted on the same folders to see the CLIs'
// leftovers swept.
//
//   node bench/soak.mjs <kavrino-ruroz binary> [rounds=12]
//
// Budgets, after the first round as warm-up: resident memory grows at most 2 MiB per 100
// turns and idle RSS ends within 10 MiB of the idle RSS at start; descriptors and threads
// come back to the first round's idle figures; the latency trace and its old copy stay
// within the trace limit; the median warm prompt→done of each engine and the server's CPU
// per turn grow at most 15 % from the first tenth of the rounds to the last (drift: work
// that grows with every chat the server has served), and the same figures of the aged
// server stay within 15 % of a fresh server's in a few rounds of each, interleaved, at the
// end (the load-robust form: both run under the same load). A figure over its budget is
// marked MISSED.
// Checks: no file naming a deleted chat is left in the temporary folder 5 s after the
// delete; no agent process is left at idle; the trace rotates (it starts near its limit);
// every turn gets exactly one terminal message; after a restart no socket of an ended CLI
// remains. The run exits 1 when a check fails.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { benchLine } from './lib/bench_line.mjs';

const [binArg, roundsArg] = process.argv.slice(2);
if (!binArg) {
  console.error('usage: node bench/soak.mjs <kavrino-ruroz binary> [rounds]');
  process.exit(2);
}
process.env.KAVRINO_BIN = path.resolve(binArg);
const ROUNDS = Math.max(2, Number(roundsArg ?? 12));
const lib = path.join(path.dirname(fileURLToPath(import.meta.url)), '../tests/e2e/lib');
const { startServer, makeTempDir, until } = await import(`${lib}/server.mjs`);
const { connect, attached } = await import(`${lib}/desktop.mjs`);
const mockMessages = await import(`${lib}/mock_messages_api.mjs`);
const mockResponses = await import(`${lib}/mock_responses_api.mjs`);
const { CLI, missing: claudeMissing } = await import(`${lib}/claude_cli.mjs`);
const { CODEX, codexMissing, startFakeService } = await import(`${lib}/codex.mjs`);
const { KEY } = await import(`${lib}/mcp.mjs`);

if (claudeMissing || codexMissing()) {
  console.error(claudeMissing ?? codexMissing());
  process.exit(2);
}

const MiB = 1024 * 1024;
const TRACE = 'kavrino-latency-trace.jsonl';
const TRACE_LIMIT = 5 * MiB;
const TERMINAL = ['done', 'error', 'stopped'];
const CHATS_PER_ENGINE = 2;
const PROBE_PAIRS = 4;
const TURNS_PER_CHAT = 3;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// --- The mock model APIs. A prompt "slow" is held open, so that a stop lands mid-turn.
let claudeStalls = 0;
let codexStalls = 0;
const claudeAPI = await mockMessages.startMockMessagesAPI({
  respond: (req) => {
    if (mockMessages.lastUserText(req) !== 'slow') return undefined;
    if (!mockMessages.isConversation(req)) return [{ type: 'text', text: 'title' }];
    claudeStalls += 1;
    return 'stall';
  },
});
const codexAPI = await mockResponses.startMockResponsesAPI({
  respond: (req) => {
    if (mockResponses.lastUserText(req) !== 'slow') return undefined;
    codexStalls += 1;
    return 'stall';
  },
});
const service = await startFakeService();

// --- Folders of their own, and a server with both engines on them. The soak's server
// is one; a fresh one on folders of its own runs the same rounds at the end, beside it.
async function makeFolders() {
  const top = await makeTempDir();
  const dirs = {
    top, home: path.join(top, 'home'), codexHome: path.join(top, 'codex-home'), config: path.join(top, 'config'),
    tmp: path.join(top, 'tmp'), userData: path.join(top, 'userdata'), project: path.join(top, 'project'),
    bin: path.join(top, 'bin'),
  };
  for (const d of Object.values(dirs)) await fs.mkdir(d, { recursive: true });
  await fs.mkdir(path.join(dirs.userData, 'claude'), { recursive: true });
  await fs.symlink(CLI, path.join(dirs.userData, 'claude', 'claude'));
  await fs.symlink(CODEX, path.join(dirs.bin, 'codex'));
  await fs.writeFile(path.join(dirs.codexHome, 'config.toml'), [
    'model = "gpt-5.4"', 'model_provider = "mock"', '[model_providers.mock]', 'name = "mock"',
    `base_url = "${codexAPI.url}/v1"`, 'wire_api = "responses"', 'request_max_retries = 0', 'stream_max_retries = 0', '',
  ].join('\n'));
  // A trace just below its limit: the run must see it rotate and stay bounded.
  await fs.writeFile(path.join(dirs.userData, TRACE), `${'x'.repeat(1023)}\n`.repeat(TRACE_LIMIT / 1024 - 4));
  return dirs;
}
const serverEnv = (dirs) => ({
  HOME: dirs.home, CODEX_HOME: dirs.codexHome, XDG_CONFIG_HOME: dirs.config, TMPDIR: dirs.tmp,
  PATH: `${dirs.bin}:${process.env.PATH}`,
  KAVRINO_CLAUDE_API_PROXY_URL: `${claudeAPI.url}/`, ANTHROPIC_AUTH_TOKEN: 'mock-token', IS_SANDBOX: '1',
  CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', CLAUDE_CONFIG_DIR: undefined,
  KAVRINO_SERVICE_URL: service.url, KAVRINO_SERVICE_TEST_URL: service.url, KAVRINO_EDGE_URL: `${service.url}/edge`,
});
// A server, its desktop connection, its folders and its store's revision.
async function startSoakServer(dirs) {
  const server = await startServer({ userData: dirs.userData, env: serverEnv(dirs) });
  return { server, ws: await attached(server, connect(server)), dirs, storeRevision: 0 };
}
const aged = await startSoakServer(await makeFolders());
const { dirs } = aged;

// --- Figures of the server process.
function procStatus(pid) {
  const text = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(text)?.[1] ?? 0);
  return { rssKiB: field('VmRSS'), threads: field('Threads') };
}
// Every process below pid (the CLIs, their MCP servers, the app-servers).
function descendants(pid) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const [state, ppid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (state === 'Z') continue;
      if (!children.has(Number(ppid))) children.set(Number(ppid), []);
      children.get(Number(ppid)).push(Number(name));
    } catch {}
  }
  const out = [];
  const walk = (p) => { for (const c of children.get(p) ?? []) { out.push(c); walk(c); } };
  walk(pid);
  return out;
}
// The server's CPU time so far (user and system, its ended threads included), in ms.
const TICKS_PER_S = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout.trim()) || 100;
function serverCPUms(server) {
  const stat = readFileSync(`/proc/${server.pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / TICKS_PER_S;
}
const fileSize = (p) => { try { return readFileSync(p).length; } catch { return 0; } };
// The fewest threads over a second: detached tasks that are just ending are not kept.
async function idleThreads({ server }) {
  let fewest = Infinity;
  for (let i = 0; i < 10; i++) {
    fewest = Math.min(fewest, procStatus(server.pid).threads);
    await sleep(100);
  }
  return fewest;
}
function figures({ server, dirs }) {
  const { rssKiB, threads } = procStatus(server.pid);
  return {
    rssMiB: rssKiB / 1024, threads, fds: readdirSync(`/proc/${server.pid}/fd`).length,
    agents: descendants(server.pid).length, tmpEntries: readdirSync(dirs.tmp).length,
    socks: existsSync(path.join(dirs.tmp, 'cc-socks')) ? readdirSync(path.join(dirs.tmp, 'cc-socks')).length : 0,
    trace: fileSize(path.join(dirs.userData, TRACE)), traceOld: fileSize(path.join(dirs.userData, `${TRACE}.old`)),
  };
}

// --- Turns. Every prompt that must end in one terminal message is counted per connection
// and chat; a turn cut by an abrupt disconnect has no connection left to be told.
const expected = new Map(); // ws -> chat -> turns
let turns = 0;
function expect(conn, chat) {
  if (!expected.has(conn)) expected.set(conn, new Map());
  const m = expected.get(conn);
  m.set(chat, (m.get(chat) ?? 0) + 1);
}
const threads = new Map(); // chat -> codex thread id
function send(ctx, conn, engine, chat, text) {
  const msg = { type: 'prompt', provider: engine, session_id: chat, project_dir: ctx.dirs.project, prompt: text, api_key: KEY };
  if (engine === 'claude') msg.model = 'claude-sonnet-4-5';
  if (engine === 'codex') {
    msg.model = 'gpt-5.4';
    if (threads.has(chat)) Object.assign(msg, { codex_thread_id: threads.get(chat), has_history: true });
  }
  conn.send(JSON.stringify(msg));
}
// Prompt→done of the turns on a CLI that is already running, per round and engine.
const warmTurns = []; // { round, engine, ms }: round is a number, or a probe's label
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? (s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2) : 0;
};
const roundMedian = (r, engine) => median(warmTurns.filter((t) => t.round === r && t.engine === engine).map((t) => t.ms));
async function turn(ctx, engine, chat, text, { count = true, warmOf } = {}) {
  const conn = ctx.ws;
  if (count) expect(conn, chat);
  turns += 1;
  const sent = performance.now();
  send(ctx, conn, engine, chat, text);
  const end = await conn.next((m) => m.session_id === chat && TERMINAL.includes(m.type), 120000);
  if (warmOf && end.type === 'done') warmTurns.push({ round: warmOf, engine, ms: performance.now() - sent });
  if (end.codex_thread_id) threads.set(chat, end.codex_thread_id);
  return end;
}
async function stopMidTurn(ctx, engine, chat) {
  const { ws } = ctx;
  const stalls = () => (engine === 'claude' ? claudeStalls : codexStalls);
  const before = stalls();
  expect(ws, chat);
  turns += 1;
  send(ctx, ws, engine, chat, 'slow');
  await until(() => stalls() > before, `a held answer for ${chat}`, 120000);
  ws.send(JSON.stringify({ type: 'stop', session_id: chat }));
  return ws.next((m) => m.session_id === chat && TERMINAL.includes(m.type), 120000);
}

const storageCall = ({ server }, route, body) => server.request({
  method: 'POST', path: `/storage/v1/${route}`, body: JSON.stringify(body),
  headers: ['X-Kavrino-Local-Token', server.token(), 'Content-Type', 'application/json'],
});
async function bigCommit(ctx, round) {
  const content = { id: 'soak-chat', storageRevision: ctx.storeRevision + 1, title: `round ${round}`, body: 'y'.repeat(MiB) };
  const res = await storageCall(ctx, 'commit', { kind: 'chat', project_id: 'soak', chat_id: 'soak-chat', expected_revision: ctx.storeRevision, content });
  assert.equal(res.status, 200, res.body.slice(0, 500));
  ctx.storeRevision += 1;
}

const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

async function deleteAndCheck({ ws, dirs }, chats) {
  for (const chat of chats) ws.send(JSON.stringify({ type: 'delete_session', session_id: chat }));
  const deadline = Date.now() + 5000;
  let left = [];
  for (;;) {
    left = readdirSync(dirs.tmp).filter((n) => chats.some((c) => n.includes(c)));
    if (!left.length || Date.now() > deadline) break;
    await sleep(50);
  }
  check(!left.length, `files of deleted chats 5 s after the delete: ${left.join(', ')}`);
}

async function idle(ctx) {
  // Every chat of the round was deleted: no agent process may stay.
  const deadline = Date.now() + 15000;
  while (descendants(ctx.server.pid).length && Date.now() < deadline) await sleep(100);
  // An HTTP worker whose connection closed lingers 5 s for the next one.
  await sleep(5500);
  return { ...figures(ctx), threads: await idleThreads(ctx) };
}

// One round on ctx's server; r names its chats and its warm turns.
async function round(ctx, r) {
  const { server } = ctx;
  const turnsBefore = turns;
  const cpuBefore = serverCPUms(server);
  const chats = [];
  const runs = [];
  for (const engine of ['claude', 'codex']) {
    for (let i = 0; i < CHATS_PER_ENGINE; i++) {
      const chat = `soak-r${r}-${engine}-${i}`;
      chats.push(chat);
      runs.push((async () => {
        for (let t = 0; t < TURNS_PER_CHAT; t++) {
          const end = await turn(ctx, engine, chat, `ping ${t}`, { warmOf: t > 0 ? r : 0 });
          check(end.type === 'done', `${chat} turn ${t} ended ${JSON.stringify(end).slice(0, 300)}`);
        }
      })());
    }
  }
  runs.push((async () => { await bigCommit(ctx, r); await bigCommit(ctx, r); })());
  await Promise.all(runs);
  // A stop mid-turn on one chat of each engine.
  for (const engine of ['claude', 'codex']) {
    const end = await stopMidTurn(ctx, engine, `soak-r${r}-${engine}-0`);
    check(end.type === 'stopped', `stop of ${engine} ended ${JSON.stringify(end).slice(0, 300)}`);
  }
  // A second desktop connection that goes away abruptly in the middle of a turn.
  const drop = `soak-r${r}-drop`;
  chats.push(drop);
  const other = await attached(server, connect(server));
  const before = claudeStalls;
  turns += 1;
  send(ctx, other, 'claude', drop, 'slow');
  await until(() => claudeStalls > before, 'the dropped turn held', 120000);
  other.terminate();
  await deleteAndCheck(ctx, chats);
  const work = { cpuMs: serverCPUms(server) - cpuBefore, roundTurns: turns - turnsBefore };
  const figuresAtIdle = await idle(ctx);
  // The round's events nobody waits for: held, they would make every later wait slower.
  ctx.ws.drain();
  return { ...figuresAtIdle, ...work };
}

// --- The run.
await sleep(1500);
const start = { ...figures(aged), threads: await idleThreads(aged) };
console.log(`soak: ${ROUNDS} rounds of ${CHATS_PER_ENGINE} Claude Code and ${CHATS_PER_ENGINE} Codex chats, the first as warm-up`);
benchLine({ what: 'soak idle RSS at start', ours: start.rssMiB, unit: 'MiB' });
const rows = [];
const t0 = Date.now();
for (let r = 1; r <= ROUNDS; r++) {
  const f = await round(aged, r);
  rows.push({ round: r, turns, ...f });
  benchLine({ what: `soak idle RSS after round ${r} (${turns} turns)`, ours: f.rssMiB, unit: 'MiB' });
  console.log(`soak round ${r}: warm prompt→done median Codex ${roundMedian(r, 'codex').toFixed(0)} ms, ` +
    `Claude ${roundMedian(r, 'claude').toFixed(0)} ms; server CPU ${(f.cpuMs / f.roundTurns).toFixed(1)} ms per turn`);
}

// --- The aged server against a fresh one. The machine's load moves over a long run and the
// CPU per turn moves with it (contention, and walks of /proc whose cost follows the number
// of processes on the machine), so first against last rounds cannot tell drift from load.
// A fresh server on folders of its own runs the same rounds interleaved with the aged one,
// under the same load; the aged one's CPU per turn over the fresh one's is the drift.
const fresh = await startSoakServer(await makeFolders());
await round(fresh, 'fresh-warmup');  // first starts of the CLIs on a new home
console.log(`soak probe: aged server pid ${aged.server.pid} against fresh server pid ${fresh.server.pid}, ` +
  `${PROBE_PAIRS} rounds each`);
const probes = { aged: [], fresh: [] };
for (let i = 1; i <= PROBE_PAIRS; i++) {
  // The order alternates, so that a load trend within the probe favours neither server.
  const order = i % 2 ? ['aged', 'fresh'] : ['fresh', 'aged'];
  for (const name of order) {
    const label = `probe${i}-${name}`;
    const f = await round(name === 'aged' ? aged : fresh, label);
    probes[name].push({ label, ...f });
    console.log(`soak ${label}: warm prompt→done median Codex ${roundMedian(label, 'codex').toFixed(0)} ms, ` +
      `Claude ${roundMedian(label, 'claude').toFixed(0)} ms; server CPU ${(f.cpuMs / f.roundTurns).toFixed(1)} ms per turn`);
  }
}
fresh.ws.close();
await fresh.server.close();
const probeCPU = (name) => probes[name].reduce((a, r) => a + r.cpuMs, 0) / probes[name].reduce((a, r) => a + r.roundTurns, 0);
const probeWarm = (name, engine) => {
  const labels = new Set(probes[name].map((r) => r.label));
  return median(warmTurns.filter((t) => t.engine === engine && labels.has(t.round)).map((t) => t.ms));
};
check([...probes.aged, ...probes.fresh].every((r) => r.agents === 0), 'agent processes left at idle after a probe round');

// Exactly one terminal message per counted turn, also after a moment for late ones.
await sleep(2000);
for (const [conn, chats] of expected) {
  for (const [chat, n] of chats) {
    const got = conn.all.filter((m) => m.session_id === chat && TERMINAL.includes(m.type)).length;
    check(got === n, `${chat}: ${got} terminal message(s) for ${n} turn(s)`);
  }
}

const warm = rows[0];
const last = rows.at(-1);
// Drift: the first tenth of the rounds after warm-up against the last tenth (at least two
// rounds each when there are four or more), so that a short run still compares medians of
// several turns.
const measured = rows.slice(1);
const span = Math.max(Math.min(2, Math.floor(measured.length / 2)), Math.floor(measured.length / 10), 1);
const firstRounds = new Set(measured.slice(0, span).map((r) => r.round));
const lastRounds = new Set(measured.slice(-span).map((r) => r.round));
const warmMedian = (engine, rounds) =>
  median(warmTurns.filter((t) => t.engine === engine && rounds.has(t.round)).map((t) => t.ms));
const cpuPerTurn = (rounds) => {
  const picked = rows.filter((r) => rounds.has(r.round));
  return picked.reduce((a, r) => a + r.cpuMs, 0) / Math.max(1, picked.reduce((a, r) => a + r.roundTurns, 0));
};
const growth = (first, later) => (first > 0 ? (later / first - 1) * 100 : 0);
const drift = [
  ...['codex', 'claude'].map((engine) => ({
    what: `${engine === 'codex' ? 'Codex' : 'Claude'} warm prompt→done median`, unit: 'ms',
    first: warmMedian(engine, firstRounds), later: warmMedian(engine, lastRounds),
  })),
  { what: 'server CPU per turn', unit: 'ms', first: cpuPerTurn(firstRounds), later: cpuPerTurn(lastRounds) },
];
const per100 = (last.rssMiB - warm.rssMiB) / ((last.turns - warm.turns) / 100);
check(rows.every((r) => r.agents === 0), `agent processes left at idle: ${rows.map((r) => r.agents).join(' ')}`);
check(last.traceOld > 0, `the latency trace did not rotate: ${last.trace} bytes, none in .old`);

// A restart sweeps what ended CLIs left (a user stop ends its CLI at once).
aged.ws.close();
const socksBefore = figures(aged).socks;
await aged.server.stop();
// The restart keeps the user data; the stopped server's own temporary folder goes.
await fs.rm(aged.server.tmp, { recursive: true, force: true });
const server = await startServer({ userData: dirs.userData, env: serverEnv(dirs) });
let socksAfter = -1;
try {
  await until(() => (socksAfter = readdirSync(path.join(dirs.tmp, 'cc-socks')).length) === 0, 'leftovers swept', 20000);
} catch {}
check(socksAfter === 0, `CLI sockets after a restart: ${socksAfter} (before ${socksBefore})`);
// Probes carry no pid: they are swept once 10 minutes old, so a short run only counts them.
const watchProbes = existsSync(path.join(dirs.tmp, `claude-${process.getuid()}`))
  ? readdirSync(path.join(dirs.tmp, `claude-${process.getuid()}`)).filter((n) => n.startsWith('fswatch-probe-')) : [];
await server.close();

benchLine({ what: `soak run time, ${turns} turns`, ours: (Date.now() - t0) / 1000, unit: 's' });
benchLine({ what: 'soak RSS growth per 100 turns after warm-up', ours: per100, unit: 'MiB', target: 2 });
benchLine({ what: 'soak idle RSS, last round over start', ours: last.rssMiB - start.rssMiB, unit: 'MiB', target: 10 });
// The first round's idle figures are the budget for the last one.
benchLine({ what: 'soak threads at idle, last round', ours: last.threads, unit: 'threads', target: warm.threads });
benchLine({ what: 'soak descriptors at idle, last round', ours: last.fds, unit: 'fds', target: warm.fds });
benchLine({ what: 'soak agent processes at idle, most in a round', ours: Math.max(...rows.map((r) => r.agents)), unit: 'processes' });
benchLine({ what: 'soak temp entries at idle, first round', ours: warm.tmpEntries, unit: 'entries' });
benchLine({ what: 'soak temp entries at idle, last round', ours: last.tmpEntries, unit: 'entries' });
benchLine({ what: 'soak latency trace at end', ours: last.trace / 1024, unit: 'KiB', target: TRACE_LIMIT / 1024 });
benchLine({ what: 'soak latency trace .old at end', ours: last.traceOld / 1024, unit: 'KiB', target: TRACE_LIMIT / 1024 });
benchLine({ what: 'soak CLI sockets before restart', ours: socksBefore, unit: 'sockets' });
benchLine({ what: 'soak CLI sockets after restart', ours: socksAfter, unit: 'sockets' });
benchLine({ what: 'soak file-watch probes left', ours: watchProbes.length, unit: 'probes' });
for (const d of drift) {
  benchLine({ what: `soak ${d.what}, first ${span} round(s)`, ours: d.first, unit: d.unit });
  benchLine({ what: `soak ${d.what}, last ${span} round(s)`, ours: d.later, unit: d.unit });
  benchLine({ what: `soak ${d.what}, drift last over first`, ours: growth(d.first, d.later), unit: '%', target: 15 });
}
const probeFigures = [
  ...['codex', 'claude'].map((engine) => ({
    what: `${engine === 'codex' ? 'Codex' : 'Claude'} warm prompt→done median`, unit: 'ms',
    aged: probeWarm('aged', engine), fresh: probeWarm('fresh', engine),
  })),
  { what: 'server CPU per turn', unit: 'ms', aged: probeCPU('aged'), fresh: probeCPU('fresh') },
];
for (const d of probeFigures) {
  benchLine({ what: `soak ${d.what}, aged server in ${PROBE_PAIRS} probe rounds`, ours: d.aged, unit: d.unit });
  benchLine({ what: `soak ${d.what}, fresh server in ${PROBE_PAIRS} probe rounds`, ours: d.fresh, unit: d.unit });
  benchLine({ what: `soak ${d.what}, drift aged over fresh`, ours: growth(d.fresh, d.aged), unit: '%', target: 15 });
}
await claudeAPI.close();
await codexAPI.close();
await service.close();
for (const top of [dirs.top, fresh.dirs.top]) await fs.rm(top, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
if (failures.length) {
  console.log(`soak FAILED:\n  ${failures.join('\n  ')}`);
  process.exit(1);
}
console.log('soak ok');
