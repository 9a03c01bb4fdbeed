// The managed ffmpeg install over the real server: zips made per run holding sh wrappers
// around Debian's ffmpeg and ffprobe, served by a fake release host on loopback as the
// product's site, installed on POST /tools/ffmpeg/install or by an upload that needs the
// tools, with progress to a desktop connection. PATH holds no ffmpeg, so every probe runs
// the installed pair.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs/promises';
import { randomBytes } from 'node:crypto';
import path from 'node:path';
import { makeTempDir, startServer, until } from './lib/server.mjs';
import { attached, connect } from './lib/desktop.mjs';
import { startReleaseHost } from '../fakes/release_host.mjs';

const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});

const VERSION = '9.0.2-1';
const FILE = `ffmpeg-${VERSION}-linux-x64.zip`;
const URL_PATH = `/releases/tools/ffmpeg/${VERSION}/${FILE}`;
const TIMINGS = JSON.stringify({ pollMs: 50, requestMs: 300, heartbeatMs: 200, staleMs: 1500 });
const FFMPEG = '#!/bin/sh\nexec /usr/bin/ffmpeg "$@"\n';
const FFPROBE = '#!/bin/sh\nexec /usr/bin/ffprobe "$@"\n';
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

let work;
let bin;
let clip;
before(async () => {
  work = await makeTempDir();
  cleanups.push(() => fs.rm(work, { recursive: true, force: true }));
  bin = path.join(work, 'bin');
  await fs.mkdir(bin);
  // Everything the start needs but ffmpeg and ffprobe.
  await fs.symlink(process.execPath, path.join(bin, 'node'));
  await fs.symlink('/usr/bin/setpriv', path.join(bin, 'setpriv')).catch(() => {});
  clip = await fs.readFile(await (async () => {
    const p = path.join(work, 'c.mp4');
    execFileSync('/usr/bin/ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=5',
      '-t', '1', '-c:v', 'libx264', '-preset', 'ultrafast', p]);
    return p;
  })());
  await archives();
});

// A zip of entries [name, text | Buffer | {symlink}] and the release row that pins it.
async function release(name, entries) {
  const zip = path.join(work, name);
  const spec = entries.map(([n, v]) => (v.symlink ? [n, null, v.symlink] : [n, Buffer.from(v).toString('base64'), null]));
  execFileSync('python3', ['-c', `
import base64, json, sys, warnings, zipfile
warnings.simplefilter("ignore")  # the same name twice is the point
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    for name, data, link in json.load(sys.stdin):
        info = zipfile.ZipInfo(name)
        info.create_system = 3
        if link is None:
            info.external_attr = 0o644 << 16
            z.writestr(info, base64.b64decode(data))
        else:
            info.external_attr = 0o120777 << 16
            z.writestr(info, link)
`, zip], { input: JSON.stringify(spec) });
  const bytes = await fs.readFile(zip);
  const row = { file: FILE, size: bytes.length, sha256: sha256(bytes), ffmpeg_sha256: sha256(FFMPEG), ffprobe_sha256: sha256(FFPROBE) };
  return { zip, row, size: bytes.length };
}

let good;
let noProbe;
async function archives() {
  // Junk first and large enough to stop a download in the middle; a link named like a program.
  good = await release('good.zip', [
    ['ffmpeg-9/README', randomBytes(2 << 20)], ['ffmpeg-9/bin/ffprobe', { symlink: '/etc/passwd' }],
    ['ffmpeg-9/bin/ffmpeg', FFMPEG], ['ffmpeg-9/bin/ffprobe', FFPROBE], ['ffmpeg-9/lib/ffmpeg', 'second copy'],
  ]);
  noProbe = await release('noprobe.zip', [['bin/ffmpeg', FFMPEG], ['bin/ffprobe-docs.txt', 'no program']]);
}

async function rig(archive, { mode = 'ok', after: afterBytes = 0, userData, serverMode } = {}) {
  let host = archive.host;
  if (!host) {
    host = await startReleaseHost({ file: archive.zip, urlPath: URL_PATH, mode, after: afterBytes });
    cleanups.push(host.close);
  }
  const server = await startServer({
    userData,
    mode: serverMode,
    env: {
      PATH: bin, KAVRINO_EDGE_URL: host.base, KAVRINO_FFMPEG_RELEASE_FOR_TESTING: JSON.stringify(archive.row),
      KAVRINO_MEDIA_TIMINGS_FOR_TESTING: TIMINGS,
    },
  });
  cleanups.push(() => server.close());
  const root = path.join(server.userData, 'tools', 'ffmpeg');
  return { host, server, root };
}

