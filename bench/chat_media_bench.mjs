// "/chat-media" against "/playtest-image" on the same 20 MiB PNG, same run: throughput of
// sequential downloads (budget: at least 0.8 x) and the server's RSS growth over the
// chat-media downloads (budget: under 4 MiB). Usage:
//   node bench/chat_media_bench.mjs path/to/kavrino-ruroz [rounds]
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { benchLine } from './lib/bench_line.mjs';
import { serverEnv } from './lib/server_env.mjs';

const bin = process.argv[2];
const rounds = Number(process.argv[3] ?? 20);
const top = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrino-media-bench-'));
const userData = path.join(top, 'user');
const tmp = path.join(top, 'tmp');
fs.mkdirSync(path.join(userData, 'chat-images'), { recursive: true });
fs.mkdirSync(path.join(tmp, 'kavrino-run-bench'), { recursive: true });
const body = Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), randomBytes(20 * 1024 * 1024 - 8)]);
const chatFile = path.join(userData, 'chat-images', 'big.png');
const playFile = path.join(tmp, 'kavrino-run-bench', 'big.png');
fs.writeFileSync(chatFile, body);
fs.writeFileSync(playFile, body);

const port = await new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});
const server = spawn(bin, [], { env: serverEnv(top, { PORT: String(port), KAVRINO_USERDATA: userData, TMPDIR: tmp }), stdio: 'ignore' });
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
let token = '';
function get(p) {
  return new Promise((resolve, reject) => {
    const req = http.request({ port, path: p, agent, host: '127.0.0.1', headers: token ? { 'X-Kavrino-Local-Token': token } : {} }, (res) => {
      let n = 0;
      res.on('data', (c) => { n += c.length; });
      res.on('end', () => resolve({ status: res.statusCode, bytes: n }));
    });
    req.on('error', reject);
    req.end();
  });
}
for (let i = 0; i < 400; i++) {
  try { if ((await get('/health')).status === 200) break; } catch {}
  await new Promise((r) => setTimeout(r, 25));
}
token = fs.readFileSync(path.join(userData, 'local-api-token-v1'), 'utf8').trim();
const rss = () => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${server.pid}/status`, 'utf8'))[1]) * 1024;

async function throughput(route, file) {
  const target = `${route}?path=${encodeURIComponent(file)}`;
  const first = await get(target);
  if (first.status !== 200 || first.bytes !== body.length) throw new Error(`${route}: ${first.status} ${first.bytes}`);
  const start = process.hrtime.bigint();
  for (let i = 0; i < rounds; i++) await get(target);
  const s = Number(process.hrtime.bigint() - start) / 1e9;
  return (rounds * body.length) / s / (1 << 20);
}

try {
  const play = await throughput('/playtest-image', playFile);
  const before = rss();
  const chat = await throughput('/chat-media', chatFile);
  const growth = rss() - before;
  benchLine({ what: `/chat-media 20 MiB PNG, ${rounds} sequential downloads`, ours: chat, unit: 'MiB/s', peer: '/playtest-image',
    peerValue: play, target: 0.8, higherIsBetter: true });
  benchLine({ what: `/chat-media server RSS growth over ${rounds + 1} downloads`, ours: growth / (1 << 20), unit: 'MiB', target: 4 });
} finally {
  server.kill('SIGTERM');
  await new Promise((r) => server.once('exit', r));
  fs.rmSync(top, { recursive: true, force: true });
}
