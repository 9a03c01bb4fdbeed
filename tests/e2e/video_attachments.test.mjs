// Video attachments over the real server: multipart uploads from Node (fixed length and
// chunked), probed with Debian's ffprobe, the answers for every kind of bad upload, the
// start-up sweep, and a chat deleted through the storage route taking its videos along.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { makeTempDir, startServer } from './lib/server.mjs';

const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});

function ffmpeg(...args) {
  execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', ...args]);
}

// Posts a multipart body; parts are [name, value] or [name, Blob, fileName].
async function upload(server, parts, { query = '', token = server.token(), method = 'POST' } = {}) {
  const form = new FormData();
  for (const [name, value, fileName] of parts) {
    if (fileName === undefined) form.append(name, value);
    else form.append(name, value, fileName);
  }
  const res = await fetch(`http://127.0.0.1:${server.port}/attachments/upload${query}`, {
    method, body: method === 'POST' ? form : undefined, headers: { 'X-Kavrino-Local-Token': token },
  });
  const text = await res.text();
  let body = text;
  try { body = JSON.parse(text); } catch {}
  return { status: res.status, body };
}

// A multipart body with one file part, written by hand: chunked (no Content-Length) in
// small pieces as a stream, or whole with its length. The uploads of hundreds of MB go
// whole: a FormData's Blob stream fed them so slowly on a loaded machine that the
// server's 30 s body-stall rule ended them.
function uploadRaw(server, chatID, fileName, data, { chunked = false } = {}) {
  const boundary = 'rawBoundary42';
  const head = Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${fileName}"\r\n\r\n`);
  const tail = Buffer.from(`\r\n--${boundary}--\r\n`);
  const headers = { 'X-Kavrino-Local-Token': server.token(), 'Content-Type': `multipart/form-data; boundary=${boundary}` };
  if (!chunked) headers['Content-Length'] = String(head.length + data.length + tail.length);
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port: server.port, method: 'POST', path: `/attachments/upload?chat_id=${encodeURIComponent(chatID)}`, headers,
    }, (res) => {
      let text = '';
      res.on('data', (c) => { text += c; });
      res.on('end', () => resolve({ status: res.statusCode, body: JSON.parse(text) }));
    });
    req.on('error', reject);
    req.write(head);
    if (chunked) {
      for (let i = 0; i < data.length; i += 4096) req.write(data.subarray(i, i + 4096));
    } else {
      req.write(data);
    }
    req.end(tail);
  });
}

const blob = (bytes, type = '') => new Blob([bytes], { type });

