// The video frames tool against the same ffmpeg command lines run directly by a shell in
// the same run, on a 1080p 60 s H.264 file with a 2 s GOP (made once, kept in the bench's
// temporary folder while it runs):
//   - overview sheet (scene pass, then 9 extractions three at a time): tool wall time
//     within 1.15 x direct + 0.3 s;
//   - mode "at" with 8 single 1024-pixel frames: within 1.15 x direct three-wide + 0.3 s;
//   - the mcp process's own CPU per 24-frame sheet (PNG decodes, drawing, labels, JPEG
//     ladder, base64): at most 150 ms; its RSS growth over such a sheet: at most 100 MiB.
// Usage: node bench/video_frames_bench.mjs path/to/kavrino-ruroz [rounds=3]
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { benchLine } from './lib/bench_line.mjs';
import { serverEnv } from './lib/server_env.mjs';

const e2e = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'tests', 'e2e', 'node_modules');
const { Client } = await import(path.join(e2e, '@modelcontextprotocol/sdk/dist/esm/client/index.js'));
const { StdioClientTransport } = await import(path.join(e2e, '@modelcontextprotocol/sdk/dist/esm/client/stdio.js'));

const bin = path.resolve(process.argv[2] ?? '');
const rounds = Number(process.argv[3] ?? 3);
if (!fs.existsSync(bin)) throw new Error('usage: node bench/video_frames_bench.mjs path/to/kavrino-ruroz [rounds]');
const FFMPEG = execFileSync('sh', ['-c', 'command -v ffmpeg']).toString().trim();
const FFPROBE = execFileSync('sh', ['-c', 'command -v ffprobe']).toString().trim();

const top = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrino-video-bench-'));
const userData = path.join(top, 'userdata');
const chatDir = path.join(userData, 'attachments', 'bench-session');
fs.mkdirSync(chatDir, { recursive: true, mode: 0o700 });
const clip = path.join(chatDir, `${'b'.repeat(24)}.mp4`);
execFileSync(FFMPEG, ['-hide_banner', '-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=s=1920x1080:r=30:d=60', '-c:v', 'libx264',
  '-preset', 'ultrafast', '-g', '60', '-pix_fmt', 'yuv420p', '-y', clip]);
const keyFile = path.join(top, 'key.json');
fs.writeFileSync(keyFile, JSON.stringify({ apiKey: 'kavrino_benchKey0123456789' }), { mode: 0o600 });

const service = http.createServer(async (req, res) => {
  let body = '';
  for await (const c of req) body += c;
  const rpc = JSON.parse(body);
  const result = rpc.method === 'initialize'
    ? { protocolVersion: rpc.params.protocolVersion, capabilities: { tools: {} }, serverInfo: { name: 'svc', version: '1' } }
    : {};
  res.writeHead(200, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify({ jsonrpc: '2.0', id: rpc.id, result }));
});
await new Promise((resolve) => service.listen(0, '127.0.0.1', resolve));

// No PORT: the chat posts go nowhere and cost the same small failed connect each time.
const transport = new StdioClientTransport({
  command: bin, args: ['mcp', top, 'bench-session', '1', '', ''],
  env: serverEnv(top, { TMPDIR: top, KAVRINO_USERDATA: userData, KAVRINO_MCP_KEY_FILE: keyFile,
    KAVRINO_SERVICE_URL: `http://127.0.0.1:${service.address().port}`, KAVRINO_FFMPEG_PATH: FFMPEG, KAVRINO_FFPROBE_PATH: FFPROBE,
    PORT: '9' }),
});
const client = new Client({ name: 'bench', version: '1' });
await client.connect(transport);
const pid = transport.pid;
const ticks = Number(execFileSync('getconf', ['CLK_TCK']).toString());
// The process's own user and system time in ms (its children's are not counted).
const cpu = () => {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return ((Number(f[11]) + Number(f[12])) * 1000) / ticks;
};
const rss = () => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;

