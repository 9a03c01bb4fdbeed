// A 190 MiB multipart upload to the real server's "/attachments/upload" on loopback beside
// `curl --data-binary @file` into a Node sink that writes the body to disk, same run:
//   - server RSS growth over the uploads (sampled every 5 ms): budget 32 MiB;
//   - request time: budget 1.5 x the sink's (best of the rounds each).
// Both sides are sent by curl with "Expect:" cleared, so neither waits on 100 Continue.
// The probe is left out of the handler's time by KAVRINO_FFPROBE_PATH pointing at a shell
// shim that prints a canned report: what remains is the multipart reading, the write to the
// chat folder, the rename and the answer, plus one `sh` start (about a millisecond).
// Usage: node bench/attachment_upload_bench.mjs path/to/kavrino-ruroz [rounds=3]
import { execFileSync, spawn } from 'node:child_process';
import { randomFillSync } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { benchLine } from './lib/bench_line.mjs';
import { serverEnv } from './lib/server_env.mjs';

const bin = path.resolve(process.argv[2] ?? '');
const rounds = Number(process.argv[3] ?? 3);
if (!fs.existsSync(bin)) throw new Error('usage: node bench/attachment_upload_bench.mjs path/to/kavrino-ruroz [rounds]');
const FFMPEG = execFileSync('sh', ['-c', 'command -v ffmpeg']).toString().trim();

const top = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrino-upload-bench-'));
const dirs = { user: path.join(top, 'user'), sink: path.join(top, 'sink') };
for (const d of Object.values(dirs)) fs.mkdirSync(d);
const size = 190 * 1024 * 1024;
const clip = path.join(top, 'clip.mp4');
{
  // Random bytes: the shim answers for them, and nothing on the way can compress them.
  const fd = fs.openSync(clip, 'w');
  const chunk = Buffer.alloc(8 << 20);
  for (let done = 0; done < size; done += chunk.length) {
    randomFillSync(chunk);
    fs.writeSync(fd, chunk, 0, Math.min(chunk.length, size - done));
  }
  fs.closeSync(fd);
}
const shim = path.join(top, 'ffprobe');
const report = {
  streams: [{ codec_type: 'video', codec_name: 'h264', width: 1920, height: 1080, avg_frame_rate: '30/1' }],
  format: { duration: '60.000000', format_name: 'mov,mp4,m4a,3gp,3g2,mj2' },  // the size comes from the file
};
fs.writeFileSync(shim, `#!/bin/sh\necho '${JSON.stringify(report)}'\n`, { mode: 0o755 });

const freePort = () => new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
});

// The peer: a Node server that streams each body into a file and answers when it is on disk.
let sinkFiles = 0;
const sink = http.createServer((req, res) => {
  const out = fs.createWriteStream(path.join(dirs.sink, `body-${sinkFiles++}`));
  req.pipe(out);
  out.on('finish', () => res.end('{"ok":true}'));
});
await new Promise((resolve) => sink.listen(0, '127.0.0.1', resolve));

const port = await freePort();
const server = spawn(bin, [], {
  env: serverEnv(top, { KAVRINO_USERDATA: dirs.user, PORT: String(port), KAVRINO_FFMPEG_PATH: FFMPEG, KAVRINO_FFPROBE_PATH: shim }),
  stdio: 'ignore',
});
const serverGone = new Promise((resolve) => server.once('exit', resolve));
async function health() {
  for (let i = 0; i < 400; i++) {
    const ok = await new Promise((resolve) => {
      http.get({ host: '127.0.0.1', port, path: '/health' }, (res) => { res.resume(); resolve(res.statusCode === 200); })
        .on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error('the server did not come up');
}

const rss = () => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${server.pid}/status`, 'utf8'))[1]) * 1024;

// curl's own transfer time in ms, and its answer.
function curl(args) {
  return new Promise((resolve, reject) => {
    const child = spawn('curl', ['-sS', '-H', 'Expect:', '-w', '\n%{http_code} %{time_total}', ...args]);
    let out = '';
    child.stdout.on('data', (c) => { out += c; });
    child.stderr.on('data', (c) => { out += c; });
    child.on('error', reject);
    child.on('exit', (code) => {
      const lines = out.trimEnd().split('\n');
      const [status, seconds] = lines.pop().split(' ');
      if (code !== 0) reject(new Error(`curl exited ${code}: ${out}`));
      else resolve({ status: Number(status), ms: Number(seconds) * 1000, body: lines.join('\n') });
    });
  });
}

try {
  await health();
  const token = fs.readFileSync(path.join(dirs.user, 'local-api-token-v1'), 'utf8').trim();
  const upload = () => curl(['-H', `X-Kavrino-Local-Token: ${token}`, '-F', 'chat_id=bench',
    '-F', `file=@${clip};type=video/mp4`, `http://127.0.0.1:${port}/attachments/upload`]);
  const toSink = () => curl(['--data-binary', `@${clip}`, '-H', 'Content-Type: application/octet-stream',
    `http://127.0.0.1:${sink.address().port}/`]);

  const before = rss();
  let peak = before;
  const sampler = setInterval(() => { peak = Math.max(peak, rss()); }, 5);
  const ours = [];
  const theirs = [];
  for (let i = 0; i < rounds; i++) {
    const up = await upload();
    const saved = JSON.parse(up.body);
    if (up.status !== 200 || saved.size !== size || fs.statSync(saved.path).size !== size) throw new Error(`upload: ${up.status} ${up.body}`);
    ours.push(up.ms);
    fs.rmSync(saved.path);
    const put = await toSink();
    if (put.status !== 200) throw new Error(`sink: ${put.status} ${put.body}`);
    theirs.push(put.ms);
    fs.rmSync(path.join(dirs.sink, `body-${sinkFiles - 1}`));
  }
  clearInterval(sampler);
  peak = Math.max(peak, rss());
  const growth = (peak - before) / (1 << 20);
  const o = Math.min(...ours);
  const t = Math.min(...theirs);
  benchLine({ what: `190 MiB upload, best of ${rounds}`, ours: o, unit: 'ms', peer: 'curl into node sink', peerValue: t, target: 1.5 });
  benchLine({ what: `190 MiB upload, server RSS growth over ${rounds}`, ours: growth, unit: 'MiB', target: 32 });
} finally {
  server.kill('SIGTERM');
  await serverGone;
  sink.close();
  fs.rmSync(top, { recursive: true, force: true });
}