const post = (server, headers = { 'X-Kavrino-Local-Token': server.token() }) =>
  server.request({ method: 'POST', path: '/tools/ffmpeg/install', headers, body: '{}' });

async function upload(server, chat = 'c') {
  const form = new FormData();
  form.append('chat_id', chat);
  form.append('file', new Blob([clip]), 'c.mp4');
  const res = await fetch(`http://127.0.0.1:${server.port}/attachments/upload`, {
    method: 'POST', body: form, headers: { 'X-Kavrino-Local-Token': server.token() },
  });
  return { status: res.status, body: await res.json() };
}

const readProgress = async (root) => JSON.parse(await fs.readFile(path.join(root, 'progress.json'), 'utf8').catch(() => '{}'));

// The first record in state written after the record `since`.
const settled = (root, state, since = {}) => until(async () => {
  const p = await readProgress(root);
  return p.state === state && p.updatedAt !== since.updatedAt && p;
}, `progress ${state}`);
const downloads = (host) => host.log.filter((e) => e.url === URL_PATH);

describe('managed ffmpeg install', { concurrency: true }, () => {
  test('two POSTs install once with tool_install progress; a changed byte reinstalls', async () => {
    const r = await rig(good, { serverMode: 'observe' });
    // Another version and a dot folder beside the install: the first goes, the second stays.
    await fs.mkdir(path.join(r.root, '8.0-1'), { recursive: true });
    await fs.mkdir(path.join(r.root, '.keep'));
    const ws = await attached(r.server, connect(r.server));
    cleanups.push(() => ws.close());

    // The token in every auth mode, and never from a browser page.
    assert.equal((await post(r.server, {})).status, 401);
    assert.equal((await post(r.server, { 'X-Kavrino-Local-Token': r.server.token(), Origin: 'https://app.kavrino.com' })).status, 403);
    assert.equal((await r.server.request({ method: 'GET', path: '/tools/ffmpeg/install', headers: { 'X-Kavrino-Local-Token': r.server.token() } })).status, 405);

    const answers = await Promise.all([post(r.server), post(r.server)]);
    for (const a of answers) {
      assert.equal(a.status, 200);
      assert.deepEqual(Object.keys(JSON.parse(a.body)).filter((k) => k !== 'error'), ['state', 'version', 'received', 'total', 'updatedAt']);
    }
    await ws.next((m) => m.type === 'tool_install' && m.content.state === 'ready');
    const progress = ws.all.filter((m) => m.type === 'tool_install');
    for (const m of progress) assert.deepEqual(Object.keys(m.content), ['error', 'received', 'state', 'tool', 'total', 'version']);
    assert.deepEqual(progress.map((m) => m.content.state).filter((s, i, all) => s !== all[i - 1]),
      ['downloading', 'verifying', 'extracting', 'ready']);
    assert.deepEqual(progress.at(-1).content, { error: '', received: good.size, state: 'ready', tool: 'ffmpeg', total: good.size, version: VERSION });
    assert.equal(downloads(r.host).length, 1);

    // The two programs at the top of the version folder, nothing else left behind once the
    // lock goes (the final record is written before it does).
    await until(async () => fs.stat(path.join(r.root, 'install.lock')).then(() => false, () => true), 'the lock to go');
    assert.deepEqual((await fs.readdir(r.root)).sort(), ['.keep', VERSION, 'progress.json']);
    const dir = path.join(r.root, VERSION);
    assert.deepEqual((await fs.readdir(dir)).sort(), ['ffmpeg', 'ffprobe']);
    assert.equal(await fs.readFile(path.join(dir, 'ffprobe'), 'utf8'), FFPROBE);
    assert.equal((await fs.lstat(path.join(dir, 'ffmpeg'))).mode & 0o7777, 0o755);

    // The upload probes with the installed pair.
    assert.equal((await upload(r.server)).status, 200);

    // One changed byte: the next use removes the folder and installs again.
    await fs.writeFile(path.join(dir, 'ffprobe'), FFPROBE.replace('exec', 'exec '));
    assert.equal((await upload(r.server)).status, 200);
    await r.server.waitForLog('[FFMPEG INSTALL] installed executables changed on disk; reinstalling');
    assert.equal(await fs.readFile(path.join(dir, 'ffprobe'), 'utf8'), FFPROBE);
    assert.equal(downloads(r.host).length, 2);
  });

  test('a web page, a corrupted download and a restart from byte 0', async () => {
    const r = await rig(good, { mode: 'html' });
    assert.equal((await post(r.server)).status, 200);
    assert.equal((await settled(r.root, 'error')).error, 'downloading ffmpeg failed: mirror returned a web page instead of the download');
    // The failure is final once the attempt lets go of the lock; a caller that came before
    // that would be given this attempt's outcome.
    await until(async () => fs.stat(path.join(r.root, 'install.lock')).then(() => false, () => true), 'the lock to go');

    // A waiting caller turns the failure into its own text.
    r.host.mode = 'corrupt';
    const failed = await upload(r.server);
    assert.equal(failed.status, 503);
    assert.match(failed.body.error, /^couldn't install ffmpeg: the ffmpeg download is corrupted \(checksum [0-9a-f]{12}, expected [0-9a-f]{12}\)\. Check the internet connection and try again$/);
    assert.ok(!(await fs.readdir(r.root)).some((n) => n.endsWith('.part')));

    // Half a download, then a host that answers the Range with the whole file.
    r.host.mode = 'short';
    r.host.after = 1 << 20;
    // The record the next failure must follow is the corrupted download's own: the caller
    // answered from it, and no attempt of the caller's own asking may follow it.
    const corrupted = await until(async () => {
      const p = await readProgress(r.root);
      return p.state === 'error' && p.error.includes('corrupted') && p;
    }, 'the corrupted download\'s record');
    await post(r.server);
    assert.match((await settled(r.root, 'error', corrupted)).error, /^downloading ffmpeg failed: download ended at 1 MB of 2 MB$/);
    assert.equal((await fs.stat(path.join(r.root, `${FILE}.part`))).size, 1 << 20);
    r.host.mode = 'full';
    // Asked as soon as the failure can be read, while its attempt may still hold the lock:
    // this install must run all the same.
    await post(r.server);
    await settled(r.root, 'ready');
    assert.equal(downloads(r.host).at(-1).range, `bytes=${1 << 20}-`);
    assert.equal(await fs.readFile(path.join(r.root, VERSION, 'ffmpeg'), 'utf8'), FFMPEG);
  });

  test('an archive without ffprobe', async () => {
    const r = await rig(noProbe);
    await post(r.server);
    assert.equal((await settled(r.root, 'error')).error, 'unpacking ffmpeg failed: the archive did not contain ffprobe');
    // The outcome is written before the lock is let go.
    await until(async () => fs.stat(path.join(r.root, 'install.lock')).then(() => false, () => true), 'the lock to go');
    assert.deepEqual((await fs.readdir(r.root)).sort(), [FILE, 'progress.json']);
  });

  test('a server killed mid-download: the next one waits out its lock and resumes', async () => {
    const first = await rig(good, { mode: 'stall', after: 1 << 20 });
    await post(first.server);
    const part = path.join(first.root, `${FILE}.part`);
    await until(async () => (await fs.stat(part).catch(() => ({ size: 0 }))).size === 1 << 20, 'the first MiB');
    first.server.child.kill('SIGKILL');
    await first.server.exited;
    assert.equal(await fs.readFile(path.join(first.root, 'install.lock'), 'utf8'), `${first.server.pid}\n`);

    first.host.mode = 'ok';
    const second = await rig({ ...good, host: first.host }, { userData: first.server.userData });
    // The upload waits while the dead owner's lock is fresh, then the install breaks it.
    assert.equal((await upload(second.server)).status, 200);
    assert.deepEqual(downloads(first.host).map((e) => e.range), ['', `bytes=${1 << 20}-`]);
    await until(async () => fs.stat(path.join(first.root, 'install.lock')).then(() => false, () => true), 'the lock to go');
  });
});
