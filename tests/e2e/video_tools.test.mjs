// The video tools: the MCP SDK client calls "kavrino_video_info" and "kavrino_video_frames"
// on the `mcp` subcommand of chat "session-1" for clips made by Debian's ffmpeg and placed
// in the chat's attachments folder; the real server relays the frames to a `ws` desktop.
// `sh` shims around ffmpeg stand in for failures and record how many children run at once.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { attached, connect as connectDesktop } from './lib/desktop.mjs';
import { initializeAnswer, mcpKit } from './lib/mcp.mjs';
import { BIN, startServer } from './lib/server.mjs';
import { identify, running } from './lib/proc.mjs';

const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});
const { fakeService, folders, connect, serverEnv } = mcpKit(cleanups);

const FFMPEG = execFileSync('sh', ['-c', 'command -v ffmpeg']).toString().trim();
const FFPROBE = execFileSync('sh', ['-c', 'command -v ffprobe']).toString().trim();
const AUDIO_NOTE = "\nAudio isn't available to the agent; only frames can be watched (kavrino_video_frames).";

function ffmpeg(...args) {
  execFileSync(FFMPEG, ['-hide_banner', '-v', 'error', ...args, '-y']);
}
// Key frames every second keep each seek short.
const x264 = ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '25'];

function probeImage(bytes, dir) {
  const file = path.join(dir, `probe-${Math.random().toString(16).slice(2)}.jpg`);
  return fs.writeFile(file, bytes).then(() => {
    const out = JSON.parse(execFileSync(FFPROBE, ['-v', 'error', '-print_format', 'json', '-show_streams', file]).toString());
    return { codec: out.streams[0].codec_name, width: out.streams[0].width, height: out.streams[0].height };
  });
}

const textOf = (got) => got.content.filter((c) => c.type === 'text').map((c) => c.text).join('');
const imagesOf = (got) => got.content.filter((c) => c.type === 'image');

