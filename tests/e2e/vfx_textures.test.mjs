// The VFX texture check answered by the `mcp` subcommand, driven by the MCP SDK client:
// real PNG textures in the user's Renders and Blender folders, links, hard links and FIFOs
// made with Node fs, and the contact sheet relayed by the real server to a `ws` desktop.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { attached, connect as connectDesktop } from './lib/desktop.mjs';
import { initializeAnswer, mcpKit } from './lib/mcp.mjs';
import { encodePNG, pngSize } from './lib/png.mjs';
import { startServer } from './lib/server.mjs';

const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});
const { fakeService, folders, connect } = mcpKit(cleanups);

const text = (r) => r.content.filter((c) => c.type === 'text').map((c) => c.text).join('\n');
// A white dot with a soft rim on a transparent background.
const softDot = (size) => encodePNG(size, size, (x, y) => {
  const d = Math.hypot(x - size / 2, y - size / 2);
  return [255, 255, 255, d < size / 8 ? 255 : d < size / 4 ? 120 : 0];
});
// A 1024² sheet of 16 puffs of growing size on a 4 × 4 layout.
const puffSheet = () => encodePNG(1024, 1024, (x, y) => {
  const i = Math.floor(y / 256) * 4 + Math.floor(x / 256);
  const d = Math.hypot((x % 256) - 128, (y % 256) - 128);
  return [255, 255, 255, d <= 60 + 2 * i ? 255 : 0];
});

