// Warm-turn overhead of a Codex prompt against a Node driver on the same instant mock:
//   node bench/codex_turn_bench.mjs ./build/bench/kavrino-ruroz [turns]
// The server answers prompts of one chat on its warm app-server ("prompt" sent on the
// WebSocket → "done" frame). A Node driver runs the same app-server command line,
// environment and folder on a thread of its own and sends what the server sends for a
// turn on a loaded thread: "thread/resume" with the thread id, then "turn/start", timed to
// "turn/completed". After one warm-up turn each, the two take turns (16 each by default),
// so both see the same machine load; prints medians, p90s, the overhead and its targets.
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import readline from 'node:readline';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { benchLine } from './lib/bench_line.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
process.env.KAVRINO_BIN = path.resolve(process.argv[2]);
const turns = Number(process.argv[3] ?? 16);
const { startMockResponsesAPI } = await import(path.join(here, '../tests/e2e/lib/mock_responses_api.mjs'));
const { startWithCodex, startFakeService } = await import(path.join(here, '../tests/e2e/lib/codex.mjs'));

const KEY = 'kavrino_test_benchCodexKey0123456789';
const MODEL = 'gpt-5.4';
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];
const api = await startMockResponsesAPI();
const service = await startFakeService();

// A Node client of one app-server: the same requests a warm turn of the server makes.
async function nodeDriver(argv, env, cwd) {
  const child = spawn(argv[0], argv.slice(1), { cwd, env, stdio: ['pipe', 'pipe', 'ignore'] });
  const waiting = new Map();
  let onNotification = () => {};
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const m = JSON.parse(line);
    if (m.id !== undefined && !m.method && waiting.has(m.id)) { waiting.get(m.id)(m); waiting.delete(m.id); }
    else if (m.id !== undefined && m.method) child.stdin.write(`${JSON.stringify({ id: m.id, error: { code: -32601, message: 'unsupported' } })}\n`);
    else if (m.method) onNotification(m);
  });
  let next = 1;
  const request = (method, params) => new Promise((resolve) => {
    const id = next++;
    waiting.set(id, resolve);
    child.stdin.write(`${JSON.stringify({ id, method, params })}\n`);
  });
  await request('initialize', { clientInfo: { name: 'bench', title: 'bench', version: '0' }, capabilities: { experimentalApi: true } });
  child.stdin.write('{"method":"initialized","params":{}}\n');
  const threadParams = { cwd, approvalPolicy: 'never', sandbox: 'danger-full-access', model: MODEL };
  const thread = await request('thread/start', threadParams);
  const threadId = thread.result?.thread?.id;
  return {
    async turn(text) {
      const done = new Promise((resolve) => { onNotification = (m) => { if (m.method === 'turn/completed') resolve(); }; });
      const start = process.hrtime.bigint();
      await request('thread/resume', { ...threadParams, threadId });
      await request('turn/start', { threadId, input: [{ type: 'text', text, text_elements: [] }], model: MODEL, summary: 'detailed' });
      await done;
      return Number(process.hrtime.bigint() - start) / 1e6;
    },
    close() { child.kill('SIGKILL'); },
  };
}

const h = await startWithCodex(api, { service: service.url });
let driver;
try {
  const chat = 'bench-turns';
  let thread = '';
  let index = 0;
  const serverTurn = async () => {
    const start = process.hrtime.bigint();
    h.ws.send(JSON.stringify({ type: 'prompt', provider: 'codex', session_id: chat, api_key: KEY, project_dir: h.project,
      prompt: `question ${index}`, model: MODEL, message_index: index + 1, codex_thread_id: thread, has_history: index > 0 }));
    index++;
    const end = await h.ws.next((m) => m.session_id === chat && ['done', 'error'].includes(m.type), 120000);
    if (end.type !== 'done') throw new Error(JSON.stringify(end));
    thread = end.codex_thread_id;
    return Number(process.hrtime.bigint() - start) / 1e6;
  };
  await serverTurn();  // launches and warms the server's app-server
  const pid = h.appServers()[0];
  const argv = (await fs.readFile(`/proc/${pid}/cmdline`, 'utf8')).split('\0').slice(0, -1);
  const env = Object.fromEntries((await fs.readFile(`/proc/${pid}/environ`, 'utf8')).split('\0').filter(Boolean)
    .map((e) => [e.slice(0, e.indexOf('=')), e.slice(e.indexOf('=') + 1)]));
  const cwd = await fs.readlink(`/proc/${pid}/cwd`);
  driver = await nodeDriver(argv, env, cwd);
  await driver.turn('warm-up');
  const server = [];
  const node = [];
  for (let i = 0; i < turns; i++) {
    server.push(await serverTurn());
    node.push(await driver.turn(`question ${i}`));
  }
  const [s50, s90, d50, d90] = [pct(server, 0.5), pct(server, 0.9), pct(node, 0.5), pct(node, 0.9)];
  console.log(`warm Codex turn, ${turns} interleaved each: server prompt→done against ` +
    'node driver thread/resume+turn/start→turn/completed');
  benchLine({ what: 'warm Codex turn, median', ours: s50, unit: 'ms', peer: 'node driver', peerValue: d50 });
  benchLine({ what: 'warm Codex turn, p90', ours: s90, unit: 'ms', peer: 'node driver', peerValue: d90 });
  benchLine({ what: 'warm Codex turn added over node driver, median', ours: s50 - d50, unit: 'ms', target: 25 });
  benchLine({ what: 'warm Codex turn added over node driver, p90', ours: s90 - d90, unit: 'ms', target: 50 });
} finally {
  driver?.close();
  await h.close().catch((e) => console.error(e.message));
  await api.close();
  await service.close();
}
