// The Blender tools of the `mcp` subcommand against Debian's Blender running the test
// adapter, which reaches Blender only through the service's adapter download.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { BLENDER_CALL, KEY, initializeAnswer, mcpKit } from './lib/mcp.mjs';
import { BIN, privateUserFolders } from './lib/server.mjs';
import { encodePNG } from './lib/png.mjs';
import { fakeGateway } from './lib/fake_gateway.mjs';

const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});
const { fakeService, folders, connect } = mcpKit(cleanups);

// Whether this kernel can confine Blender, else the probe's failure line. Where it cannot, the
// tools run unconfined on purpose (off word) so that no notice changes their answers.
const confineProbe = spawnSync(BIN, ['blender-sandbox-exec', '--probe', '-D', 'BLENDER_EXE=/usr/bin/blender', '-D', 'BLENDER_APP=/usr/bin'],
  { encoding: 'utf8', env: { ...process.env, ...privateUserFolders() } });
const CANNOT_CONFINE = confineProbe.status === 0 ? null : (confineProbe.stderr.trim() || `the probe exited with ${confineProbe.status}`);

const ADAPTER = await fs.readFile(path.join(path.dirname(fileURLToPath(import.meta.url)), '../fakes/blender_adapter.py'), 'utf8');
const adapterText = (version) => ADAPTER.replace('ADAPTER_VERSION = "1.0.0"', `ADAPTER_VERSION = "${version}"`);
const text = (r) => r.content.filter((c) => c.type === 'text').map((c) => c.text).join('\n');
const run = (client, code, extra = {}) => client.callTool({ name: 'kavrino_blender_run_python', arguments: { code, ...extra } }, undefined, BLENDER_CALL);

// studio: plays Studio for a forwarded call (params → result text), 'imported' otherwise.
async function blenderRig(version = '1.0.0', studio = async () => 'imported') {
  const dirs = await folders();
  const adapter = { source: adapterText(version) };
  const calls = [];
  const svc = await fakeService(async (rpc) => {
    if (rpc.method === 'initialize') return initializeAnswer(rpc);
    if (rpc.method === 'tools/call') { calls.push(rpc.params); return { result: { content: [{ type: 'text', text: await studio(rpc.params) }] } }; }
    return { result: { tools: [] } };
  }, { adapter });
  // The local server's forwarder routes, as the desktop's side of the chat output.
  await fs.writeFile(path.join(dirs.userData, 'local-api-token-v1'), 'cd'.repeat(32), { mode: 0o600 });
  const posts = [];
  const local = http.createServer(async (req, res) => {
    let body = '';
    for await (const chunk of req) body += chunk;
    posts.push({ path: req.url, body: JSON.parse(body) });
    res.writeHead(200);
    res.end();
  });
  await new Promise((resolve) => local.listen(0, '127.0.0.1', resolve));
  cleanups.push(() => new Promise((resolve) => { local.closeAllConnections(); local.close(resolve); }));
  const home = path.join(dirs.top, 'home');
  await fs.mkdir(home);
  // The service leaves the sandbox on here, so Blender runs confined as it does by default.
  const gateway = await fakeGateway(cleanups, { runtimeConfig: { blender_os_sandbox_disabled: 'darwin' } });
  const env = {
    HOME: home, XDG_CONFIG_HOME: path.join(dirs.top, 'config'), CODEX_HOME: path.join(dirs.top, 'codex'),
    PATH: process.env.PATH, KAVRINO_BLENDER_PATH: '/usr/bin/blender', SOME_API_KEY: 'sekrit-value',
    PORT: String(local.address().port), KAVRINO_CODEX_AI_API_BASE_URL: gateway.aiBase,
    ...(CANNOT_CONFINE ? { KAVRINO_BLENDER_SANDBOX: 'off' } : {}),
  };
  const data = path.join(dirs.userData, 'blender');
  const launched = async () => JSON.parse(await fs.readFile(path.join(data, 'launched-blenders.json'), 'utf8').catch(() => '[]'));
  cleanups.push(async () => {
    for (const { pid } of await launched()) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
    }
  });
  const session = () => connect(dirs, svc.url, { env });
  return { dirs, adapter, calls, svc, data, launched, session, posts };
}

