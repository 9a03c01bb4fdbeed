// Images in the chat: tool pictures saved by the `mcp` subcommand and relayed by the real
// server to a `ws` desktop client, the "/chat-media" route that serves them (Node fetch,
// real files, links, FIFOs, sparse files), and generated images written as files.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { attached, connect as connectDesktop } from './lib/desktop.mjs';
import { initializeAnswer, mcpKit } from './lib/mcp.mjs';
import { startServer } from './lib/server.mjs';

const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});
const { fakeService, folders, connect } = mcpKit(cleanups);

// A small real PNG from ffmpeg's test source.
function ffmpegPNG(file, size = '64x48') {
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', `testsrc=size=${size}`, '-frames:v', '1', '-y', file]);
}

describe('chat images', () => {
  let server;
  let desktop;
  let top;
  let shot;
  let jpeg;
  let homes;
  before(async () => {
    const dirs = await folders();
    top = dirs.top;
    // One set of user folders for the server and every mcp process: the Images and
    // Blender folders both compute lie in this Documents folder.
    homes = { HOME: path.join(top, 'home'), XDG_CONFIG_HOME: path.join(top, 'config'), CODEX_HOME: path.join(top, 'codex') };
    for (const dir of Object.values(homes)) await fs.mkdir(dir);
    server = await startServer({ env: homes });
    desktop = await attached(server, connectDesktop(server));
    ffmpegPNG(path.join(top, 'shot.png'));
    execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=32x32', '-frames:v', '1', '-y', path.join(top, 'shot.jpg')]);
    shot = await fs.readFile(path.join(top, 'shot.png'));
    jpeg = await fs.readFile(path.join(top, 'shot.jpg'));
  });
  after(async () => {
    desktop?.close();
    await server?.close();
  });

  const media = (file, init = {}) => fetch(`http://127.0.0.1:${server.port}/chat-media?path=${encodeURIComponent(file)}`, {
    ...init, headers: { 'X-Kavrino-Local-Token': server.token(), ...(init.headers ?? {}) },
  });

  // An mcp session of chat "session-1" whose posts reach the real server.
  async function session(behave) {
    const dirs = await folders();
    const svc = await fakeService((rpc) => (rpc.method === 'initialize' ? initializeAnswer(rpc) : behave(rpc)));
    const client = await connect(dirs, svc.url, { env: { ...homes, PORT: String(server.port), KAVRINO_USERDATA: server.userData } });
    return { client, svc, dirs };
  }
  const image = (bytes, mimeType = 'image/png') => ({ type: 'image', data: Buffer.from(bytes).toString('base64'), mimeType });

  test('a Studio screenshot is saved, shown in the chat and served by /chat-media', async () => {
    const agentResult = { content: [{ type: 'text', text: 'here' }, image(shot)] };
    const { client, dirs } = await session(() => ({ result: agentResult }));
    const got = await client.callTool({ name: 'kavrino_studio_screenshot', arguments: { focus: 'é'.repeat(250) } });
    assert.deepEqual(got.content, agentResult.content, 'the agent sees the result unchanged');
    const msg = await desktop.next((m) => m.type === 'chat_image');
    assert.equal(msg.session_id, 'session-1');
    assert.equal(msg.source, 'studio');
    assert.equal(msg.caption, 'é'.repeat(200));
    assert.deepEqual([msg.width, msg.height], [64, 48]);
    assert.equal(path.dirname(msg.path), path.join(server.userData, 'chat-images'));
    assert.match(path.basename(msg.path), /^session-1-\d+-\d+-[0-9a-f]{12}\.png$/);
    assert.deepEqual(await fs.readFile(msg.path), shot);

    const res = await media(msg.path);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'image/png');
    assert.equal(res.headers.get('x-content-type-options'), 'nosniff');
    assert.equal(res.headers.get('cache-control'), 'no-store');
    assert.deepEqual(Buffer.from(await res.arrayBuffer()), shot);
    const head = await media(msg.path, { method: 'HEAD' });
    assert.equal(head.status, 200);
    assert.equal(head.headers.get('content-length'), String(shot.length));
    const range = await media(msg.path, { headers: { Range: 'bytes=0-3' } });
    assert.equal(range.status, 206);
    assert.deepEqual(Buffer.from(await range.arrayBuffer()), shot.subarray(0, 4));
    assert.equal((await media(msg.path, { method: 'POST' })).status, 405);
    const anonymous = await fetch(`http://127.0.0.1:${server.port}/chat-media?path=${encodeURIComponent(msg.path)}`);
    assert.equal(anonymous.status, 401);

    // Text only: skipped and logged, nothing posted.
    const textOnly = await session(() => ({ result: { content: [{ type: 'text', text: 'no picture' }] } }));
    await textOnly.client.callTool({ name: 'kavrino_studio_screenshot', arguments: {} });
    await textOnly.client.close();
    assert.match(await fs.readFile(textOnly.dirs.log, 'utf8'), /chat_image skipped source="studio" reason=no_image/);
    await fs.access(dirs.log);
  });

  test('a VFX capture posts its frames to the chat only and re-encodes large PNGs for the agent', async () => {
    const big = Buffer.concat([shot, Buffer.alloc(500_001 - shot.length)]);
    const edge = Buffer.concat([shot, Buffer.alloc(500_000 - shot.length)]);
    const frames = [0, 0.5, 1].map((time) => ({ ...image(shot), mimeType: '', time }));
    const { client, svc } = await session(() => ({
      result: { content: [image(big), image(edge)], _vfx_frames: frames, _vfx_sheet: 'Explosion' },
    }));
    const got = await client.callTool({ name: 'kavrino_vfx_capture', arguments: { effect: 'boom' } });
    assert.equal(svc.seen.at(-1).rpc.params.arguments.chat_frames, true);
    assert.equal(got._vfx_frames, undefined);
    assert.equal(got._vfx_sheet, undefined);
    assert.equal(got.content[0].mimeType, 'image/jpeg');
    assert.ok(Buffer.from(got.content[0].data, 'base64').length <= 500_000);
    assert.deepEqual(got.content[1], image(edge), 'exactly 500,000 bytes stays');
    const posted = [];
    for (let i = 0; i < 3; i++) posted.push(await desktop.next((m) => m.type === 'chat_image' && m.vfx_sheet));
    assert.deepEqual(posted.map((m) => [m.vfx_sheet, m.view, m.vfx_time]), [['Explosion', 'iso', 0], ['Explosion', 'iso', 0.5], ['Explosion', 'iso', 1]]);
  });

  test('generated images become PNG files and the agent is told how to show them', async () => {
    const { client, dirs } = await session(() => ({ result: { content: [image(shot), image(jpeg, 'image/jpeg'), image(shot)] } }));
    const got = await client.callTool({ name: 'kavrino_generate_image', arguments: { prompt: 'a cat' } });
    const text = got.content.at(-1).text;
    const lines = text.split('\n');
    assert.equal(lines[0], "Saved on the user's computer (not uploaded):");
    assert.equal(lines.at(-1), 'Show them in your reply, one per line: ![Image 1](<absolute path>).');
    const files = lines.slice(1, 4).map((l) => /^Image (\d): (.*)$/.exec(l));
    assert.deepEqual(files.map((m) => m[1]), ['1', '2', '3']);
    for (const m of files) {
      assert.equal(path.dirname(m[2]), path.join(homes.HOME, 'Documents', 'Kavrino', 'Images'));
      assert.match(path.basename(m[2]), new RegExp(`^image-\\d{8}-\\d{6}-${m[1]}-[0-9a-f]{8}\\.png$`));
      assert.equal((await fs.stat(m[2])).mode & 0o777, 0o644);
    }
    // The Images folder is one of the route's roots; a JPEG named .png is not served.
    assert.equal((await media(files[0][2])).status, 200);
    assert.equal((await media(files[1][2])).status, 404);
    await fs.access(dirs.log);

    const failing = await session(() => ({ result: { content: [image(shot)], isError: true } }));
    const unchanged = await failing.client.callTool({ name: 'kavrino_generate_image', arguments: {} });
    assert.equal(unchanged.content.length, 1);
  });

  test('/chat-media refuses everything but a real image inside its roots', async () => {
    const chatImages = path.join(server.userData, 'chat-images');
    await fs.mkdir(chatImages, { recursive: true });
    const outside = path.join(top, 'outside.png');
    await fs.copyFile(path.join(top, 'shot.png'), outside);
    const at = (name) => path.join(chatImages, name);
    await fs.writeFile(at('jpeg-bytes.png'), jpeg);
    await fs.writeFile(at('right.jpg'), jpeg);
    await fs.mkdir(at('folder.png'));
    execFileSync('mkfifo', [at('pipe.png')]);
    await fs.symlink(outside, at('link-out.png'));
    await fs.symlink(at('right.jpg'), at('link-in.jpg'));
    await fs.writeFile(at('empty.png'), '');
    // Sparse files of exactly 20 MiB and one byte more.
    for (const [name, size] of [['limit.png', 20 * 1024 * 1024], ['over.png', 20 * 1024 * 1024 + 1]]) {
      await fs.writeFile(at(name), shot.subarray(0, 16));
      await fs.truncate(at(name), size);
    }
    const served = await media(at('right.jpg'));
    assert.equal(served.status, 200);
    assert.equal(served.headers.get('content-type'), 'image/jpeg');
    assert.equal((await media(at('link-in.jpg'))).status, 200);
    assert.equal((await media(`${chatImages}//./right.jpg`)).status, 200);
    const limit = await media(at('limit.png'), { method: 'HEAD' });
    assert.equal(limit.status, 200);
    assert.equal(limit.headers.get('content-length'), String(20 * 1024 * 1024));
    for (const file of ['jpeg-bytes.png', 'folder.png', 'pipe.png', 'link-out.png', 'empty.png', 'over.png', 'missing.png']) {
      const res = await media(at(file));
      assert.equal(res.status, 404, file);
      assert.equal(await res.text(), 'Image not found\n', file);
    }
    for (const bad of [outside, `${at('right.jpg')}\0.png`, 'chat-images/right.jpg']) {
      assert.equal((await media(bad)).status, 404, bad);
    }
    const none = await fetch(`http://127.0.0.1:${server.port}/chat-media`, { headers: { 'X-Kavrino-Local-Token': server.token() } });
    assert.equal(none.status, 404);
  });
});