describe('video attachment upload', () => {
  let server;
  let top;
  let clip;
  before(async () => {
    top = await makeTempDir();
    cleanups.push(() => fs.rm(top, { recursive: true, force: true }));
    ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25', '-f', 'lavfi', '-i', 'sine', '-t', '3',
      '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', path.join(top, 'clip.mp4'));
    clip = await fs.readFile(path.join(top, 'clip.mp4'));
    server = await startServer();
    cleanups.push(() => server.close());
  });

  test('a clip is saved in the chat folder, probed and described', async () => {
    const res = await upload(server, [['file', blob(clip, 'video/mp4'), 'clip.mp4']], { query: '?chat_id=Chat%201' });
    assert.equal(res.status, 200, JSON.stringify(res.body));
    const b = res.body;
    assert.equal(b.success, true);
    assert.equal(b.type, 'video');
    assert.match(b.id, /^[0-9a-f]{24}$/);
    const folder = path.join(server.userData, 'attachments', '^43hat^201');
    assert.equal(b.path, path.join(folder, `${b.id}.mp4`));
    assert.equal(b.name, 'clip.mp4');
    assert.equal(b.mime_type, 'video/mp4');
    assert.ok(Math.abs(b.duration - 3) < 0.1 && Math.round(b.duration * 1000) === b.duration * 1000, String(b.duration));
    assert.deepEqual([b.width, b.height, b.fps, b.size, b.has_audio], [320, 240, 25, clip.length, true]);
    assert.deepEqual(await fs.readFile(b.path), clip);
    assert.equal((await fs.stat(folder)).mode & 0o777, 0o700);
    assert.equal((await fs.stat(b.path)).mode & 0o777, 0o600);
  });

  test('names and types choose the extension', async () => {
    const mov = await upload(server, [['chat_id', 'c2'], ['file', blob(clip, 'application/octet-stream'), 'Clip.MOV']]);
    assert.equal(mov.status, 200, JSON.stringify(mov.body));
    assert.equal(path.extname(mov.body.path), '.mov');
    assert.equal(mov.body.mime_type, 'video/quicktime');
    const m4v = await upload(server, [['chat_id', 'c2'], ['file', blob(clip), 'clip.m4v']]);
    assert.equal(path.extname(m4v.body.path), '.m4v');
    assert.equal(m4v.body.mime_type, 'video/mp4');
    ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=10', '-t', '1', '-c:v', 'libvpx', '-deadline', 'realtime',
      path.join(top, 'clip.webm'));
    const webm = await uploadRaw(server, 'c2', '', await fs.readFile(path.join(top, 'clip.webm')), { chunked: true });
    assert.equal(webm.status, 415, 'a nameless part without a type is refused');
    const typed = await upload(server, [['chat_id', 'c2'], ['file', blob(await fs.readFile(path.join(top, 'clip.webm')), 'video/webm; codecs=vp9'), '']]);
    assert.equal(typed.status, 200, JSON.stringify(typed.body));
    assert.equal(path.extname(typed.body.path), '.webm');
    const chunked = await uploadRaw(server, 'c2', 'chunked.mp4', clip, { chunked: true });
    assert.equal(chunked.status, 200, JSON.stringify(chunked.body));
    assert.equal(chunked.body.size, clip.length);
  });

  test('bad uploads are refused and leave nothing behind', async () => {
    const folder = path.join(server.userData, 'attachments', 'bad');
    const get = await upload(server, [], { method: 'GET' });
    assert.equal(get.status, 405);
    assert.match(get.body, /^Method not allowed/);
    const notMultipart = await fetch(`http://127.0.0.1:${server.port}/attachments/upload`, {
      method: 'POST', body: '{}', headers: { 'X-Kavrino-Local-Token': server.token(), 'Content-Type': 'application/json' },
    });
    assert.equal(notMultipart.status, 400);
    assert.deepEqual(await notMultipart.json(),
      { success: false, error: 'expected a multipart upload with a file part', code: 'ATTACHMENT_INVALID_REQUEST' });
    const cases = [
      [[['chat_id', 'bad']], 400, 'ATTACHMENT_INVALID_REQUEST', 'no file part in the upload'],
      [[['file', blob(clip), 'a.mp4'], ['chat_id', 'bad']], 400, 'ATTACHMENT_INVALID_REQUEST', 'a valid chat_id is required'],
      [[['chat_id', 'bad'], ['file', blob(''), 'a.mp4']], 400, 'ATTACHMENT_EMPTY', 'The file is empty.'],
      [[['chat_id', 'bad'], ['file', blob(clip), 'a.avi']], 415, 'ATTACHMENT_UNSUPPORTED_TYPE', 'Only MP4, MOV, WebM and MKV videos can be attached.'],
    ];
    for (const [parts, status, code, error] of cases) {
      const res = await upload(server, parts);
      assert.deepEqual(res, { status, body: { success: false, error, code } });
    }
    const garbage = await upload(server, [['chat_id', 'bad'], ['file', blob('#EXTM3U\n#EXTINF:1,\n/etc/hostname\n'), 'a.mp4']]);
    assert.equal(garbage.status, 422);
    assert.equal(garbage.body.code, 'ATTACHMENT_UNREADABLE');
    assert.ok(garbage.body.error.startsWith("Kavrino couldn't read this video: ffprobe couldn't read it: ffprobe failed: exit status 1 "),
      garbage.body.error);
    assert.deepEqual(await fs.readdir(folder).catch(() => []), []);
  });

  test('the size limit: 200 MB is read, one byte more is refused, a larger declared length at once', async () => {
    const limit = 200 * 1048576;
    const big = Buffer.alloc(limit + 1);
    const over = await uploadRaw(server, 'big', 'big.mp4', big);
    assert.deepEqual(over, { status: 413, body: { success: false, error: 'Videos can be at most 200 MB.', code: 'ATTACHMENT_TOO_LARGE' } });
    const exact = await uploadRaw(server, 'big', 'big.mp4', big.subarray(0, limit));
    assert.equal(exact.body.code, 'ATTACHMENT_UNREADABLE', 'read whole, then probed');
    assert.deepEqual(await fs.readdir(path.join(server.userData, 'attachments', 'big')).catch(() => []), []);

    // Only headers: the answer comes before any body byte is sent.
    const early = await new Promise((resolve, reject) => {
      const req = http.request({
        host: '127.0.0.1', port: server.port, method: 'POST', path: '/attachments/upload?chat_id=big',
        headers: { 'X-Kavrino-Local-Token': server.token(), 'Content-Type': 'multipart/form-data; boundary=x', 'Content-Length': '300000000' },
      }, (res) => {
        let text = '';
        res.on('data', (c) => { text += c; });
        res.on('end', () => { req.destroy(); resolve({ status: res.statusCode, body: JSON.parse(text) }); });
      });
      req.on('error', reject);
      req.flushHeaders();
    });
    assert.equal(early.status, 413);
    assert.equal(early.body.code, 'ATTACHMENT_TOO_LARGE');
  });

  test('deleting the chat through the storage route removes its videos', async () => {
    const target = { kind: 'chat', project_id: 'p1', chat_id: 'gone' };
    const call = (route, body) => server.request({
      method: 'POST', path: `/storage/v1/${route}`, body: JSON.stringify(body),
      headers: ['X-Kavrino-Local-Token', server.token(), 'Content-Type', 'application/json'],
    });
    assert.equal((await call('commit', { ...target, expected_revision: 0, content: { id: 'gone', storageRevision: 1 } })).status, 200);
    const res = await upload(server, [['chat_id', 'gone'], ['file', blob(clip), 'a.mp4']]);
    assert.equal(res.status, 200);
    assert.equal((await call('delete', target)).status, 200);
    await assert.rejects(fs.stat(path.join(server.userData, 'attachments', 'gone')));
    await server.waitForLog('[ATTACHMENTS] Deleted attachments of chat gone');
  });
});

