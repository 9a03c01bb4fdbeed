// The managed installs over https (Codex, Claude Code, Blender, ffmpeg) against one local
// TLS server whose certificate, made by `openssl req`, names only 127.0.0.1: trusted
// through SSL_CERT_FILE every install succeeds; without it, or reached under another
// host name, every install fails on the certificate before any request is sent and
// installs nothing. Each row has a server of its own and a path prefix on the TLS server,
// so the rows run side by side.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs/promises';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { makeTempDir, startServer, until } from './lib/server.mjs';

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const arch = os.arch() === 'arm64' ? 'aarch64' : 'x86_64';

const CODEX_TAG = 'rust-v0.170.0';
const CODEX_MAIN = `codex-${arch}-unknown-linux-musl.tar.gz`;
const CODEX_HOST = `codex-code-mode-host-${arch}-unknown-linux-musl.tar.gz`;
const CLAUDE_VERSION = '9.9.9';
const CLAUDE_PLATFORM = `linux-${os.arch() === 'arm64' ? 'arm64' : 'x64'}`;
const BLENDER_FILE = 'blender-5.2.1-linux-x64.tar.xz';
const FFMPEG_VERSION = '9.0.2-1';
const FFMPEG_FILE = `ffmpeg-${FFMPEG_VERSION}-linux-x64.zip`;
const FFMPEG = '#!/bin/sh\necho ffmpeg\n';
const FFPROBE = '#!/bin/sh\necho ffprobe\n';

let work;
let certFile;
let tls;
const files = {};
let blenderRow;
let ffmpegRow;
// "<row> <path>" of every request that reached the TLS server.
const seen = [];

before(async () => {
  work = await makeTempDir();
  const keyFile = path.join(work, 'key.pem');
  certFile = path.join(work, 'cert.pem');
  const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', keyFile, '-out', certFile], { stdio: 'ignore' });
  assert.equal(made.status, 0, 'openssl could not make a certificate');

  // Codex: two archives, each holding a sh "executable" that prints the version.
  for (const name of [CODEX_MAIN, CODEX_HOST]) {
    const dir = path.join(work, `codex-${name}`);
    const member = name.replace(/\.tar\.gz$/, '');
    await fs.mkdir(dir);
    writeFileSync(path.join(dir, member), '#!/bin/sh\necho codex-cli 0.170.0\n', { mode: 0o755 });
    execFileSync('tar', ['-czf', path.join(work, name), '-C', dir, member]);
    files[name] = readFileSync(path.join(work, name));
  }
  // Claude Code: a file that runs as its --version does.
  files.claude = Buffer.from(`#!/bin/sh\necho "${CLAUDE_VERSION} (Claude Code)"\n`);
  // Blender: the release's top folder with an executable in it.
  const top = path.join(work, 'blender-5.2.1-linux-x64');
  await fs.mkdir(top);
  writeFileSync(path.join(top, 'blender'), '#!/bin/sh\necho Blender 5.2.1\n', { mode: 0o755 });
  execFileSync('bash', ['-c', `tar -cf - -C "${work}" blender-5.2.1-linux-x64 | xz -0 > "${path.join(work, BLENDER_FILE)}"`]);
  files.blender = readFileSync(path.join(work, BLENDER_FILE));
  blenderRow = { Version: '5.2.1', File: BLENDER_FILE, SHA256: sha256(files.blender), Size: files.blender.length, Kind: 'tar.xz' };
  // ffmpeg: a zip of the two programs.
  execFileSync('python3', ['-c', `
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("bin/ffmpeg", sys.argv[2])
    z.writestr("bin/ffprobe", sys.argv[3])
`, path.join(work, FFMPEG_FILE), FFMPEG, FFPROBE]);
  files.ffmpeg = readFileSync(path.join(work, FFMPEG_FILE));
  ffmpegRow = { file: FFMPEG_FILE, size: files.ffmpeg.length, sha256: sha256(files.ffmpeg), ffmpeg_sha256: sha256(FFMPEG), ffprobe_sha256: sha256(FFPROBE) };

  tls = https.createServer({ key: readFileSync(keyFile), cert: readFileSync(certFile) }, (req, res) => {
    const m = /^\/([a-z]+)(\/.*)$/.exec(req.url);
    if (!m) { res.writeHead(404); return res.end(); }
    const [, row, p] = m;
    seen.push(`${row} ${p}`);
    const base = `https://${req.headers.host}/${row}`;
    const send = (body, type = 'application/octet-stream') => {
      res.writeHead(200, { 'Content-Type': type, 'Content-Length': body.length });
      res.end(body);
    };
    if (p === '/api/repos/openai/codex/releases/latest') {
      return send(Buffer.from(JSON.stringify({
        tag_name: CODEX_TAG,
        assets: [CODEX_MAIN, CODEX_HOST].map((name) => ({
          name, browser_download_url: `${base}/web/openai/codex/releases/download/${CODEX_TAG}/${name}`,
          digest: `sha256:${sha256(files[name])}`, size: files[name].length,
        })),
      })), 'application/json');
    }
    const codexAsset = p.startsWith(`/web/openai/codex/releases/download/${CODEX_TAG}/`) && files[p.split('/').pop()];
    if (codexAsset) return send(codexAsset);
    if (p === '/install.ps1') return send(Buffer.from(`$GCS_BUCKET = "${base}/b/"\r\nWrite-Output "x"\r\n`), 'text/plain');
    if (p === '/b/latest') return send(Buffer.from(`${CLAUDE_VERSION}\n`), 'text/plain');
    if (p === `/b/${CLAUDE_VERSION}/manifest.json`) {
      return send(Buffer.from(JSON.stringify({ version: CLAUDE_VERSION, platforms: { [CLAUDE_PLATFORM]: { checksum: sha256(files.claude), size: files.claude.length } } })), 'application/json');
    }
    if (p === `/b/${CLAUDE_VERSION}/${CLAUDE_PLATFORM}/claude`) return send(files.claude);
    if (p === `/blender/Blender5.2/${BLENDER_FILE}`) return send(files.blender);
    if (p === `/releases/tools/ffmpeg/${FFMPEG_VERSION}/${FFMPEG_FILE}`) return send(files.ffmpeg);
    res.writeHead(404);
    res.end();
  });
  await new Promise((resolve) => tls.listen(0, '127.0.0.1', resolve));
});