async function tool(args) {
  const start = performance.now();
  const got = await client.callTool({ name: 'kavrino_video_frames', arguments: { path: clip, ...args } });
  if (got.isError) throw new Error(got.content[0].text);
  return { ms: performance.now() - start, got };
}

const sh = (script) => {
  const start = performance.now();
  execFileSync('sh', ['-c', script], { stdio: 'ignore' });
  return performance.now() - start;
};
const q = (s) => `'${s.replace(/'/g, "'\\''")}'`;
const guard = '-format_whitelist mov,mp4,m4a,3gp,3g2,mj2,matroska,webm -protocol_whitelist file';
const probe = `${q(FFPROBE)} -v error ${guard} -print_format json -show_format -show_streams -- ${q(clip)} >/dev/null`;
const scene = `${q(FFMPEG)} -hide_banner -nostats -v error ${guard} -i ${q(clip)} -an -sn -dn -vf ${q("scale=320:-2,select='gt(scene\\,0.30)',metadata=mode=print:file='pipe\\:1'")} -fps_mode passthrough -c:v wrapped_avframe -f null - >/dev/null`;
const frame = (t, w, h) => `${q(FFMPEG)} -hide_banner -nostats -v error -ss ${t.toFixed(3)} ${guard} -i ${q(clip)} -an -sn -dn -frames:v 1 -vf scale=${w}:${h} -f image2 -update 1 -c:v png pipe:1 >/dev/null`;
// Three at a time, as the tool runs them.
const threeWide = (cmds) => {
  const lanes = [[], [], []];
  cmds.forEach((c, i) => lanes[i % 3].push(c));
  return `${lanes.filter((l) => l.length).map((l) => `( ${l.join('; ')} ) &`).join(' ')} wait`;
};

const overviewTimes = Array.from({ length: 9 }, (_, k) => ((k + 0.5) * 60) / 9);
const atTimes = [3, 9, 17, 24, 31, 38, 47, 55];
// The budget is 1.15 x the direct run plus a fixed slack, so it is set on ours in ms.
function report(name, ours, direct, slack = 0.3) {
  benchLine({ what: name, ours, unit: 'ms', peer: 'ffmpeg direct', peerValue: direct, target: 1.15 * direct + slack * 1000,
    targetOnOurs: true });
}

await tool({ mode: 'at', timestamps: [1] }); // warm the file cache and the process
const best = (xs) => Math.min(...xs);
{
  const ours = [], direct = [];
  for (let i = 0; i < rounds; i++) {
    ours.push((await tool({})).ms);
    direct.push(sh(`${probe}; ${scene}; ${threeWide(overviewTimes.map((t) => frame(t, 504, 284)))}`));
  }
  report(`video frames overview sheet, best of ${rounds}`, best(ours), best(direct));
}
{
  const ours = [], direct = [];
  for (let i = 0; i < rounds; i++) {
    ours.push((await tool({ mode: 'at', timestamps: atTimes })).ms);
    direct.push(sh(`${probe}; ${threeWide(atTimes.map((t) => frame(t, 1024, 576)))}`));
  }
  report(`video frames at, 8 single frames, best of ${rounds}`, best(ours), best(direct));
}
{
  const before = rss();
  const cpus = [];
  for (let i = 0; i < rounds; i++) {
    const c0 = cpu();
    await tool({ mode: 'range', start: 0, end: 58, count: 24 });
    cpus.push(cpu() - c0);
  }
  const growth = (rss() - before) / (1 << 20);
  const c = best(cpus);
  benchLine({ what: `video frames 24-frame sheet, own CPU, best of ${rounds}`, ours: c, unit: 'ms', target: 150 });
  benchLine({ what: `video frames 24-frame sheet, RSS growth over ${rounds}`, ours: growth, unit: 'MiB', target: 100 });
}

await client.close();
service.close();
fs.rmSync(top, { recursive: true, force: true });