describe('video tools', () => {
  let server;
  let desktop;
  let top;
  let homes;
  let chatDir;
  const clips = {};

  before(async () => {
    const dirs = await folders();
    top = dirs.top;
    homes = { HOME: path.join(top, 'home'), XDG_CONFIG_HOME: path.join(top, 'config'), CODEX_HOME: path.join(top, 'codex') };
    for (const dir of Object.values(homes)) await fs.mkdir(dir);
    server = await startServer({ env: homes });
    desktop = await attached(server, connectDesktop(server));
    chatDir = path.join(server.userData, 'attachments', 'session-1');
    // The clips are made aside and the folder put in place whole: the server's sweep at
    // start removes empty chat folders, and would take one made empty here.
    const staging = path.join(server.userData, 'session-1-staging');
    await fs.mkdir(staging, { mode: 0o700 });
    let n = 0;
    const place = (name) => path.join(staging, `${String(++n).padStart(24, 'a')}.mp4`);
    clips.three = place();
    ffmpeg('-f', 'lavfi', '-i', 'testsrc=s=320x240:r=25:d=10', '-f', 'lavfi', '-i', 'smptebars=s=320x240:r=25:d=10',
      '-f', 'lavfi', '-i', 'testsrc2=s=320x240:r=25:d=10', '-filter_complex', '[0:v][1:v][2:v]concat=n=3:v=1:a=0',
      ...x264, clips.three);
    clips.silent = place();
    ffmpeg('-f', 'lavfi', '-i', 'testsrc=s=320x240:r=25:d=2', ...x264, clips.silent);
    clips.ntsc = place();
    ffmpeg('-f', 'lavfi', '-i', 'testsrc=s=160x120:r=30000/1001:d=1', ...x264, clips.ntsc);
    clips.long = place();
    ffmpeg('-f', 'lavfi', '-i', 'testsrc=s=160x120:r=2:d=130', ...x264, clips.long);
    await fs.mkdir(path.dirname(chatDir), { recursive: true, mode: 0o700 });
    await fs.rename(staging, chatDir);
    for (const key of Object.keys(clips)) clips[key] = path.join(chatDir, path.basename(clips[key]));
  });
  after(async () => {
    desktop?.close();
    await server?.close();
  });

  // An mcp session of chat "session-1" (or of none) whose chat posts reach the real server.
  async function session({ env = {}, sessionArgs = true } = {}) {
    const dirs = await folders();
    const svc = await fakeService((rpc) => (rpc.method === 'initialize' ? initializeAnswer(rpc) : { result: {} }));
    const client = await connect(dirs, svc.url, {
      sessionArgs,
      env: { ...homes, PORT: String(server.port), KAVRINO_USERDATA: server.userData, KAVRINO_FFMPEG_PATH: FFMPEG,
        KAVRINO_FFPROBE_PATH: FFPROBE, ...env },
    });
    return { client, dirs };
  }
  const call = (client, name, args) => client.callTool({ name, arguments: args });

  // A folder holding an `ffmpeg` shell script around the real one.
  async function shim(body) {
    const dir = await fs.mkdtemp(path.join(top, 'shim-'));
    const file = path.join(dir, 'ffmpeg');
    await fs.writeFile(file, `#!/bin/sh\n${body}\nexec "${FFMPEG}" "$@"\n`, { mode: 0o755 });
    return { file, dir };
  }

  test('video_info answers the facts in Go-style JSON and the audio sentence', async () => {
    const { client } = await session();
    const got = await call(client, 'kavrino_video_info', { path: clips.silent });
    assert.equal(got.isError, undefined);
    assert.equal(got.content.length, 1);
    const size = (await fs.stat(clips.silent)).size;
    assert.equal(got.content[0].text,
      `{"codec":"h264","duration":2,"fps":25,"has_audio":false,"height":240,"path":${JSON.stringify(clips.silent)},` +
      `"size":${size},"width":320}${AUDIO_NOTE}`);
    const ntsc = await call(client, 'mcp__kavrino__kavrino_video_info', { id: path.basename(clips.ntsc, '.mp4') });
    assert.match(ntsc.content[0].text, /"fps":29\.97002997002997,/);
  });

  test('an overview of three scenes is one 4x3 sheet with the cuts, shown in the chat', async () => {
    const { client } = await session();
    const got = await call(client, 'kavrino_video_frames', { path: clips.three });
    assert.equal(got.isError, undefined, textOf(got));
    const [sheet] = imagesOf(got);
    assert.equal(imagesOf(got).length, 1);
    assert.equal(sheet.mimeType, 'image/jpeg');
    const bytes = Buffer.from(sheet.data, 'base64');
    assert.ok(bytes.length <= 500000);
    assert.deepEqual(await probeImage(bytes, top), { codec: 'mjpeg', width: 1310, height: 744 });
    const text = textOf(got);
    assert.ok(text.startsWith(`${path.basename(clips.three)}: 30.0 s, 320x240, 25 fps.\n`), text);
    assert.match(text, /\nOverview: 11 frames \(9 evenly spaced, 2 at scene cuts\), as one contact sheet numbered left to right, top to bottom:\n/);
    assert.match(text, /\n#4 -> t=10\.0s \(scene cut\)\n/);
    assert.match(text, /\n#8 -> t=20\.0s \(scene cut\)\n/);
    assert.ok(text.endsWith('The user sees these frames too.'));
    const shown = await desktop.next((m) => m.type === 'chat_image' && m.source === 'video');
    assert.equal(shown.caption, path.basename(clips.three));
    assert.equal(shown.session_id, 'session-1');
    assert.deepEqual(await fs.readFile(shown.path), bytes);

    const scenes = await call(client, 'kavrino_video_frames', { path: clips.three, mode: 'scene' });
    assert.match(textOf(scenes), /\nScenes: the opening frame and 2 scene cut\(s\), as one contact sheet/);
    await desktop.next((m) => m.type === 'chat_image' && m.source === 'video');
  });

  test('chosen frames: at, range, single plans and sheets turned off', async () => {
    const { client } = await session();
    const at = await call(client, 'kavrino_video_frames', { path: clips.long, mode: 'at', timestamps: [65, 125.5] });
    assert.equal(imagesOf(at).length, 2, textOf(at));
    assert.match(textOf(at), /\nFrames at the requested times, one image each, in this order:\n#1 -> t=65\.0s\n#2 -> t=125\.5s\n/);
    for (const image of imagesOf(at)) {
      assert.deepEqual(await probeImage(Buffer.from(image.data, 'base64'), top), { codec: 'mjpeg', width: 160, height: 120 });
      const shown = await desktop.next((m) => m.type === 'chat_image' && m.source === 'video');
      assert.equal(shown.caption, `${path.basename(clips.long)} 1:05-2:05`);
    }

    const past = await call(client, 'kavrino_video_frames', { path: clips.three, mode: 'at', timestamps: [40] });
    assert.equal(imagesOf(past).length, 1);
    assert.match(textOf(past), /\nTimestamps past the end were moved to the last frame \(29\.9s\)\.\n/);

    const range = await call(client, 'kavrino_video_frames', { path: clips.three, mode: 'range', start: 2, end: 4, fps: 2 });
    assert.match(textOf(range), /\n5 frames from 2\.0s to 4\.0s, as one contact sheet numbered left to right, top to bottom:\n#1 -> t=2\.0s\n#2 -> t=2\.5s\n#3 -> t=3\.0s\n#4 -> t=3\.5s\n#5 -> t=4\.0s\n/);
    assert.deepEqual(await probeImage(Buffer.from(imagesOf(range)[0].data, 'base64'), top), { codec: 'mjpeg', width: 984, height: 498 });

    const one = await call(client, 'kavrino_video_frames', { path: clips.three, mode: 'range', start: 3, end: 3, sheet: true });
    assert.equal(imagesOf(one).length, 1);
    assert.match(textOf(one), /, one image each, in this order:\n#1 -> t=3\.0s\n/);

    const singles = await call(client, 'kavrino_video_frames', { path: clips.silent, sheet: false, count: 3 });
    assert.equal(imagesOf(singles).length, 3);
    assert.match(textOf(singles), /Overview: 3 frames \(3 evenly spaced, 0 at scene cuts\), one image each/);
  });

  test('argument and lookup errors reach the agent verbatim', async () => {
    const { client } = await session();
    const cases = [
      [{ path: clips.three, count: 0 }, 'count must be a whole number from 1 to 24'],
      [{ path: clips.three, count: 25 }, 'count must be a whole number from 1 to 24'],
      [{ path: clips.three, count: 2.5 }, 'count must be a whole number from 1 to 24'],
      [{ path: clips.three, count: true }, 'count must be a whole number from 1 to 24'],
      [{ path: clips.three, mode: 'at', timestamps: [1, 2, 3, 4, 5, 6, 7, 8, 9] }, 'at most 8 timestamps per call'],
      [{ path: clips.three, mode: 'at', timestamps: [1], start: -1 }, 'start must be seconds (0 or more)'],
      [{ path: clips.three, mode: 'range', start: 4, end: 2 }, 'end must be after start'],
      [{ path: clips.silent, mode: 'range', start: 10 }, 'start 10.0s is past the end of the video (2.0s)'],
      [{}, "pass path: the attached video's path, as given in the prompt"],
    ];
    for (const [args, message] of cases) {
      const got = await call(client, 'kavrino_video_frames', args);
      assert.equal(got.isError, true, JSON.stringify(args));
      assert.deepEqual(got.content, [{ type: 'text', text: `Error: ${message}` }], JSON.stringify(args));
    }
    const info = await call(client, 'kavrino_video_info', {});
    assert.equal(info.content[0].text, "Error: pass path: the attached video's path, as given in the prompt");

    const doomed = path.join(chatDir, `${'d'.repeat(24)}.mp4`);
    await fs.copyFile(clips.silent, doomed);
    assert.equal((await call(client, 'kavrino_video_info', { path: doomed })).isError, undefined);
    await fs.rm(doomed);
    const gone = await call(client, 'kavrino_video_frames', { path: doomed });
    assert.equal(gone.isError, true);
    assert.match(gone.content[0].text, /^Error: this video isn't on this computer any more \(/);
  });

  test('failing ffmpeg children: scene pass, one frame, and at most three at a time', async () => {
    const noScenes = await shim('case "$*" in *wrapped_avframe*) echo "scene boom" >&2; exit 1;; esac');
    const { client, dirs } = await session({ env: { KAVRINO_FFMPEG_PATH: noScenes.file } });
    const scene = await call(client, 'kavrino_video_frames', { path: clips.three, mode: 'scene', count: 2 });
    assert.match(textOf(scene), /\nOverview: 2 frames .*\nScene detection didn't finish, so this is an overview instead\.\n/s);
    const overview = await call(client, 'kavrino_video_frames', { path: clips.three, count: 2 });
    assert.match(textOf(overview), /\nScene detection didn't finish, so only evenly spaced frames are shown\.\n/);
    assert.match(await fs.readFile(dirs.log, 'utf8'), /video_frames scene_detect_failed err="exit status 1"/);

    const record = path.join(top, 'children.log');
    const slow = await shim([
      `echo "start $(date +%s%N)" >> ${record}`,
      `case "$*" in *"-ss 5.000"*|*"-ss 4.000"*) echo "seek boom" >&2; echo "end $(date +%s%N)" >> ${record}; exit 1;; esac`,
      `"${FFMPEG}" "$@"; status=$?`,
      'sleep 0.2',
      `echo "end $(date +%s%N)" >> ${record}`,
      'exit $status',
    ].join('\n'));
    const failing = await session({ env: { KAVRINO_FFMPEG_PATH: slow.file } });
    const got = await call(failing.client, 'kavrino_video_frames', { path: clips.three, mode: 'at', timestamps: [1, 3, 5, 7, 9, 11, 13, 15] });
    assert.equal(got.isError, true);
    assert.equal(got.content[0].text, 'Error: couldn\'t read the frame at 5.0s: ffmpeg failed: exit status 1 seek boom');
    const lines = (await fs.readFile(record, 'utf8')).trim().split('\n').map((l) => l.split(' '));
    const starts = lines.filter(([k]) => k === 'start').length;
    assert.equal(starts, 9, 'every frame was tried, the failing one twice');
    let running = 0;
    let most = 0;
    for (const [kind] of lines.sort((a, b) => Number(BigInt(a[1]) - BigInt(b[1])))) {
      running += kind === 'start' ? 1 : -1;
      most = Math.max(most, running);
    }
    assert.ok(most <= 3, `at most three ffmpeg children at a time, saw ${most}`);
  });

  test('an ended session ends its ffmpeg children mid-call: closed input, SIGTERM, SIGHUP', async () => {
    const pidsFile = path.join(top, 'hung-ffmpeg.pids');
    const hang = await shim(`echo $$ >> ${pidsFile}\nexec sleep 300`);
    for (const end of ['input', 'SIGTERM', 'SIGHUP']) {
      await fs.rm(pidsFile, { force: true });
      const dirs = await folders();
      const svc = await fakeService((rpc) => (rpc.method === 'initialize' ? initializeAnswer(rpc) : { result: {} }));
      const env = serverEnv(dirs, svc.url, { ...homes, PATH: process.env.PATH, PORT: String(server.port),
        KAVRINO_USERDATA: server.userData, KAVRINO_FFMPEG_PATH: hang.file, KAVRINO_FFPROBE_PATH: FFPROBE });
      const child = spawn(BIN, ['mcp', dirs.top, 'session-1', '2', '', dirs.log], { env, cwd: dirs.top, stdio: ['pipe', 'ignore', 'ignore'] });
      const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal ?? code)));
      const send = (msg) => child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', ...msg })}\n`);
      send({ id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'e2e', version: '1' } } });
      send({ method: 'notifications/initialized' });
      send({ id: 2, method: 'tools/call', params: { name: 'kavrino_video_frames', arguments: { path: clips.three, mode: 'at', timestamps: [1, 3] } } });
      let pids = [];
      while (pids.length === 0) {
        pids = (await fs.readFile(pidsFile, 'utf8').catch(() => '')).split('\n').filter(Boolean).map(Number);
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      // Known by their start times (null for one already gone): once one has ended, its
      // pid may name another process.
      const hung = await Promise.all(pids.map((pid) => identify(pid)));
      if (end === 'input') child.stdin.destroy(); else child.kill(end);
      const how = await exited;
      if (end !== 'input') assert.equal(how, end);
      // Bounded only so a regression fails here instead of at the suite's time-out.
      for (let i = 0; i < 200 && (await Promise.all(hung.map(running))).some(Boolean); i++) {
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      assert.deepEqual(await Promise.all(hung.map(running)), pids.map(() => false), `${end}: ffmpeg children left behind`);
    }
  });

  test('a session without a chat opens no attachment', async () => {
    const { client } = await session({ sessionArgs: false });
    const got = await call(client, 'kavrino_video_info', { path: clips.silent });
    assert.equal(got.isError, true);
    assert.equal(got.content[0].text, 'Error: the video tools only open videos the user attached in this chat');
  });
});