after(async () => {
  tls?.closeAllConnections();
  await new Promise((resolve) => (tls ? tls.close(resolve) : resolve()));
  await fs.rm(work, { recursive: true, force: true });
});

// Every install of a server whose hosts are https://<host>:<port>/<row>/...
async function installAll(row, host, env) {
  const home = await makeTempDir();
  const origin = `https://${host}:${tls.address().port}/${row}`;
  const server = await startServer({
    env: {
      HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), CODEX_HOME: path.join(home, '.codex'),
      SSL_CERT_DIR: undefined,
      KAVRINO_GITHUB_API_URL: `${origin}/api`,
      KAVRINO_GITHUB_URL: `${origin}/web`,
      KAVRINO_CLAUDE_INSTALL_SCRIPT_URL: `${origin}/install.ps1`,
      KAVRINO_CLAUDE_RELEASE_BASE_URL: `${origin}/b`,
      KAVRINO_BLENDER_MIRRORS_FOR_TESTING: JSON.stringify([`${origin}/blender`]),
      KAVRINO_BLENDER_RELEASE_FOR_TESTING: JSON.stringify(blenderRow),
      KAVRINO_EDGE_URL: `${origin}/edge`,
      KAVRINO_FFMPEG_RELEASE_FOR_TESTING: JSON.stringify(ffmpegRow),
      ...env,
    },
  });
  try {
    const post = (route) => server.request({ method: 'POST', path: route, headers: { 'X-Kavrino-Local-Token': server.token() }, body: '{}' });
    // The two background installs write their outcome to a progress record.
    const outcome = async (file) => until(async () => {
      const r = JSON.parse(await fs.readFile(file, 'utf8').catch(() => '{}'));
      return ['ready', 'error'].includes(r.state) && r;
    }, file, 60000);
    const blenderProgress = path.join(server.userData, 'blender', 'install', 'progress.json');
    const ffmpegProgress = path.join(server.userData, 'tools', 'ffmpeg', 'progress.json');
    const [codex, claude, blender, ffmpeg] = await Promise.all([
      post('/setup/install-codex').then((r) => JSON.parse(r.body)),
      post('/setup/reinstall-claude').then((r) => JSON.parse(r.body)),
      post('/blender/install').then(() => outcome(blenderProgress)),
      post('/tools/ffmpeg/install').then(() => outcome(ffmpegProgress)),
    ]);
    const installed = {
      codex: existsSync(path.join(server.userData, 'codex', 'codex')),
      claude: existsSync(path.join(server.userData, 'claude', 'claude')),
      blender: existsSync(path.join(server.userData, 'blender', 'install', '5.2.1', 'blender')),
      ffmpeg: existsSync(path.join(server.userData, 'tools', 'ffmpeg', FFMPEG_VERSION, 'ffprobe')),
    };
    return { codex, claude, blender, ffmpeg, installed };
  } finally {
    await server.close();
    await fs.rm(home, { recursive: true, force: true });
  }
}

