// Forwarder POST to WebSocket frame at the desktop client, on loopback: latency of single
// events and throughput with many posters. Usage:
//   node bench/forwarder_bench.mjs path/to/kavrino-ruroz [seconds]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import WebSocket from '../tests/e2e/node_modules/ws/index.js';
import { serverEnv } from './lib/server_env.mjs';

const bin = process.argv[2];
const seconds = Number(process.argv[3] ?? 5);
const userData = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrino-fwd-bench-'));
const port = await new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});
const server = spawn(bin, [], { env: serverEnv(userData, { PORT: String(port), KAVRINO_USERDATA: userData }), stdio: 'ignore' });
const agent = new http.Agent({ keepAlive: true, maxSockets: 64 });

async function get(p) {
  return new Promise((resolve, reject) => {
    const req = http.request({ port, path: p, agent, host: '127.0.0.1' }, (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
    req.on('error', reject);
    req.end();
  });
}
for (let i = 0; i < 200; i++) {
  try { if (await get('/health') === 200) break; } catch {}
  await new Promise((r) => setTimeout(r, 25));
}
const token = fs.readFileSync(path.join(userData, 'local-api-token-v1'), 'utf8').trim();
const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`, ['kavrino.v1', `kavrino.auth.${token}`], { origin: 'https://app.kavrino.com' });
await new Promise((resolve) => ws.once('open', resolve));
await new Promise((r) => setTimeout(r, 200));

const pending = new Map();
let received = 0;
ws.on('message', (data) => {
  received++;
  const m = JSON.parse(data.toString());
  const done = pending.get(m.n);
  if (done) { pending.delete(m.n); done(); }
});

function post(n) {
  const body = JSON.stringify({ n, session_id: 'bench', output: 'x'.repeat(64) });
  return new Promise((resolve, reject) => {
    const req = http.request({ port, method: 'POST', path: '/command-output', agent, host: '127.0.0.1',
      headers: { 'X-Kavrino-Local-Token': token, 'Content-Type': 'application/json' } }, (res) => { res.resume(); res.on('end', resolve); });
    req.on('error', reject);
    req.end(body);
  });
}

// Latency: one event at a time, POST sent until the frame arrives at the client.
const lat = [];
for (let n = 0; n < 2000; n++) {
  const t0 = process.hrtime.bigint();
  const arrived = new Promise((resolve) => pending.set(n, resolve));
  await Promise.all([post(n), arrived]);
  lat.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
lat.sort((a, b) => a - b);
const pct = (p) => lat[Math.min(lat.length - 1, Math.floor(p * lat.length))].toFixed(3);
console.log(`forwarder POST to frame: p50 ${pct(0.5)} ms, p99 ${pct(0.99)} ms (${lat.length} events)`);

// Throughput: 32 posters for the given time.
const start = received;
const until = Date.now() + seconds * 1000;
let n = 1e9;
await Promise.all(Array.from({ length: 32 }, async () => { while (Date.now() < until) await post(n++); }));
await new Promise((r) => setTimeout(r, 200));
console.log(`throughput: ${((received - start) / seconds).toFixed(0)} messages/s to one client`);

ws.close();
server.kill('SIGTERM');
await new Promise((resolve) => server.once('exit', resolve));
fs.rmSync(userData, { recursive: true, force: true });
process.exit(0);
