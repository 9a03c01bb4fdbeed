// Studio MCP hub round trips on loopback: tools/call from 16 "/proxy" clients through the
// hub to a Studio that answers at once, beside a minimal Node `ws` relay on the same hop;
// and one 1920×1080 screenshot saved as PNG, beside ffmpeg encoding the same pixels with its
// defaults (budget: 1.5 × its time, and a file no larger than its).
// Usage: node bench/studio_proxy_roundtrip.mjs path/to/kavrino-ruroz [seconds]
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import WebSocket from '../tests/e2e/node_modules/ws/index.js';
import { benchLine } from './lib/bench_line.mjs';
import { serverEnv } from './lib/server_env.mjs';

const { WebSocketServer } = WebSocket;

const bin = process.argv[2];
const seconds = Number(process.argv[3] ?? 5);
const CLIENTS = Number(process.env.CLIENTS ?? 16);
const freePort = () => new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrino-studio-bench-'));
const hubPort = await freePort();
const server = spawn(bin, [], {
  env: serverEnv(dir, { PORT: String(await freePort()), KAVRINO_USERDATA: dir, TMPDIR: dir, KAVRINO_STUDIO_MCP_ADDR: `127.0.0.1:${hubPort}` }),
  stdio: 'ignore',
});
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const hubUp = () => new Promise((resolve) => {
  http.get({ host: '127.0.0.1', port: hubPort, path: '/health' }, (res) => { res.resume(); resolve(res.statusCode === 200); })
    .on('error', () => resolve(false));
});
for (let i = 0; i < 2400 && !(await hubUp()); i++) await sleep(25);
const token = fs.readFileSync(path.join(dir, 'local-api-token-v1'), 'utf8').trim();

// A Studio that answers every call at once, echoing the caller's tag.
function studioOn(url) {
  const ws = new WebSocket(url);
  ws.on('message', (d) => {
    const f = JSON.parse(d.toString());
    if (!f.id) return;
    const result = f.method === 'tools/list' ? { tools: [{ name: 'echo' }] }
      : f.method === 'tools/call' ? { content: [{ type: 'text', text: String(f.params.arguments.n) }] } : {};
    ws.send(JSON.stringify({ type: 'json_rpc', jsonrpc: '2.0', id: f.id, result }));
  });
  return new Promise((resolve) => ws.once('open', () => resolve(ws)));
}

async function load(url, protocols) {
  const clients = await Promise.all(Array.from({ length: CLIENTS }, () => new Promise((resolve) => {
    const ws = new WebSocket(url, protocols);
    ws.once('open', () => resolve(ws));
  })));
  const lat = [];
  let crossed = 0;
  const until = Date.now() + seconds * 1000;
  await Promise.all(clients.map(async (ws, c) => {
    for (let n = c * 1e9; Date.now() < until; n++) {
      const t0 = process.hrtime.bigint();
      const reply = await new Promise((resolve) => {
        ws.once('message', (d) => resolve(JSON.parse(d.toString())));
        ws.send(JSON.stringify({ jsonrpc: '2.0', id: n, method: 'tools/call', params: { name: 'echo', arguments: { n } } }));
      });
      lat.push(Number(process.hrtime.bigint() - t0) / 1e6);
      if (reply.id !== n || reply.result?.content?.[0]?.text !== String(n)) crossed++;
    }
  }));
  for (const ws of clients) ws.terminate();
  lat.sort((a, b) => a - b);
  const q = (p) => lat[Math.min(lat.length - 1, Math.floor(p * lat.length))];
  return { perSecond: lat.length / seconds, p50: q(0.5), p99: q(0.99), crossed };
}

const studio = await studioOn(`ws://127.0.0.1:${hubPort}/studio`);
await sleep(300);
const hub = await load(`ws://127.0.0.1:${hubPort}/proxy`, ['kavrino.v1', `kavrino.auth.${token}`]);