describe('installs over https', { concurrency: true }, () => {
  test('a root trusted through SSL_CERT_FILE: every install succeeds', async () => {
    const r = await installAll('trusted', '127.0.0.1', { SSL_CERT_FILE: certFile });
    assert.equal(r.codex.success, true, JSON.stringify(r.codex));
    assert.equal(r.claude.success, true, JSON.stringify(r.claude));
    assert.equal(r.claude.version, CLAUDE_VERSION);
    assert.equal(r.blender.state, 'ready', JSON.stringify(r.blender));
    assert.equal(r.ffmpeg.state, 'ready', JSON.stringify(r.ffmpeg));
    assert.deepEqual(r.installed, { codex: true, claude: true, blender: true, ffmpeg: true });
    const asked = seen.filter((l) => l.startsWith('trusted '));
    for (const want of [`/web/openai/codex/releases/download/${CODEX_TAG}/${CODEX_MAIN}`, `/b/${CLAUDE_VERSION}/${CLAUDE_PLATFORM}/claude`,
      `/blender/Blender5.2/${BLENDER_FILE}`, `/releases/tools/ffmpeg/${FFMPEG_VERSION}/${FFMPEG_FILE}`]) {
      assert.ok(asked.includes(`trusted ${want}`), `${want} not fetched: ${asked.join(', ')}`);
    }
  });

  // Codex answers a class and its own text; the others name libcurl's finding.
  const refusals = [
    // The system's roots do not include the test's certificate.
    { row: 'untrusted', host: '127.0.0.1', env: () => ({ SSL_CERT_FILE: undefined }),
      codexClass: 'tls_untrusted_root', why: /: SSL certificate problem: self-signed certificate$/ },
    // Trusted, but issued for 127.0.0.1 only.
    { row: 'mismatch', host: 'localhost', env: () => ({ SSL_CERT_FILE: certFile }),
      codexClass: 'tls_other', why: /: SSL: no alternative certificate subject name matches target host name 'localhost'$/ },
  ];
  for (const { row, host, env, codexClass, why } of refusals) {
    test(`${row}: every install fails on the certificate, says why and installs nothing`, async () => {
      const r = await installAll(row, host, env());
      assert.equal(r.codex.success, false, JSON.stringify(r.codex));
      assert.equal(r.codex.errorClass, codexClass, JSON.stringify(r.codex));
      assert.equal(r.claude.success, false, JSON.stringify(r.claude));
      assert.equal(r.blender.state, 'error', JSON.stringify(r.blender));
      assert.equal(r.ffmpeg.state, 'error', JSON.stringify(r.ffmpeg));
      for (const [name, text] of [['claude', r.claude.error], ['blender', r.blender.error], ['ffmpeg', r.ffmpeg.error]]) {
        assert.match(text, why, name);
      }
      assert.deepEqual(r.installed, { codex: false, claude: false, blender: false, ffmpeg: false });
      assert.deepEqual(seen.filter((l) => l.startsWith(`${row} `)), [], 'no request got past the handshake');
    });
  }
});