describe('video tools by configuration', () => {
  // The tools named by KAVRINO_FFMPEG_PATH, or none at all.
  async function serverWith(env) {
    const s = await startServer({ env });
    cleanups.push(() => s.close());
    return s;
  }

  test('an override that does not exist, no ffmpeg at all, and a video that is too long', async () => {
    const top = await makeTempDir();
    cleanups.push(() => fs.rm(top, { recursive: true, force: true }));
    const clip = path.join(top, 'c.mp4');
    ffmpeg('-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=5', '-t', '1', '-c:v', 'libx264', '-preset', 'ultrafast', clip);
    const bytes = await fs.readFile(clip);

    const nope = await serverWith({ KAVRINO_FFMPEG_PATH: '/nope' });
    assert.deepEqual(await upload(nope, [['chat_id', 'x'], ['file', blob(bytes), 'c.mp4']]), {
      status: 503, body: { success: false, error: 'KAVRINO_FFMPEG_PATH is set to "/nope", which does not exist', code: 'FFMPEG_UNAVAILABLE' },
    });

    const bin = path.join(top, 'bin');
    await fs.mkdir(bin);
    // Everything the start needs but ffmpeg and ffprobe.
    await fs.symlink(process.execPath, path.join(bin, 'node'));
    await fs.symlink('/usr/bin/setpriv', path.join(bin, 'setpriv')).catch(() => {});
    const none = await serverWith({ PATH: bin });
    assert.deepEqual(await upload(none, [['chat_id', 'x'], ['file', blob(bytes), 'c.mp4']]), {
      status: 501, body: { success: false, error: "Video attachments aren't available on this computer yet.", code: 'VIDEO_UNSUPPORTED' },
    });

    // An ffprobe that reports one millisecond past ten minutes.
    const shims = path.join(top, 'shims');
    await fs.mkdir(shims);
    await fs.writeFile(path.join(shims, 'ffmpeg'), '#!/bin/sh\nexec ffmpeg "$@"\n', { mode: 0o755 });
    await fs.writeFile(path.join(shims, 'ffprobe'),
      '#!/bin/sh\nffprobe "$@" | sed \'s/"duration": "[0-9.]*"/"duration": "600.001"/\'\n', { mode: 0o755 });
    const long = await serverWith({ KAVRINO_FFMPEG_PATH: path.join(shims, 'ffmpeg') });
    assert.deepEqual(await upload(long, [['chat_id', 'x'], ['file', blob(bytes), 'c.mp4']]), {
      status: 413, body: { success: false, error: 'Videos can be at most 10 minutes long.', code: 'ATTACHMENT_TOO_LONG' },
    });
    assert.deepEqual(await fs.readdir(path.join(long.userData, 'attachments', 'x')).catch(() => []), []);
  });

  test('the start-up sweep removes abandoned and old files', async () => {
    const userData = await makeTempDir();
    cleanups.push(() => fs.rm(userData, { recursive: true, force: true }));
    const folder = path.join(userData, 'attachments', 'old');
    await fs.mkdir(folder, { recursive: true });
    const file = (name, minutesOld) => {
      const p = path.join(folder, name);
      execFileSync('touch', ['-d', `${minutesOld} minutes ago`, p]);
      return p;
    };
    const young = file('aaaaaaaaaaaaaaaaaaaaaaaa.mp4.part', 59);
    file('bbbbbbbbbbbbbbbbbbbbbbbb.mp4.part', 61);
    file('cccccccccccccccccccccccc.mp4', 15 * 24 * 60);
    const s = await startServer({ userData });
    cleanups.push(() => s.close());
    await s.waitForLog('[ATTACHMENTS] Swept 2 file(s); 0 MB kept');
    assert.deepEqual(await fs.readdir(folder), [path.basename(young)]);
  });
});
