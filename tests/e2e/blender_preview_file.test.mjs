// "/blender-preview-file" in the built server: public for GET and HEAD (no local token),
// serving only regular files directly inside the private preview folder of its TMPDIR.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { startServer } from './lib/server.mjs';

const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});

test('preview files: whole, ranged and HEAD answers; other paths refused', async () => {
  const server = await startServer();
  cleanups.push(() => server.close());
  const dir = path.join(server.tmp, 'kavrino-blender-previews');
  await fs.mkdir(path.join(dir, 'sub'), { recursive: true, mode: 0o700 });
  await fs.chmod(dir, 0o700);
  const glb = Buffer.alloc(65536, 7);
  glb.write('glTF', 0);
  const file = path.join(dir, 'abcdef12.glb');
  await fs.writeFile(file, glb, { mode: 0o600 });
  await fs.writeFile(path.join(dir, 'sub', 'a.glb'), 'x');
  await fs.symlink(file, path.join(dir, 'link.glb'));
  const get = (p, opts = {}) => server.request({ path: `/blender-preview-file?path=${encodeURIComponent(p)}`, ...opts });

  const whole = await get(file);
  assert.equal(whole.status, 200);
  assert.equal(whole.headers['content-type'], 'model/gltf-binary');
  assert.equal(whole.headers['cache-control'], 'private, max-age=86400');
  assert.equal(Number(whole.headers['content-length']), glb.length);
  const part = await get(file, { headers: ['Range', 'bytes=0-3'] });
  assert.equal(part.status, 206);
  assert.equal(part.body, 'glTF');
  const head = await get(file, { method: 'HEAD' });
  assert.equal(head.status, 200);
  assert.equal(head.body, '');

  for (const [p, status] of [
    ['abcdef12.glb', 400],
    [path.join(server.tmp, 'abcdef12.glb'), 400],
    [path.join(dir, 'sub', 'a.glb'), 400],
    [path.join(server.tmp, 'KAVRINO-BLENDER-PREVIEWS', 'abcdef12.glb'), 400],
    [path.join(dir, 'missing.glb'), 404],
    [path.join(dir, 'link.glb'), 500],
  ]) {
    assert.equal((await get(p)).status, status, p);
  }
  assert.equal((await get(file, { method: 'POST' })).status !== 200, true);
});
