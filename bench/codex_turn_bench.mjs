// Warm-turn overhead of a Codex prompt against a Node driver on the same instant mock:
//   node bench/codex_turn_bench.mjs ./build/bench/kavrino-ruroz [turns]
// The server answers prompts of one chat on its warm app-server ("prompt" sent on the
// WebSocket → "done" frame); then a Node driver replays the same app-server command
// line, environment and folder and times "turn/start" → "turn/completed" on a thread of
// its own. Prints both medians and the server's overhead.
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import readline from 'node:readline';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
process.env.KAVRINO_BIN = path.resolve(process.argv[2]);
const turns = Number(process.argv[3] ?? 20);
const { startMockResponsesAPI } = await import(path.join(here, '../tests/e2e/lib/mock_responses_api.mjs'));
const { startWithCodex, startFakeService } = await import(path.join(here, '../tests/e2e/lib/codex.mjs'));

const KEY = 'kavrino_test_benchCodexKey0123456789';
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const api = await startMockResponsesAPI();
const service = await startFakeService();

async function nodeDriver(argv, env, cwd, n) {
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
  const thread = await request('thread/start', { cwd, approvalPolicy: 'never', sandbox: 'danger-full-access' });
  const threadId = thread.result?.thread?.id;
  const times = [];
  for (let i = 0; i <= n; i++) {
    const done = new Promise((resolve) => { onNotification = (m) => { if (m.method === 'turn/completed') resolve(); }; });
    const start = process.hrtime.bigint();
    await request('turn/start', { threadId, input: [{ type: 'text', text: `question ${i}`, text_elements: [] }], model: 'gpt-5.4' });
    await done;
    if (i > 0) times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  child.kill('SIGKILL');
  return times;
}

const h = await startWithCodex(api, { service: service.url });
try {
  const chat = 'bench-turns';
  let thread = '';
  const server = [];
  for (let i = 0; i <= turns; i++) {
    const start = process.hrtime.bigint();
    h.ws.send(JSON.stringify({ type: 'prompt', provider: 'codex', session_id: chat, api_key: KEY, project_dir: h.project,
      prompt: `question ${i}`, model: 'gpt-5.4', message_index: i + 1, codex_thread_id: thread, has_history: i > 0 }));
    const end = await h.ws.next((m) => m.session_id === chat && ['done', 'error'].includes(m.type), 120000);
    if (end.type !== 'done') throw new Error(JSON.stringify(end));
    thread = end.codex_thread_id;
    if (i > 0) server.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  const pid = h.appServers()[0];
  const argv = (await fs.readFile(`/proc/${pid}/cmdline`, 'utf8')).split('\0').slice(0, -1);
  const env = Object.fromEntries((await fs.readFile(`/proc/${pid}/environ`, 'utf8')).split('\0').filter(Boolean)
    .map((e) => [e.slice(0, e.indexOf('=')), e.slice(e.indexOf('=') + 1)]));
  const cwd = await fs.readlink(`/proc/${pid}/cwd`);
  const node = await nodeDriver(argv, env, cwd, turns);
  const s = median(server);
  const d = median(node);
  console.log(`warm turns: server prompt→done median ${s.toFixed(1)}ms, node turn/start→turn/completed median ${d.toFixed(1)}ms, overhead ${(s - d).toFixed(1)}ms (${turns} turns each)`);
} finally {
  await h.close().catch((e) => console.error(e.message));
  await api.close();
  await service.close();
}
