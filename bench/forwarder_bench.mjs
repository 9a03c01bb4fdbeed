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
import { benchLine } from './lib/bench_line.mjs';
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

// Latency of single events and throughput of 32 posters against one server; the client
// is the same for ours and the peer.
async function measure(port, { token = '', protocols = [], origin } = {}) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/ws`, protocols, origin ? { origin } : {});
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
  const headers = { 'Content-Type': 'application/json', ...(token ? { 'X-Kavrino-Local-Token': token } : {}) };
  function post(n) {
    const body = JSON.stringify({ n, session_id: 'bench', output: 'x'.repeat(64) });
    return new Promise((resolve, reject) => {
      const req = http.request({ port, method: 'POST', path: '/command-output', agent, host: '127.0.0.1', headers },
        (res) => { res.resume(); res.on('end', resolve); });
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
  const pct = (p) => lat[Math.min(lat.length - 1, Math.floor(p * lat.length))];
  // Throughput: 32 posters for the given time.
  const start = received;
  const until = Date.now() + seconds * 1000;
  let n = 1e9;
  await Promise.all(Array.from({ length: 32 }, async () => { while (Date.now() < until) await post(n++); }));
  await new Promise((r) => setTimeout(r, 200));
  ws.close();
  return { p50: pct(0.5), p99: pct(0.99), count: lat.length, rate: (received - start) / seconds };
}

const ours = await measure(port, { token, protocols: ['kavrino.v1', `kavrino.auth.${token}`], origin: 'https://app.kavrino.com' });

// The peer: a Node process with the http module and ws that takes the same POST, reads
// its JSON and pushes the same frame to the connected client.
const peerScript = path.join(userData, 'forwarder_peer.mjs');
fs.writeFileSync(peerScript, `
import http from 'node:http';
import { WebSocketServer } from ${JSON.stringify(new URL('../tests/e2e/node_modules/ws/wrapper.mjs', import.meta.url).href)};
let client = null;
const server = http.createServer((req, res) => {
  const parts = [];
  req.on('data', (c) => parts.push(c));
  req.on('end', () => {
    const msg = JSON.parse(Buffer.concat(parts).toString());
    if (client) client.send(JSON.stringify(msg));
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end('{"success":true}');
  });
});
const wss = new WebSocketServer({ server, path: '/ws' });
wss.on('connection', (ws) => { client = ws; });
server.listen(Number(process.env.PORT), '127.0.0.1', () => console.log('ready'));
`);
const peerPort = await new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});
const peer = spawn(process.execPath, [peerScript], { env: { ...process.env, PORT: String(peerPort) }, stdio: ['ignore', 'pipe', 'inherit'] });
await new Promise((resolve) => peer.stdout.once('data', resolve));
const node = await measure(peerPort);
peer.kill('SIGTERM');
console.log(`forwarder: ${ours.count} single events, then ${seconds} s of 32 posters, to one client`);
benchLine({ what: 'forwarder POST to frame, p50', ours: ours.p50, unit: 'ms', peer: 'node http+ws', peerValue: node.p50 });
benchLine({ what: 'forwarder POST to frame, p99', ours: ours.p99, unit: 'ms', peer: 'node http+ws', peerValue: node.p99 });
benchLine({ what: 'forwarder throughput, 32 posters', ours: ours.rate, unit: 'msg/s', peer: 'node http+ws', peerValue: node.rate, higherIsBetter: true });

server.kill('SIGTERM');
await new Promise((resolve) => server.once('exit', resolve));
fs.rmSync(userData, { recursive: true, force: true });
process.exit(0);
