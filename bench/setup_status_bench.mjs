// Set-up status routes on loopback: p99 of 1,000 requests to /setup/codex-account/status
// and to a stored-result /setup/kavrino-login/status against /health on the same server,
// and the median of /setup/claude-account/status against `claude auth status --json` run
// directly (the pinned Claude Code of tests/e2e). Usage:
//   node bench/setup_status_bench.mjs path/to/kavrino-ruroz
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { benchLine } from './lib/bench_line.mjs';

const bin = process.argv[2];
const here = path.dirname(fileURLToPath(import.meta.url));
const claude = path.join(here, '../tests/e2e/node_modules/@anthropic-ai/claude-code/bin/claude.exe');
const top = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrino-setup-bench-'));
const dirs = { home: path.join(top, 'home'), codex: path.join(top, 'codex'), claude: path.join(top, 'claude-config'),
  config: path.join(top, 'config'), userData: path.join(top, 'userdata'), tmp: path.join(top, 'tmp') };
for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true });
fs.mkdirSync(path.join(dirs.userData, 'claude'));
if (fs.existsSync(claude)) fs.symlinkSync(claude, path.join(dirs.userData, 'claude', 'claude'));
const payload = Buffer.from(JSON.stringify({ 'https://api.openai.com/auth': { chatgpt_plan_type: 'plus' }, email: 'a@b.c' }))
  .toString('base64url');
fs.writeFileSync(path.join(dirs.codex, 'auth.json'), JSON.stringify({ tokens: { id_token: `h.${payload}.s` } }));

const env = { ...process.env, HOME: dirs.home, CODEX_HOME: dirs.codex, CLAUDE_CONFIG_DIR: dirs.claude, TMPDIR: dirs.tmp,
  XDG_CONFIG_HOME: dirs.config, KAVRINO_USERDATA: dirs.userData, HTTPS_PROXY: 'http://127.0.0.1:9', CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1' };
const port = await new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});
const server = spawn(bin, [], { env: { ...env, PORT: String(port) }, stdio: 'ignore' });
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
let token = '';
function get(p) {
  return new Promise((resolve, reject) => {
    const req = http.request({ port, path: p, agent, host: '127.0.0.1', headers: { 'X-Kavrino-Local-Token': token } },
      (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
    req.on('error', reject);
    req.end();
  });
}
for (let i = 0; i < 400; i++) {
  try { if (await get('/health') === 200) break; } catch {}
  await new Promise((r) => setTimeout(r, 25));
}
token = fs.readFileSync(path.join(dirs.userData, 'local-api-token-v1'), 'utf8').trim();

async function timings(p, n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const t0 = process.hrtime.bigint();
    const status = await get(p);
    if (status !== 200) throw new Error(`${p}: ${status}`);
    out.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  return out.sort((a, b) => a - b);
}
const pct = (xs, q) => xs[Math.min(xs.length - 1, Math.floor(q * xs.length))];

for (const p of ['/health', '/setup/codex-account/status', '/setup/kavrino-login/status?state=bench']) await timings(p, 100);
const health = await timings('/health', 1000);
for (const [p, route] of [['/setup/codex-account/status', '/setup/codex-account/status'],
  ['/setup/kavrino-login/status?state=bench', '/setup/kavrino-login/status (stored result)']]) {
  const t = await timings(p, 1000);
  benchLine({ what: `${route} p50`, ours: pct(t, 0.5), unit: 'ms', peer: '/health', peerValue: pct(health, 0.5) });
  benchLine({ what: `${route} p99`, ours: pct(t, 0.99), unit: 'ms', peer: '/health', peerValue: pct(health, 0.99) });
}
if (fs.existsSync(claude)) {
  const direct = [];
  for (let i = 0; i < 10; i++) {
    const t0 = process.hrtime.bigint();
    spawnSync(claude, ['auth', 'status', '--json'], { env, stdio: 'ignore' });
    direct.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  direct.sort((a, b) => a - b);
  const route = await timings('/setup/claude-account/status', 10);
  benchLine({ what: '/setup/claude-account/status median of 10', ours: pct(route, 0.5), unit: 'ms',
    peer: 'claude auth status --json', peerValue: pct(direct, 0.5) });
} else {
  console.log('/setup/claude-account/status not measured: the pinned Claude Code of tests/e2e is not installed');
}
server.kill('SIGTERM');
await new Promise((r) => server.once('exit', r));
fs.rmSync(top, { recursive: true, force: true });
