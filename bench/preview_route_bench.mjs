// "/blender-preview-file" serving a 64 MiB GLB against a minimal Node static server on the
// same file, same client, alternating rounds in one run. Usage:
//   node bench/preview_route_bench.mjs path/to/kavrino-ruroz [rounds]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { benchLine } from './lib/bench_line.mjs';
import { serverEnv } from './lib/server_env.mjs';

const bin = process.argv[2];
const rounds = Number(process.argv[3] ?? 10);
const top = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrino-preview-bench-'));
const tmp = path.join(top, 'tmp');
fs.mkdirSync(tmp, { mode: 0o700 });
const dir = path.join(tmp, 'kavrino-blender-previews');
fs.mkdirSync(dir, { mode: 0o700 });
const file = path.join(dir, '0123456789abcdef.glb');
const glb = Buffer.alloc(64 << 20, 7);
glb.write('glTF', 0);
fs.writeFileSync(file, glb, { mode: 0o600 });

const port = await new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});
const server = spawn(bin, [], { env: serverEnv(top, { PORT: String(port), KAVRINO_USERDATA: path.join(top, 'data'), TMPDIR: tmp }), stdio: 'ignore' });
const statik = http.createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'model/gltf-binary', 'Content-Length': glb.length });
  fs.createReadStream(file).pipe(res);
});
await new Promise((resolve) => statik.listen(0, '127.0.0.1', resolve));
const agent = new http.Agent({ keepAlive: true });

function get(p, to) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: to, path: p, agent }, (res) => {
      let n = 0;
      res.on('data', (c) => { n += c.length; });
      res.on('end', () => resolve({ status: res.statusCode, bytes: n }));
    });
    req.on('error', reject);
    req.end();
  });
}
for (let i = 0; i < 200; i++) {
  try { if ((await get('/health', port)).status === 200) break; } catch {}
  await new Promise((r) => setTimeout(r, 25));
}

const routePath = `/blender-preview-file?path=${encodeURIComponent(file)}`;
const times = { route: [], node: [] };
for (let i = 0; i < rounds + 1; i++) {
  for (const [name, p, to] of [['route', routePath, port], ['node', '/x.glb', statik.address().port]]) {
    const t0 = process.hrtime.bigint();
    const r = await get(p, to);
    const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
    if (r.status !== 200 || r.bytes !== glb.length) throw new Error(`${name}: HTTP ${r.status}, ${r.bytes} bytes`);
    if (i > 0) times[name].push(seconds);  // the first round warms the page cache
  }
}
const mbps = (list) => (glb.length / (1 << 20)) * list.length / list.reduce((a, b) => a + b, 0);
const route = mbps(times.route);
const node = mbps(times.node);
benchLine({ what: `/blender-preview-file 64 MiB GLB, mean of ${rounds}`, ours: route, unit: 'MiB/s', peer: 'node static server',
  peerValue: node, target: 0.8, higherIsBetter: true });

server.kill();
agent.destroy();
statik.close();
fs.rmSync(top, { recursive: true, force: true });