describe('VFX texture check', () => {
  let server;
  let desktop;
  let homes;
  let renders;
  let blenderFiles;
  let client;
  before(async () => {
    const dirs = await folders();
    homes = { HOME: path.join(dirs.top, 'home'), XDG_CONFIG_HOME: path.join(dirs.top, 'config'), CODEX_HOME: path.join(dirs.top, 'codex') };
    for (const dir of Object.values(homes)) await fs.mkdir(dir);
    renders = path.join(homes.HOME, 'Documents', 'Kavrino', 'Renders');
    blenderFiles = path.join(homes.HOME, 'Documents', 'Kavrino', 'Blender');
    await fs.mkdir(renders, { recursive: true });
    await fs.mkdir(blenderFiles, { recursive: true });
    server = await startServer({ env: homes });
    desktop = await attached(server, connectDesktop(server));
    const svc = await fakeService((rpc) => (rpc.method === 'initialize' ? initializeAnswer(rpc) : { result: { content: [] } }));
    client = await connect(dirs, svc.url, { env: { ...homes, PORT: String(server.port), KAVRINO_USERDATA: server.userData } });
  });
  after(async () => {
    desktop?.close();
    await server?.close();
  });

  test('one texture: the sheet first, the report, and the sheet in the chat', async () => {
    await fs.writeFile(path.join(renders, 'dot.png'), softDot(64));
    const r = await client.callTool({ name: 'mcp__kavrino__kavrino_vfx_textures', arguments: { images: [path.join(renders, 'dot.png')] } });
    assert.equal(r.isError, undefined);
    assert.deepEqual(r.content.map((c) => c.type), ['image', 'text']);
    assert.equal(r.content[0].mimeType, 'image/png');
    assert.deepEqual(pngSize(Buffer.from(r.content[0].data, 'base64')), [524, 524]);
    const lines = text(r).split('\n');
    assert.equal(lines[0], 'The image shows 1 texture(s), numbered as below, on a dark background (rgb 22, 22, 28), each fitted to its tile, flipbook cells outlined.');
    assert.match(lines[1], /^#1 dot\.png \(64x64\): Covers \d+% of the image; \d+% of the drawn pixels are partly transparent: soft falloff \(light: glows, flares\)\./);
    assert.equal(lines.at(-1), 'Studio previews are Windows-only; upload the textures with kavrino_blender_upload_images to try them in Studio.');

    const msg = await desktop.next((m) => m.type === 'chat_image');
    assert.equal(msg.source, 'blender');
    assert.equal(msg.caption, 'Effect textures');
    assert.deepEqual([msg.width, msg.height], [524, 524]);
    assert.deepEqual(await fs.readFile(msg.path), Buffer.from(r.content[0].data, 'base64'));
  });

  test('unreadable textures are skipped in their place; none readable is an error', async () => {
    await fs.writeFile(path.join(blenderFiles, 'a.png'), softDot(32));
    await fs.writeFile(path.join(renders, 'twice.png'), softDot(16));
    await fs.link(path.join(renders, 'twice.png'), path.join(blenderFiles, 'twice-copy.png'));
    execFileSync('mkfifo', [path.join(renders, 'x.png')]);
    await fs.symlink(path.join(blenderFiles, 'a.png'), path.join(renders, 'via-link.png'));

    const r = await client.callTool({ name: 'kavrino_vfx_textures', arguments: { images: ['a.png', 'missing.png', path.join(renders, 'via-link.png')], preview: false } });
    const lines = text(r).split('\n');
    assert.match(lines[0], /^The image shows 2 texture\(s\)/);
    assert.match(lines[1], /^#1 a\.png \(32x32\): /);
    assert.match(lines[2], new RegExp(`^Skipped ${path.join(blenderFiles, 'missing.png')}: can't read it: `));
    assert.match(lines[3], /^#2 via-link\.png \(32x32\): /);
    assert.equal(lines.length, 4, 'no preview note');
    assert.deepEqual(pngSize(Buffer.from(r.content[0].data, 'base64')), [1042, 524]);

    const bad = await client.callTool({ name: 'kavrino_vfx_textures', arguments: { images: [path.join(renders, 'x.png'), path.join(renders, 'twice.png')] } });
    assert.equal(bad.isError, true);
    assert.deepEqual(bad.content.map((c) => c.type), ['text']);
    assert.equal(text(bad), `Error: no texture could be read. Skipped ${path.join(renders, 'x.png')}: can't read it: it is not a regular file `
      + `Skipped ${path.join(renders, 'twice.png')}: can't read it: it has 2 hard links; save a plain copy`);
  });

  test('bad arguments fail the whole call', async () => {
    const cases = [
      [{ images: ['/tmp/fire.png'] }, `Error: /tmp/fire.png is outside ${renders} and ${blenderFiles}; save effect textures there`],
      [{ images: ['fire.jpg'] }, 'Error: fire.jpg is not a PNG'],
      [{ images: Array.from({ length: 13 }, (_, i) => `${i}.png`) }, 'Error: at most 12 images per call'],
      [{ images: ['a.png'], flipbooks: { 'a.png': '3x3' } }, 'Error: flipbooks["a.png"] must be "2x2", "4x4", "8x8" or "auto"'],
      [{}, 'Error: pass images: the PNG paths to check'],
    ];
    for (const [args, want] of cases) {
      const r = await client.callTool({ name: 'kavrino_vfx_textures', arguments: args });
      assert.equal(r.isError, true, want);
      assert.equal(text(r), want);
    }
  });

  test('a flipbook sheet without a note is read from its gutters', async () => {
    await fs.writeFile(path.join(renders, 'puff.flipbook.png'), puffSheet());
    const r = await client.callTool({ name: 'kavrino_vfx_textures', arguments: { images: [path.join(renders, 'puff.flipbook.png')] } });
    const t = text(r);
    assert.match(t, /\n {2}transparent background, 4 x 4 grid of 256x256 px cells \(its gutters agree\)\.\n/);
    assert.match(t, /\n {2}Separate pieces per cell: 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n/);
    assert.match(t, /\n {2}On a ParticleEmitter: FlipbookLayout = Grid4x4, FlipbookMode = Loop \(or OneShot/);
    assert.match(t, /\nFix every flipbook problem before uploading\./);

    // A note of more than 16 KB is not read.
    await fs.writeFile(path.join(renders, 'puff.flipbook.json'), ' '.repeat(16385));
    const big = text(await client.callTool({ name: 'kavrino_vfx_textures', arguments: { images: [path.join(renders, 'puff.flipbook.png')] } }));
    assert.match(big, /\n {2}Note: puff\.flipbook\.json was not read: it is over 16 KB\.\n/);
  });
});