describe('Blender tools', { concurrency: true }, () => {
  if (CANNOT_CONFINE) test('Blender runs confined', { skip: `this kernel cannot confine Blender: ${CANNOT_CONFINE}` }, () => {});

  test('one Blender for every session; run_python, screenshot and import', async () => {
    const rig = await blenderRig();
    const clients = await Promise.all([rig.session(), rig.session(), rig.session()]);
    const answers = await Promise.all(clients.map((c) => run(c, 'print(1)')));
    assert.deepEqual(answers.map(text), ['1', '1', '1']);
    const pids = await rig.launched();
    assert.equal(pids.length, 1);
    const token = await fs.readFile(path.join(rig.data, 'adapter-token'), 'utf8');
    assert.match(token, /^[0-9a-f]{64}$/);
    assert.equal((await fs.stat(path.join(rig.data, 'adapter-token'))).mode & 0o777, 0o600);

    // No key and no secret-named variable reaches Blender; the token is only in its environment.
    const environ = (await fs.readFile(`/proc/${pids[0].pid}/environ`, 'utf8')).split('\0');
    assert.ok(!environ.some((e) => e.includes(KEY) || e.startsWith('SOME_API_KEY=') || e.startsWith('KAVRINO_MCP_KEY_FILE=')), environ.join('\n'));
    const cmdline = await fs.readFile(`/proc/${pids[0].pid}/cmdline`, 'utf8');
    assert.ok(!cmdline.includes(token));
    assert.ok(!cmdline.includes('--online-mode'), 'Blender 3.4 would take it for a file to open');
    if (!CANNOT_CONFINE) {
      const status = await fs.readFile(`/proc/${pids[0].pid}/status`, 'utf8');
      assert.match(status, /^NoNewPrivs:\s+1$/m);
      assert.match(status, /^Seccomp:\s+2$/m);
      assert.notEqual(await fs.readlink(`/proc/${pids[0].pid}/ns/net`), await fs.readlink('/proc/self/ns/net'));
    }

    const [c] = clients;
    assert.equal(text(await run(c, 'print(repr(last_timeout))', { timeout: 2.5 })), '2.5');
    assert.equal(text(await run(c, 'print(repr(last_timeout))', { timeout: 1e9 })), '600');
    const big = await run(c, 'print("x" * 20000)');
    assert.equal(text(big), 'x'.repeat(20000));
    const shown = rig.posts.find((p) => p.path === '/command-output' && p.body.command === 'print("x" * 20000)');
    assert.equal(shown.body.type, 'command_output');
    assert.equal(shown.body.session_id, 'session-1');
    assert.equal(shown.body.output, `${'x'.repeat(16384)}\n… (output truncated)`);
    const missing = await run(c, '   ');
    assert.equal(missing.isError, true);
    assert.equal(text(missing), 'Error: code is required.');
    const failed = await run(c, 'raise ValueError("nope")');
    assert.equal(failed.isError, true);
    assert.match(text(failed), /ValueError: nope/);

    const shot = await c.callTool({ name: 'kavrino_blender_screenshot', arguments: { views: ['front', 'back', 'top'], size: 64 } }, undefined, BLENDER_CALL);
    assert.equal(shot.isError, undefined);
    assert.equal(shot.content[0].type, 'image');
    assert.equal(shot.content[0].mimeType, 'image/png');
    assert.ok(Buffer.from(shot.content[0].data, 'base64').subarray(1, 4).toString() === 'PNG');
    assert.equal(text(shot), 'Blender render of 1 object(s), 64x64. Views (rows top to bottom): front | back / top.');

    const imported = await c.callTool({ name: 'mcp__kavrino__kavrino_blender_import', arguments: { name: 'crate', timeout: 10 } });
    assert.equal(text(imported), 'imported');
    const forwarded = rig.calls.at(-1).arguments;
    assert.equal(forwarded.timeout, 300);
    assert.equal(forwarded.name, 'crate');
    assert.deepEqual(JSON.parse(forwarded.manifest).files, ['crate.glb']);
    assert.match(forwarded.source_url, /^http:\/\/127\.0\.0\.1:\d+$/);
    assert.match(forwarded.fetch_token, /^[0-9a-f]{32}$/);
  });

  test('an adapter update keeps the scene; a stuck Blender is replaced and its checkpoint reopened', async () => {
    const rig = await blenderRig();
    const first = await rig.session();
    assert.equal(text(await run(first, 'bpy.data.objects["Cube"].name = "Keeper"\nprint("ok")')), 'ok');
    const [{ pid: oldPid }] = await rig.launched();

    // A newer published adapter: the next session restarts Blender and the untitled scene comes back.
    rig.adapter.source = adapterText('1.1.0');
    const second = await rig.session();
    const names = await run(second, 'print(sorted(o.name for o in bpy.data.objects))');
    assert.match(text(names), /'Keeper'/);
    await fs.stat(path.join(rig.data, 'run', 'scene-handoff.blend'));
    assert.notEqual((await rig.launched()).at(-1).pid, oldPid);
    // Code that needs the product module asks for 1.6.0, which no adapter here offers.
    const needed = await run(second, 'import kavrino\nprint("module")');
    assert.equal(needed.isError, true);
    assert.equal(text(needed), "Error: Blender's Kavrino adapter is 1.1.0 but 1.6.0 is needed, and updating it failed: Blender still runs adapter 1.1.0 after restarting. Close Blender, restart Kavrino and try again");

    // A turn checkpoint newer than the running Blender, then a call that overruns its time-out.
    const checkpoints = path.join(rig.data, 'checkpoints', 'chat-1');
    await fs.mkdir(checkpoints, { recursive: true });
    // The path is built inside Blender: the test folder's name holds the product's name,
    // which in the code would ask for the product module's adapter version.
    const saved = await run(second, 'import os\nbpy.data.objects["Keeper"].name = "Checkpointed"\n' +
      'bpy.ops.wm.save_as_mainfile(filepath=os.path.join(os.path.dirname(os.path.dirname(bpy.data.filepath)), "checkpoints", "chat-1", "turn-4.blend"), copy=True)\nprint("saved")');
    assert.match(text(saved), /saved$/);
    const stuck = await run(second, 'import time\ntime.sleep(120)', { timeout: 1 });
    assert.equal(stuck.isError, true);
    assert.match(text(stuck), /Timed out after 1s/);
    const stuckPid = (await rig.launched()).at(-1).pid;

    const after = await run(second, 'print(sorted(o.name for o in bpy.data.objects))');
    const lines = text(after).split("\n");
    assert.match(lines[0], /'Checkpointed'/);
    assert.match(lines[1], /^Note: Blender was stuck on an earlier call \("import time", running for \d+s with a 1s timeout\), so Kavrino restarted Blender\. Python variables from earlier calls are gone\. The scene is back as it was at \d\d:\d\d:\d\d, at the start of a turn; redo any changes made after that\.$/);
    assert.notEqual((await rig.launched()).at(-1).pid, stuckPid);
    const gone = await fs.readFile(`/proc/${stuckPid}/stat`, 'utf8').then((st) => /\) [ZX] /.test(st), () => true);
    assert.ok(gone, 'the stuck Blender has ended');
  });

  test('Studio fetches an uploaded render batch and hands models to Blender', async () => {
    const fetched = [];
    const rig = await blenderRig('1.5.12', async ({ name, arguments: a }) => {
      if (name === 'kavrino_blender_upload_images') {
        const images = JSON.parse(a.manifest).images;
        for (const img of images) {
          const res = await fetch(`${a.source_url}/fetch/${img.hash}?token=${a.fetch_token}`);
          fetched.push({ status: res.status, bytes: Buffer.from(await res.arrayBuffer()) });
        }
        return JSON.stringify({ uploaded: images.map((img, i) => ({ name: img.name, hash: img.hash, assetId: String(100 + i) })) });
      }
      if (name === 'kavrino_blender_import_model') {
        return JSON.stringify({ models: [{ key: 'crate', name: 'Crate', path: 'Workspace.Crate' }], total: 1, offset: 0, nextOffset: null });
      }
      return 'imported';
    });
    const c = await rig.session();
    await run(c, 'bpy.ops.wm.read_homefile(use_empty=True)\nbpy.ops.mesh.primitive_cube_add()\nbpy.context.object.name = "Box"');
    const rendered = await c.callTool({ name: 'kavrino_blender_render', arguments: { size: 16, folder: 'Boxes' } }, undefined, BLENDER_CALL);
    assert.equal(rendered.isError, undefined, text(rendered));
    const uploaded = await c.callTool({ name: 'kavrino_blender_upload_images', arguments: {} }, undefined, BLENDER_CALL);
    assert.equal(uploaded.isError, undefined, text(uploaded));
    assert.match(text(uploaded), /Box: rbxassetid:\/\/100/);
    const png = await fs.readFile(path.join(rig.dirs.top, 'home', 'Documents', 'Kavrino', 'Renders', 'Boxes', 'Box.png'));
    assert.deepEqual(fetched.map((f) => f.status), [200]);
    assert.ok(fetched[0].bytes.equals(png));
    const manifest = JSON.parse(await fs.readFile(path.join(rig.dirs.top, 'home', 'Documents', 'Kavrino', 'Renders', 'Boxes', 'renders.json'), 'utf8'));
    assert.equal(manifest.images[0].assetId, '100');

    const model = await c.callTool({ name: 'kavrino_blender_import_model', arguments: { models: ['Workspace.Crate'], timeout_seconds: 9 } });
    assert.equal(text(model), 'Models 1-1 of 1. Imported 1 of 1 model(s) into Blender, each in its own collection, facing Blender\'s front (-Y):\n' +
      '- crate -> collection "crate" (1 meshes, 12 triangles)\nRender them with kavrino_blender_render (items are the collection names).');
    const forwarded = rig.calls.at(-1).arguments;
    assert.equal(forwarded.timeout, 240);
    assert.equal(forwarded.timeout_seconds, undefined);
    assert.ok(rig.posts.some((p) => p.path === '/blender-preview' && p.body.tool === 'import_model'));
  });

  test('textures that run_python marks are checked after the run, also when the code raised', async () => {
    // Code that names the product's folders asks for adapter 1.6.0; the confined Blender
    // reaches the Renders folder through the path broker, which maps the literal.
    const rig = await blenderRig('1.6.0');
    const c = await rig.session();
    const png = encodePNG(32, 32, (x, y) => [255, 255, 255, Math.hypot(x - 16, y - 16) < 8 ? 255 : 0]).toString('base64');
    const target = path.join(rig.dirs.top, 'home', 'Documents', 'Kavrino', 'Renders', 'spark.png');
    const literal = JSON.stringify(target);
    const write = `import base64, json, os\np = ${literal}\n`
      + `os.makedirs(os.path.dirname(p), exist_ok=True)\nopen(p, "wb").write(base64.b64decode("${png}"))\n`
      + 'print("wrote")\nprint("done KAVRINO_VFX_FILE " + json.dumps({"path": p}))\n';
    const ok = await run(c, write);
    assert.equal(ok.isError, undefined);
    assert.deepEqual(ok.content.map((i) => i.type), ['text', 'image', 'text'], text(ok));
    assert.match(ok.content[0].text, /^wrote\ndone\s*$/);
    assert.match(ok.content[2].text, /^Kavrino checked the textures this call wrote, as kavrino_vfx_textures does \(free\):\nThe image shows 1 texture\(s\)/);
    assert.match(ok.content[2].text, /\n#1 spark\.png \(32x32\): /);
    const shown = rig.posts.find((p) => p.path === '/chat-image');
    assert.equal(shown?.body.caption, 'Effect textures');
    assert.equal(shown.body.source, 'blender');
    assert.ok(!rig.posts.some((p) => p.path === '/command-output' && p.body.output.includes('KAVRINO_VFX_FILE')));

    const raised = await run(c, `${write}raise ValueError("after marking")`);
    assert.equal(raised.isError, true);
    assert.ok(!text(raised).includes('KAVRINO_VFX_FILE'), text(raised));
    assert.match(text(raised), /ValueError: after marking/);
    assert.equal(raised.content.at(-2).type, 'image');
  });
});
