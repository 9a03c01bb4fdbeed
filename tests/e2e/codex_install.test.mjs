// POST /setup/install-codex against a fake release host on loopback: the security rules of
// the route, an install streamed with progress events, and a complete runtime answered
// without the network.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs/promises';
import { readFileSync, existsSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startServer } from './lib/server.mjs';

const arch = os.arch() === 'arm64' ? 'aarch64' : 'x86_64';
const MAIN = `codex-${arch}-unknown-linux-musl.tar.gz`;
const HOST = `codex-code-mode-host-${arch}-unknown-linux-musl.tar.gz`;
const VERSION = '0.170.0';
const TAG = `rust-v${VERSION}`;

let top, releaseHost, server;
const requests = [];
const archives = {};

// An archive holding a sh "executable" printing the version, padded so a throttled
// download takes a few seconds.
function buildArchive(name) {
  const dir = path.join(top, `build-${name}`);
  const member = name.replace(/\.tar\.gz$/, '');
  execFileSync('mkdir', ['-p', dir]);
  // Random text after the exit: gzip cannot shrink it, sh never reads it.
  const pad = randomBytes(300000).toString('base64');
  writeFileSync(path.join(dir, member), `#!/bin/sh\necho codex-cli ${VERSION}\nexit 0\n# ${pad}\n`, { mode: 0o755 });
  const out = path.join(top, name);
  execFileSync('tar', ['-czf', out, '-C', dir, member]);
  return readFileSync(out);
}

before(async () => {
  top = await fs.mkdtemp(path.join(os.tmpdir(), 'kavrino-codex-install-'));
  for (const name of [MAIN, HOST]) archives[name] = buildArchive(name);
  releaseHost = http.createServer((req, res) => {
    // Tests run side by side and a port another test just gave up may get its stray
    // request: only the release's own paths are counted.
    if (req.url.startsWith('/repos/') || req.url.startsWith('/openai/')) requests.push(req.url);
    const base = `http://127.0.0.1:${releaseHost.address().port}`;
    if (req.url === '/repos/openai/codex/releases/latest') {
      res.setHeader('Content-Type', 'application/json');
      return res.end(JSON.stringify({
        tag_name: TAG,
        assets: [MAIN, HOST].map((name) => ({
          name, browser_download_url: `${base}/openai/codex/releases/download/${TAG}/${name}`,
          digest: 'sha256:' + createHash('sha256').update(archives[name]).digest('hex'), size: archives[name].length,
        })),
      }));
    }
    const name = req.url.split('/').pop();
    const body = archives[name];
    if (!body) { res.statusCode = 404; return res.end(); }
    res.setHeader('Content-Length', body.length);
    // About 1.5 s per archive.
    let sent = 0;
    const step = Math.ceil(body.length / 15);
    const timer = setInterval(() => {
      res.write(body.subarray(sent, sent + step));
      sent += step;
      if (sent >= body.length) { clearInterval(timer); res.end(); }
    }, 100);
    res.on('close', () => clearInterval(timer));
  });
  await new Promise((r) => releaseHost.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${releaseHost.address().port}`;
  server = await startServer({ env: { KAVRINO_GITHUB_API_URL: base, KAVRINO_GITHUB_URL: base, HOME: top } });
});

after(async () => {
  await server?.close();
  releaseHost?.close();
  await fs.rm(top, { recursive: true, force: true });
});

const post = (headers = [], query = '') =>
  server.request({ method: 'POST', path: `/setup/install-codex${query}`, headers: ['X-Kavrino-Local-Token', server.token(), ...headers] });

test('the route needs the token, an allowed origin and POST', async () => {
  let res = await server.request({ method: 'POST', path: '/setup/install-codex' });
  assert.equal(res.status, 401);
  res = await post(['Origin', 'https://evil.example']);
  assert.equal(res.status, 403);
  res = await server.request({ method: 'GET', path: '/setup/install-codex', headers: ['X-Kavrino-Local-Token', server.token()] });
  assert.equal(res.status, 405);
  assert.equal(requests.length, 0);
});

test('a streamed install reports progress, then one result, and leaves a complete runtime', async () => {
  const res = await post(['Accept', 'text/event-stream']);
  assert.equal(res.status, 200);
  assert.equal(res.headers['content-type'], 'text/event-stream');
  const events = res.body.split('\n\n').filter(Boolean).map((block) => {
    const [ev, data] = block.split('\n');
    return { event: ev.slice('event: '.length), data: JSON.parse(data.slice('data: '.length)) };
  });
  const result = events.at(-1);
  assert.equal(result.event, 'result');
  assert.equal(events.filter((e) => e.event === 'result').length, 1);
  assert.equal(result.data.success, true, JSON.stringify(result.data));
  assert.equal(result.data.runtimeComplete, true);
  const progress = events.filter((e) => e.event === 'progress');
  assert.ok(progress.length >= 2, `progress events: ${progress.length}`);
  for (const p of progress) {
    if (p.data.status !== 'downloading') assert.equal(p.data.percent, undefined);
    else if (p.data.percent !== undefined) assert.ok(p.data.percent <= 100);
  }

  const folder = path.join(server.userData, 'codex');
  assert.equal(execFileSync(path.join(folder, 'codex'), ['--version']).toString().trim(), `codex-cli ${VERSION}`);
  const record = JSON.parse(readFileSync(path.join(folder, 'version.json'), 'utf8'));
  assert.deepEqual(record.runtimeAssets, [MAIN, HOST]);
  assert.match(record.sha256, /^[0-9a-f]{64}$/);
  assert.match(record.codeModeHostSha256, /^[0-9a-f]{64}$/);
  for (const leftover of ['codex.update-in-progress', 'codex.download', '.download-cache']) {
    assert.equal(existsSync(path.join(folder, leftover)), false, leftover);
  }

  // Complete now: a plain POST answers at once without asking the host anything.
  const before = requests.length;
  const plain = await post();
  const body = JSON.parse(plain.body);
  assert.equal(body.success, true);
  assert.equal(body.runtimeComplete, true);
  assert.equal(requests.length, before);

  // Same-size garbage not newer than its record: judged corrupt, removed and reinstalled.
  const exe = path.join(folder, 'codex');
  const size = readFileSync(exe).length;
  writeFileSync(exe, Buffer.alloc(size, 0x78));
  const recordTime = (await fs.stat(path.join(folder, 'version.json'))).mtime;
  await fs.utimes(exe, recordTime, new Date(recordTime.getTime() - 1000));
  const healed = JSON.parse((await post()).body);
  assert.equal(healed.success, true, JSON.stringify(healed));
  assert.equal(requests.length - before, 3, 'lookup and both archives fetched again');
  assert.equal(execFileSync(exe, ['--version']).toString().trim(), `codex-cli ${VERSION}`);
});
