// Cold prewarm against a Node driver doing the same work on the same mock:
//   node bench/codex_prewarm_bench.mjs ./build/bench/kavrino-ruroz [runs]
// Each run starts the server with the pinned Codex CLI and sends "prewarm" (the server
// launches the app-server, handshakes, starts a thread and waits for the product's MCP
// tools), then replays the very same app-server command line, environment and folder
// from a Node driver: initialize, initialized, thread/start, then mcpServerStatus/list
// until the product's tools are listed. The driver's CODEX_HOME is a copy of the server's
// as it was before the prewarm: the engine's first start in a home creates its databases
// and unpacks its skills, and a driver handed the home the server's engine had already
// set up would skip that work. Prints each run's two times, the median of each launch
// step the server logs, then the medians compared: ours, the peer, the ratio and the
// target ("MISSED" when missed).
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import readline from 'node:readline';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { benchLine } from './lib/bench_line.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
process.env.KAVRINO_BIN = path.resolve(process.argv[2]);
const runs = Number(process.argv[3] ?? 3);
const { startMockResponsesAPI } = await import(path.join(here, '../tests/e2e/lib/mock_responses_api.mjs'));
const { startWithCodex } = await import(path.join(here, '../tests/e2e/lib/codex.mjs'));
const { mcpKit, initializeAnswer } = await import(path.join(here, '../tests/e2e/lib/mcp.mjs'));

const KEY = 'kavrino_test_benchCodexKey0123456789';
const cleanups = [];
const api = await startMockResponsesAPI();
const service = await mcpKit(cleanups).fakeService((rpc) => {
  if (rpc.method === 'initialize') return initializeAnswer(rpc);
  if (rpc.method === 'tools/list') return { result: { tools: [{ name: 'kavrino_listchildren', inputSchema: { type: 'object' } }] } };
  return { result: {} };
});

async function nodeDriver(argv, env, cwd) {
  const start = process.hrtime.bigint();
  const child = spawn(argv[0], argv.slice(1), { cwd, env, stdio: ['pipe', 'pipe', 'ignore'] });
  const waiting = new Map();
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const m = JSON.parse(line);
    if (m.id !== undefined && !m.method && waiting.has(m.id)) { waiting.get(m.id)(m); waiting.delete(m.id); }
    else if (m.id !== undefined && m.method) child.stdin.write(`${JSON.stringify({ id: m.id, error: { code: -32601, message: 'unsupported' } })}\n`);
  });
  let next = 1;
  const request = (method, params) => new Promise((resolve) => {
    const id = next++;
    waiting.set(id, resolve);
    child.stdin.write(`${JSON.stringify({ id, method, params })}\n`);
  });
  await request('initialize', { clientInfo: { name: 'bench', title: 'bench', version: '0' }, capabilities: { experimentalApi: true } });
  child.stdin.write('{"method":"initialized","params":{}}\n');
  const thread = await request('thread/start', { cwd, approvalPolicy: 'never', sandbox: 'danger-full-access' });
  const threadId = thread.result?.thread?.id;
  for (;;) {
    const s = await request('mcpServerStatus/list', { detail: 'toolsAndAuthOnly', limit: 50, serverName: 'kavrino', threadId });
    const entry = (s.result?.data ?? []).find((e) => e.name === 'kavrino');
    if (entry && Object.keys(entry.tools ?? {}).length) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  child.kill('SIGKILL');
  return ms;
}

// A Go-style duration as the server logs it ("812ms", "1.234s", "1m2.5s") in milliseconds.
function goDurationMs(text) {
  let ms = 0;
  for (const [, value, unit] of text.matchAll(/([\d.]+)(ms|µs|us|ns|h|m|s)/g)) {
    ms += Number(value) * { h: 3600e3, m: 60e3, s: 1e3, ms: 1, us: 1e-3, 'µs': 1e-3, ns: 1e-6 }[unit];
  }
  return ms;
}
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const oursMs = [];
const nodeMs = [];
const stepMs = new Map();  // launch step name → its time in each run
console.log(`codex prewarm, ${runs} cold runs: server "prewarm" against a node driver on the same app-server command`);
for (let i = 0; i < runs; i++) {
  const h = await startWithCodex(api, { service: service.url });
  try {
    const peerHome = path.join(h.top, 'peer-codex-home');
    await fs.cp(h.codexHome, peerHome, { recursive: true });
    const chat = `bench-${i}`;
    h.ws.send(JSON.stringify({ type: 'prewarm', provider: 'codex', session_id: chat, api_key: KEY, project_dir: h.project, model: 'gpt-5.4' }));
    await h.server.waitForLog(new RegExp(`Codex session ${chat} warm in (\\S+)`), 120000);
    const warm = new RegExp(`Codex session ${chat} warm in (\\S+)`).exec(h.server.stderr)[1];
    const steps = /\[CODEX\]\[LAUNCH\] steps_ms (.*)/.exec(h.server.stderr)[1];
    const pid = h.appServers()[0];
    const argv = (await fs.readFile(`/proc/${pid}/cmdline`, 'utf8')).split('\0').slice(0, -1);
    const env = Object.fromEntries((await fs.readFile(`/proc/${pid}/environ`, 'utf8')).split('\0').filter(Boolean)
      .map((e) => [e.slice(0, e.indexOf('=')), e.slice(e.indexOf('=') + 1)]));
    const cwd = await fs.readlink(`/proc/${pid}/cwd`);
    if (env.CODEX_HOME !== h.codexHome) throw new Error(`app-server runs in CODEX_HOME ${env.CODEX_HOME}, not ${h.codexHome}`);
    const node = await nodeDriver(argv, { ...env, CODEX_HOME: peerHome }, cwd);
    benchLine({ what: `codex prewarm, run ${i + 1}`, ours: goDurationMs(warm), unit: 'ms', peer: 'node driver', peerValue: node });
    oursMs.push(goDurationMs(warm));
    nodeMs.push(node);
    for (const [, name, ms] of steps.matchAll(/(\S+)=(\d+)/g)) {
      if (!stepMs.has(name)) stepMs.set(name, []);
      stepMs.get(name).push(Number(ms));
    }
  } finally {
    await h.close().catch((e) => console.error(e.message));
  }
}
for (const [name, ms] of stepMs) {
  benchLine({ what: `codex prewarm launch step ${name}, median`, ours: median(ms), unit: 'ms' });
}
{
  const o = median(oursMs);
  const p = median(nodeMs);
  benchLine({ what: 'codex prewarm, median', ours: o, unit: 'ms', peer: 'node driver', peerValue: p, target: 1.1 });
}
await api.close();
for (const c of cleanups.reverse()) await c();