// The relay: each client's request goes to the Studio with a fresh id; the reply comes back.
const relayPort = await freePort();
const relay = new WebSocketServer({ port: relayPort, host: '127.0.0.1' });
const relayStudio = await new Promise((resolve) => {
  const wss = new WebSocketServer({ port: 0, host: '127.0.0.1' }, async () => {
    studioOn(`ws://127.0.0.1:${wss.address().port}`);
  });
  wss.once('connection', resolve);
});
const waiting = new Map();
let seq = 0;
relayStudio.on('message', (d) => {
  const f = JSON.parse(d.toString());
  const w = waiting.get(f.id);
  if (w) { waiting.delete(f.id); w(f); }
});
relay.on('connection', (ws) => ws.on('message', (d) => {
  const req = JSON.parse(d.toString());
  const id = `tools/call-${++seq}`;
  waiting.set(id, (f) => ws.send(JSON.stringify({ jsonrpc: '2.0', id: req.id, result: f.result })));
  relayStudio.send(JSON.stringify({ type: 'json_rpc', jsonrpc: '2.0', id, method: 'tools/call', params: req.params }));
}));
const node = await load(`ws://127.0.0.1:${relayPort}`, []);
const relayPeer = 'node ws relay';
benchLine({ what: `studio hub tools/call, ${CLIENTS} clients, p50`, ours: hub.p50, unit: 'ms', peer: relayPeer, peerValue: node.p50 });
benchLine({ what: `studio hub tools/call, ${CLIENTS} clients, p99`, ours: hub.p99, unit: 'ms', peer: relayPeer, peerValue: node.p99 });
benchLine({ what: `studio hub tools/call, ${CLIENTS} clients, throughput`, ours: hub.perSecond, unit: 'calls/s', peer: relayPeer,
  peerValue: node.perSecond, higherIsBetter: true });
// A reply that reaches the wrong caller is a fault, whatever the speed.
benchLine({ what: `studio hub tools/call, ${CLIENTS} clients, crossed replies`, ours: hub.crossed, unit: 'replies', peer: relayPeer,
  peerValue: node.crossed });

// Screenshot: 1920×1080 RGBA through the hub, then ffmpeg (its defaults) on the same
// pixels, interleaved; the best of SHOT_ROUNDS runs each, and the two files' sizes.
const SHOT_ROUNDS = Number(process.env.SHOT_ROUNDS ?? 3);
const pixels = Buffer.alloc(1920 * 1080 * 4);
for (let i = 0; i < pixels.length; i++) pixels[i] = (i * 7 + (i >> 12)) & 0xff;
const shotClient = await new Promise((resolve) => {
  const ws = new WebSocket(`ws://127.0.0.1:${hubPort}/proxy`, ['kavrino.v1', `kavrino.auth.${token}`]);
  ws.once('open', () => resolve(ws));
});
const payload = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'kavrino_screenshot', arguments: { filename: 'bench', width: 1920, height: 1080, data: pixels.toString('base64') } } });
const rawFile = path.join(dir, 'raw.rgba');
const ffFile = path.join(dir, 'ff.png');
fs.writeFileSync(rawFile, pixels);
let hubMs = Infinity;
let ffMs = Infinity;
let shot;
for (let round = 0; round < SHOT_ROUNDS; round++) {
  const t0 = process.hrtime.bigint();
  shot = await new Promise((resolve) => { shotClient.once('message', (d) => resolve(JSON.parse(d.toString()))); shotClient.send(payload); });
  hubMs = Math.min(hubMs, Number(process.hrtime.bigint() - t0) / 1e6);
  const t1 = process.hrtime.bigint();
  spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'rawvideo', '-pix_fmt', 'rgba', '-s', '1920x1080', '-i', rawFile, ffFile]);
  ffMs = Math.min(ffMs, Number(process.hrtime.bigint() - t1) / 1e6);
}
if (shot.error) console.log(`screenshot through the hub failed: ${shot.error.message}`);
benchLine({ what: `studio screenshot 1920x1080 to PNG (${(payload.length / 1e6).toFixed(1)} MB message)`, ours: hubMs, unit: 'ms',
  peer: 'ffmpeg', peerValue: ffMs, target: 1.5 });
const saved = shot.result?.content?.[0]?.text?.replace('Screenshot captured, saved at ', '');
if (saved && fs.existsSync(saved) && fs.existsSync(ffFile)) {
  benchLine({ what: 'studio screenshot 1920x1080, PNG size', ours: fs.statSync(saved).size, unit: 'bytes', peer: 'ffmpeg',
    peerValue: fs.statSync(ffFile).size, target: 1 });
}

shotClient.terminate();
studio.terminate();
relay.close();
server.kill('SIGTERM');
await new Promise((r) => server.once('exit', r));
fs.rmSync(dir, { recursive: true, force: true });
process.exit(0);
