// The managed Claude Code install against the fake release bucket, with the real Claude
// Code executable (305 MB) as the release file:
//   node bench/claude_install_bench.mjs ./build/bench/kavrino-ruroz ./build/bench/claude_install_bench
// - the checksummed download next to `curl -s <url> | sha256sum` in the same run, and the
//   growth of the downloader's resident set;
// - `kavrino-ruroz check` with nothing to recover next to `claude --version` of the file;
// - the cached managed lookup next to one stat(2).
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { benchLine } from './lib/bench_line.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const [bin, driver] = process.argv.slice(2).map((p) => path.resolve(p));
const CLI = path.join(here, '../tests/e2e/node_modules/@anthropic-ai/claude-code/bin/claude.exe');
const { startBucket } = await import(path.join(here, '../tests/fakes/claude_release_bucket.mjs'));

const top = fs.mkdtempSync(path.join(os.tmpdir(), 'claude-install-bench-'));
const bucket = await startBucket({ file: CLI, version: '2.1.346' });
const url = `${bucket.base}/2.1.346/linux-${os.arch() === "arm64" ? "arm64" : "x64"}/claude`;
// Configuration and temporary files stay inside the run's folder, not the caller's.
fs.mkdirSync(path.join(top, 'tmp'), { mode: 0o700 });
const env = { ...process.env, SSL_CERT_FILE: bucket.certFile, HOME: top, XDG_CONFIG_HOME: path.join(top, '.config'),
  TMPDIR: path.join(top, 'tmp') };
// The bucket serves from this process, so every child runs without blocking it.
const run = promisify(execFile);
const time = async (fn) => { const t0 = process.hrtime.bigint(); const out = await fn(); return [Number(process.hrtime.bigint() - t0) / 1e9, out]; };
const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];

try {
  const curl = [], ours = [];
  let rss = 0;
  for (let i = 0; i < 3; i++) {
    const [c, { stdout: sum }] = await time(() => run('sh', ['-c', `curl -s --noproxy '*' --cacert "${bucket.certFile}" "${url}" | sha256sum`], { env }));
    if (!sum.startsWith(bucket.digest)) throw new Error(`curl digest differs: ${sum}`);
    curl.push(c);
    const out = (await run(driver, ['download', url, path.join(top, 'claude.dl')], { env })).stdout.trim().split(' ');
    if (out[1] !== bucket.digest) throw new Error('download digest differs');
    ours.push(Number(out[0]));
    rss = Math.max(rss, Number(out[2]));
  }
  benchLine({ what: '305 MB checksummed download, median of 3', ours: median(ours), unit: 's', peer: 'curl | sha256sum', peerValue: median(curl) });
  benchLine({ what: '305 MB checksummed download, RSS growth (max of 3)', ours: rss / 1024, unit: 'MiB' });

  const data = path.join(top, 'data');
  fs.mkdirSync(path.join(data, 'claude'), { recursive: true });
  fs.copyFileSync(CLI, path.join(data, 'claude/claude'));
  fs.chmodSync(path.join(data, 'claude/claude'), 0o755);
  fs.mkdirSync(path.join(top, '.claude'));
  fs.writeFileSync(path.join(top, '.claude/.credentials.json'), '{}');
  const checks = [], versions = [];
  for (let i = 0; i < 5; i++) {
    checks.push((await time(() => run(bin, ['check'], { env: { ...env, KAVRINO_USERDATA: data } })))[0]);
    versions.push((await time(() => run(path.join(data, 'claude/claude'), ['--version'], { env })))[0]);
  }
  benchLine({ what: 'check with nothing to recover, median of 5', ours: median(checks) * 1000, unit: 'ms', peer: 'claude --version',
    peerValue: median(versions) * 1000 });
  const found = (await run(driver, ['find', data], { env })).stdout;
  const m = /p50 ([\d.]+) us, p99 ([\d.]+) us \(one stat: p50 ([\d.]+) us, p99 ([\d.]+) us\)/.exec(found);
  if (!m) throw new Error(`unexpected output of the find driver: ${found}`);
  const [p50, p99, stat50, stat99] = m.slice(1).map(Number);
  benchLine({ what: 'cached managed lookup p50', ours: p50, unit: 'us', peer: 'one stat(2)', peerValue: stat50 });
  benchLine({ what: 'cached managed lookup p99', ours: p99, unit: 'us', peer: 'one stat(2)', peerValue: stat99 });
} finally {
  await bucket.close();
  fs.rmSync(top, { recursive: true, force: true });
}
