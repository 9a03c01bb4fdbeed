// The server's peak memory while it takes desktop messages near the 128 MiB cap, measured
// on the process itself (the growth of its resident high-water mark over its size before
// the message), as a multiple of the message's size: one text-heavy message, one dense with
// small values in a member no field uses, one dense in the chat history (refused as too
// large to read), and the three at once on three connections. The frame's own buffer is
// part of the figure. Usage:
//   node bench/desktop_message_peak_bench.mjs path/to/kavrino-ruroz [MiB]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import WebSocket from '../tests/e2e/node_modules/ws/index.js';
import { benchLine } from './lib/bench_line.mjs';
import { serverEnv } from './lib/server_env.mjs';

const bin = process.argv[2];
const bytes = Number(process.argv[3] ?? 120) * 1024 * 1024;
const top = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrino-peak-bench-'));
const port = await new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});
const server = spawn(bin, [], {
  env: serverEnv(top, { PORT: String(port), KAVRINO_USERDATA: path.join(top, 'userdata'), KAVRINO_SERVICE_URL: 'http://127.0.0.1:9' }),
  stdio: 'ignore',
});

function healthy() {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path: '/health' }, (res) => { res.resume(); resolve(res.statusCode === 200); });
    req.on('error', () => resolve(false));
  });
}
for (let i = 0; i < 400 && !(await healthy()); i++) await new Promise((r) => setTimeout(r, 25));
const token = fs.readFileSync(path.join(top, 'userdata', 'local-api-token-v1'), 'utf8').trim();

function status(field) {
  const text = fs.readFileSync(`/proc/${server.pid}/status`, 'utf8');
  return Number(new RegExp(`${field}:\\s+(\\d+) kB`).exec(text)[1]) * 1024;
}

async function desktop() {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`, ['kavrino.v1', `kavrino.auth.${token}`], {
    origin: 'https://app.kavrino.com', maxPayload: 0,
  });
  await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  return ws;
}

// A "stop" for its own chat (answered at once with "stopped") that carries the shape's bulk.
function message(shape, chat) {
  const head = `{"type":"stop","session_id":"${chat}",`;
  const room = bytes - head.length - 32;
  if (shape === 'text') return `${head}"prompt":"${'p'.repeat(room)}"}`;
  if (shape === 'unused') return `${head}"x":[0${',0'.repeat(room / 2)}]}`;
  return `${head}"messages":[{}${',{}'.repeat(room / 3)}]}`;
}

// Waits until the server's resident size holds still (a bench may poll; a test may not).
async function settled() {
  let last = -1;
  let still = 0;
  for (let i = 0; i < 200 && still < 5; i++) {
    const now = status('VmRSS');
    still = Math.abs(now - last) < (1 << 20) ? still + 1 : 0;
    last = now;
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Sends each message on its own connection at once and waits for every answer; the peak
// growth over the resident size before, per byte of the messages.
async function measure(shapes) {
  const conns = await Promise.all(shapes.map(() => desktop()));
  const texts = shapes.map((shape, i) => message(shape, `peak-${shape}-${i}`));
  const total = texts.reduce((n, t) => n + t.length, 0);
  // The message before may still be on its way out after its answer: its memory must not
  // count as room this one did not need.
  await settled();
  fs.writeFileSync(`/proc/${server.pid}/clear_refs`, '5');
  const before = status('VmRSS');
  const answers = conns.map((ws, i) => new Promise((resolve) => {
    ws.on('message', (data) => {
      const m = JSON.parse(data.toString());
      if (m.type === 'stopped' || m.type === 'error') resolve(m.type);
    });
    ws.send(texts[i]);
  }));
  const got = await Promise.all(answers);
  const grown = status('VmHWM') - before;
  for (const ws of conns) ws.close();
  return { ratio: grown / total, grown, got };
}

for (const [what, shapes] of [
  ['one text-heavy message', ['text']],
  ['one dense message, member unused', ['unused']],
  ['one dense message, history (refused)', ['history']],
  ['three at once on three connections', ['text', 'unused', 'history']],
]) {
  const { ratio, grown, got } = await measure(shapes);
  console.log(`${what}: ${(bytes / 1048576).toFixed(0)} MiB each, answered ${got.join(', ')}`);
  benchLine({ what: `server peak growth, ${what}`, ours: grown / 1048576, unit: 'MiB' });
  benchLine({ what: `server peak over message size, ${what}`, ours: ratio, unit: 'x message size', target: 3 });
}

server.kill('SIGTERM');
await new Promise((resolve) => server.once('exit', resolve));
fs.rmSync(top, { recursive: true, force: true });
