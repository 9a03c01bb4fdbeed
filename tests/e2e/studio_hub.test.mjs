// The Studio MCP hub of the built binary: its own health route and admission, a fake
// Roblox Studio on "/studio", "/proxy" clients of both kinds, the agents' real `mcp`
// subcommand importing Studio's tools through it, screenshots decoded by ffmpeg (and kept
// from another account in a shared temporary folder), and the hub's port held by another
// program.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { CLOSED_PORT, request, startServer, runToExit, until, within } from './lib/server.mjs';
import { otherUserUnavailable, spawnNodeAsOtherUser } from './lib/other_user.mjs';
import { connectProxy, connectStudio, DEFAULT_TOOLS } from './lib/fake_studio.mjs';
import { KEY, initializeAnswer, mcpKit } from './lib/mcp.mjs';

const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});
const { fakeService, folders, connect } = mcpKit(cleanups);
const otherUserSkip = otherUserUnavailable();
if (otherUserSkip) console.log(`# rows from another account skipped: ${otherUserSkip}`);

// Run as another account: makes, in a shared folder, the folders a screenshot of each second
// from start on would once have gone to, each with a fifo it reads at "shot.png" and a
// picture of its own at "planted.png"; prints "ready", and on SIGTERM how many bytes came
// through its fifos.
const SQUATTER = `
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
const [shared, start, seconds] = process.argv.slice(2);
const two = (n) => String(n).padStart(2, '0');
const stamp = (d) => \`\${d.getFullYear()}\${two(d.getMonth() + 1)}\${two(d.getDate())}-\${two(d.getHours())}\${two(d.getMinutes())}\${two(d.getSeconds())}\`;
const readers = [];
for (let i = -2; i < Number(seconds); i++) {
  const dir = path.join(shared, \`kavrino-run-\${stamp(new Date(Number(start) + i * 1000))}-000\`);
  fs.mkdirSync(dir);
  fs.chmodSync(dir, 0o777);
  const made = spawnSync('mkfifo', ['-m', '666', path.join(dir, 'shot.png')]);
  if (made.status !== 0) throw new Error(\`mkfifo: \${made.stderr}\`);
  readers.push(fs.openSync(path.join(dir, 'shot.png'), fs.constants.O_RDONLY | fs.constants.O_NONBLOCK));
  fs.writeFileSync(path.join(dir, 'planted.png'), 'FOREIGN BYTES', { mode: 0o666 });
}
process.on('SIGTERM', () => {
  let leaked = 0;
  const buf = Buffer.alloc(1 << 16);
  for (const fd of readers) {
    try { leaked += fs.readSync(fd, buf); } catch {}
  }
  console.log(\`leaked \${leaked}\`);
  process.exit(0);
});
setInterval(() => {}, 1000);
console.log('ready');
`;

async function hubServer(env = {}) {
  // The start chooses the hub's port and starts again when another process takes it first.
  const server = await startServer({ env: { KAVRINO_STUDIO_MCP_BUDGETS_FOR_TESTING: '5000,8000,800', ...env } });
  cleanups.push(() => server.close());
  const hubPort = Number(server.studioAddr.split(':').pop());
  await server.waitForLog(`[STUDIO MCP] listening on ws://127.0.0.1:${hubPort}`);
  return { server, hubPort, hubAddr: `127.0.0.1:${hubPort}` };
}

async function mainStudio(server) {
  return JSON.parse((await server.request({ path: '/health' })).body).studio;
}

describe('studio hub', () => {
  test('health, admission and authentication', async () => {
    const { server, hubPort, hubAddr } = await hubServer();
    const health = await request(hubPort, { path: '/health' });
    assert.equal(health.status, 200);
    const body = JSON.parse(health.body);
    assert.deepEqual(Object.keys(body), [...Object.keys(body)].sort());
    assert.equal(body.identity.role, 'studio-proxy');
    assert.equal(body.identity.port, String(hubPort));
    assert.equal(body.studio.ready_count, 0);

    const origin = 'https://app.kavrino.com';
    const pre = await request(hubPort, {
      method: 'OPTIONS', path: '/health', headers: ['Origin', origin, 'Access-Control-Request-Private-Network', 'true'],
    });
    assert.equal(pre.status, 204);
    assert.equal(pre.headers['access-control-allow-origin'], origin);
    assert.equal(pre.headers['access-control-allow-methods'], 'GET, OPTIONS');
    assert.equal(pre.headers['access-control-allow-headers'], 'X-Kavrino-Local-Token');
    assert.equal(pre.headers['access-control-allow-private-network'], 'true');
    assert.match(pre.headers.vary, /Origin/);
    assert.equal((await request(hubPort, { method: 'DELETE', path: '/health' })).status, 405);

    const refused = [
      ['/studio', { headers: { Origin: 'http://localhost' } }, 403],
      ['/studio', { headers: { Host: `localhost.evil:${hubPort}` } }, 403],
      ['/studio', { headers: { Host: 'localhost' } }, 403],
    ];
    for (const [p, opts, status] of refused) {
      await assert.rejects(connectStudio(hubAddr, opts), new RegExp(`refused: ${status}`), p);
    }
    await assert.rejects(connectProxy(hubAddr), (e) => e.status === 401);
    const token = server.token();
    const client = await connectProxy(hubAddr, { token });
    assert.equal(client.protocol, 'kavrino.v1');
    await client.close();
    await server.sync();
    assert.ok(!server.stderr.includes(token), 'the token reached the log');
  });

  test('requests that never upgrade log once per route and error', async () => {
    const { server, hubPort } = await hubServer();
    const kinds = [
      // What a page's image load sends: no Origin, so the hub's admission lets it reach the upgrade.
      { path: '/studio', headers: ['Sec-Fetch-Site', 'cross-site'] },
      { method: 'OPTIONS', path: '/studio' },
      { path: '/proxy', headers: ['Sec-WebSocket-Protocol', `kavrino.v1, kavrino.auth.${server.token()}`] },
    ];
    const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });
    try {
      for (let batch = 0; batch < 10; batch++) {
        const answers = await Promise.all(Array.from({ length: 90 }, (_, i) => request(hubPort, { ...kinds[i % 3], agent })));
        // A method the route does not serve never reaches the upgrade: 405, naming GET.
        const want = (i) => (kinds[i % 3].method === 'OPTIONS' ? 405 : 400);
        assert.ok(answers.every((a, i) => a.status === want(i)), answers.map((a) => a.status).join(' '));
      }
    } finally {
      agent.destroy();
    }
    await server.sync();
    assert.equal(server.countLines('[STUDIO MCP] studio upgrade error: '), 1, server.stderr);
    assert.equal(server.countLines('[STUDIO MCP] proxy upgrade error: '), 1, server.stderr);
  });

  test('a server on another port runs an ephemeral hub where its line says', async () => {
    const server = await startServer({ env: { KAVRINO_STUDIO_MCP_ADDR: undefined } });
    cleanups.push(() => server.close());
    const re = /\[STUDIO MCP\] non-default server port "\d+": using ephemeral Studio MCP proxy 127\.0\.0\.1:(\d+) \(default 13469 untouched\)/;
    await server.waitForLog(re);
    const hubPort = Number(server.stderr.match(re)[1]);
    assert.notEqual(hubPort, 13469);
    const body = JSON.parse((await request(hubPort, { path: '/health' })).body);
    assert.equal(body.identity.role, 'studio-proxy');
    assert.equal(body.identity.pid, server.pid);
  });

  test('forwarding to a fake Studio', async () => {
    const { server, hubAddr } = await hubServer();
    const studio = await connectStudio(hubAddr);
    await until(async () => (await mainStudio(server)).ready_count === 1, 'the Studio to be ready');
    // The handshake as Studio sees it, byte for byte.
    const [init, inited, list] = studio.frames.map((f) => f.raw);
    assert.match(init, /^\{"type":"json_rpc","jsonrpc":"2.0","id":"initialize-[0-9a-f]{8}","method":"initialize","params":\{"capabilities":\{\},"clientInfo":\{"name":"kavrino-ruroz","version":"1.0.0"\},"protocolVersion":"2024-11-05"\}\}$/);
    assert.equal(inited, '{"type":"json_rpc","jsonrpc":"2.0","method":"notifications/initialized"}');
    assert.match(list, /^\{"type":"json_rpc","jsonrpc":"2.0","id":"tools\/list-[0-9a-f]{8}","method":"tools\/list"\}$/);

    const client = await connectProxy(hubAddr, { token: server.token() });
    const echoed = await client.call({ jsonrpc: '2.0', id: 5, method: 'tools/call', params: { name: 'echo', arguments: { z: 1, studio_id: 'active', a: [1, 2] }, extra: 'kept' } });
    assert.equal(echoed.id, 5);
    assert.deepEqual(JSON.parse(echoed.result.content[0].text), { a: [1, 2], z: 1 });
    const sent = studio.calls.at(-1).raw;
    assert.match(sent, /^\{"type":"json_rpc","jsonrpc":"2.0","id":"tools\/call-[0-9a-f]{8}","method":"tools\/call","params":\{"_meta":\{"client_name":"kavrino-ruroz"\},"arguments":\{"a":\[1,2\],"z":1\},"extra":"kept","name":"echo"\}\}$/);

    studio.onCall = () => ({ error: { code: -32001, message: 'Studio said no' } });
    assert.deepEqual((await client.call({ jsonrpc: '2.0', id: 6, method: 'tools/call', params: { name: 'echo' } })).error, { code: -32001, message: 'Studio said no' });
    studio.onCall = () => ({ silence: true });
    const inserted = await client.call({ jsonrpc: '2.0', id: 7, method: 'tools/call', params: { name: 'insert_asset', arguments: { asset_id: 1 } } });
    assert.match(inserted.result.content[0].text, /^Insert asset was sent to Roblox Studio/);
    assert.equal(inserted.result.isError, undefined);
    studio.onCall = () => ({ close: true });
    const cut = await client.call({ jsonrpc: '2.0', id: 8, method: 'tools/call', params: { name: 'echo' } });
    assert.deepEqual(cut.error, { code: -32000, message: 'forwarding failed: studio connection closed while waiting for tools/call' });
    await until(async () => (await mainStudio(server)).connection_count === 0, 'the Studio to be gone');
    await client.close();
  });

  test('envelope clients and screenshots', async () => {
    const { server, hubAddr } = await hubServer();
    const mcpExe = await connectProxy(hubAddr, { token: server.token() });
    const hello = await mcpExe.call({ type: 'control', control_type: 'proxy_hello' });
    assert.deepEqual(hello.tools.map((t) => t.name), ['list_roblox_studios', 'set_active_studio']);
    let release;
    const studio = await connectStudio(hubAddr, { handshake: { holdToolsList: new Promise((r) => { release = r; }) } });
    await until(async () => (await mainStudio(server)).connection_count === 1, 'the Studio to connect');
    assert.deepEqual((await mcpExe.call({ type: 'control', control_type: 'list_studios', request_id: 'q' })).studios, []);
    release();
    const pushed = await mcpExe.next();
    assert.equal(pushed.control_type, 'tools_updated');
    assert.deepEqual(pushed.tools.map((t) => t.name), [
      'list_roblox_studios', 'set_active_studio', 'kavrino_mouse_click', 'kavrino_mouse_scroll', 'kavrino_keyboard_input',
      'kavrino_keyboard_type', ...DEFAULT_TOOLS.map((t) => t.name),
    ]);

    // 3×2 pixels through the hub, back out of the PNG by ffmpeg.
    const pixels = Buffer.from(Array.from({ length: 24 }, (_, i) => (i * 37) % 256));
    const shot = await mcpExe.call({ type: 'json_rpc', id: 1, method: 'tools/call', params: { name: 'kavrino_screenshot', arguments: { filename: 'a/b/shot', width: 3, height: 2, data: pixels.toString('base64') } } });
    const saved = shot.result.content[0].text.replace('Screenshot captured, saved at ', '');
    assert.equal(path.basename(saved), 'shot.png');
    assert.ok(saved.startsWith(server.tmp));
    const decoded = spawnSync('ffmpeg', ['-v', 'error', '-i', saved, '-f', 'rawvideo', '-pix_fmt', 'rgba', '-'], { encoding: 'buffer' });
    assert.equal(decoded.status, 0, decoded.stderr?.toString());
    assert.deepEqual(decoded.stdout, pixels);
    await studio.close();
    const gone = await mcpExe.next();
    assert.deepEqual(gone.tools.map((t) => t.name), ['list_roblox_studios', 'set_active_studio']);
    await mcpExe.close();
  });

  test('a full-size screenshot comes back out of the PNG pixel for pixel; broken ones are refused', async () => {
    const { server, hubAddr } = await hubServer();
    const client = await connectProxy(hubAddr, { token: server.token() });
    // Flat bands, gradients and noise, so every row filter the encoder may choose is used.
    const width = 1920;
    const height = 1080;
    const pixels = Buffer.alloc(width * height * 4);
    let seed = 1;
    for (let i = 0; i < pixels.length; i++) {
      const y = Math.floor(i / (width * 4));
      const x = (i >> 2) % width;
      seed = (seed * 1103515245 + 12345) >>> 0;
      pixels[i] = y < 300 ? 40 + (i & 3) * 50 : y < 700 ? (x + y * (i & 3)) & 0xff : seed >>> 24;
    }
    const shot = (id, args) => client.call({ jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'kavrino_screenshot', arguments: { filename: `full${id}`, width, height, ...args } } });
    const data = pixels.toString('base64');
    const saved = (await shot(1, { data })).result.content[0].text.replace('Screenshot captured, saved at ', '');
    assert.ok(saved.startsWith(server.tmp) && saved.endsWith('/full1.png'), saved);
    const decoded = spawnSync('ffmpeg', ['-v', 'error', '-i', saved, '-f', 'rawvideo', '-pix_fmt', 'rgba', '-'], { encoding: 'buffer', maxBuffer: 64 << 20 });
    assert.equal(decoded.status, 0, decoded.stderr?.toString());
    assert.ok(decoded.stdout.equals(pixels), 'the decoded pixels differ from the ones sent');

    const bad = `${data.slice(0, 5_000_000)}*${data.slice(5_000_001)}`;
    assert.deepEqual((await shot(2, { data: bad })).error, { code: -32000, message: 'invalid screenshot data: illegal base64 data at input byte 5000000' });
    const rowShort = pixels.subarray(0, (height - 1) * width * 4).toString('base64');
    assert.deepEqual((await shot(3, { data: rowShort })).error, { code: -32000, message: `invalid screenshot buffer size: got ${(height - 1) * width * 4} bytes, expected ${height * width * 4}` });
    // A message cut short gets no answer; the next one on the same connection does.
    const whole = JSON.stringify({ jsonrpc: '2.0', id: 4, method: 'tools/call', params: { name: 'kavrino_screenshot', arguments: { filename: 'cut', width, height, data } } });
    client.ws.send(whole.slice(0, whole.length - 1000));
    assert.deepEqual(await client.call({ jsonrpc: '2.0', id: 5, method: 'ping' }), { jsonrpc: '2.0', id: 5, result: {} });
    const files = await fs.readdir(path.dirname(saved));
    assert.deepEqual(files, ['full1.png']);
    await client.close();
  });

  test('screenshots in a shared temporary folder: never into folders another account made first', { skip: otherUserSkip ?? false }, async () => {
    // A temporary folder every account may write to, as /tmp is.
    const shared = await fs.mkdtemp(path.join(os.tmpdir(), 'kavrino-shared-'));
    cleanups.push(() => fs.rm(shared, { recursive: true, force: true }));
    await fs.chmod(shared, 0o1777);
    const { server, hubAddr } = await hubServer({ TMPDIR: shared });
    const client = await connectProxy(hubAddr, { token: server.token() });
    const squatter = spawnNodeAsOtherUser(SQUATTER, [shared, String(Date.now()), '120']);
    let out = '';
    squatter.stdout.on('data', (d) => { out += d; });
    squatter.stderr.on('data', (d) => { out += d; });
    const squatterDone = new Promise((resolve) => squatter.once('close', resolve));
    await until(async () => out.includes('ready') || squatter.exitCode !== null, 'the other account to make its folders', 60000);
    assert.match(out, /ready/);

    const pixels = Buffer.from(Array.from({ length: 24 }, (_, i) => (i * 53) % 256));
    const saved = [];
    for (const [id, filename] of [[1, 'shot'], [2, 'planted']]) {
      const answer = await within(client.call({ jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'kavrino_screenshot', arguments: { filename, width: 3, height: 2, data: pixels.toString('base64') } } }), 60000, `screenshot ${filename}`);
      const file = answer.result.content[0].text.replace('Screenshot captured, saved at ', '');
      assert.ok(file.startsWith(`${shared}/kavrino-${process.getuid()}/kavrino-run-`) && file.endsWith(`/${filename}.png`), file);
      assert.doesNotMatch(file, /kavrino-run-\d{8}-\d{6}-000\//);
      const folder = await fs.lstat(path.dirname(file));
      const stat = await fs.lstat(file);
      assert.deepEqual([folder.isDirectory(), folder.mode & 0o7777, folder.uid], [true, 0o700, process.getuid()]);
      assert.deepEqual([stat.isFile(), stat.mode & 0o7777, stat.uid], [true, 0o600, process.getuid()]);
      const decoded = spawnSync('ffmpeg', ['-v', 'error', '-i', file, '-f', 'rawvideo', '-pix_fmt', 'rgba', '-'], { encoding: 'buffer' });
      assert.deepEqual(decoded.stdout, pixels, decoded.stderr?.toString());
      saved.push(file);
    }
    squatter.kill('SIGTERM');
    await squatterDone;
    assert.match(out, /leaked 0\b/, 'the picture went through the other account\'s fifo');

    // The desktop is shown the saved pictures, and none of the other account's.
    const image = (file) => server.request({ path: `/playtest-image?path=${encodeURIComponent(file)}`, headers: ['X-Kavrino-Local-Token', server.token()] });
    for (const file of saved) {
      const res = await image(file);
      assert.equal(res.status, 200, res.body);
      assert.equal(res.body.slice(1, 4), 'PNG');
    }
    const planted = (await fs.readdir(shared)).filter((n) => /^kavrino-run-\d{8}-\d{6}-000$/.test(n)).map((n) => path.join(shared, n, 'planted.png'));
    assert.ok(planted.length > 100);
    for (const file of planted) assert.equal(await fs.readFile(file, 'utf8'), 'FOREIGN BYTES');
    for (const file of planted.slice(0, 5)) {
      const res = await image(file);
      assert.notEqual(res.status, 200);
      assert.ok(!res.body.includes('FOREIGN'), res.body);
    }
    await client.close();
  });

  test('the agents\' mcp subcommand imports Studio\'s asset tools', async () => {
    const { server, hubAddr } = await hubServer();
    const studio = await connectStudio(hubAddr);
    await until(async () => (await mainStudio(server)).ready_count === 1, 'the Studio to be ready');
    const svc = await fakeService((rpc) => {
      if (rpc.method === 'initialize') return initializeAnswer(rpc);
      if (rpc.method === 'tools/list') return { result: { tools: [{ name: 'kavrino_search', inputSchema: { type: 'object' } }] } };
      return { error: { code: -32601, message: 'no' } };
    });
    const dirs = await folders();
    const client = await connect(dirs, svc.url, { env: { KAVRINO_USERDATA: server.userData, KAVRINO_STUDIO_MCP_ADDR: hubAddr } });
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), ['kavrino_search', 'search_asset', 'insert_asset']);
    const search = tools.find((t) => t.name === 'search_asset');
    assert.deepEqual(search.inputSchema, {
      properties: { query: { type: 'string' }, studio_id: { description: 'Optional. Omit to use the currently connected Roblox Studio.', type: 'string' } },
      required: ['query'], type: 'object',
    });
    assert.deepEqual(tools.find((t) => t.name === 'insert_asset').inputSchema, DEFAULT_TOOLS[3].inputSchema);
    assert.equal(search.icons[0].mimeType, 'image/png');

    studio.onCall = (params) => ({ result: { content: [{ type: 'text', text: `found ${params.arguments.query}` }] } });
    const found = await client.callTool({ name: 'mcp__kavrino__search_asset', arguments: { query: 'tree' } });
    assert.equal(found.content[0].text, 'found tree');
    assert.equal(JSON.parse(studio.calls.at(-1).raw).params.name, 'search_asset');
    studio.onCall = () => ({ result: { isError: true, content: [{ type: 'text', text: 'Plugin is OUT OF DATE' }] } });
    const stale = await client.callTool({ name: 'search_asset', arguments: { query: 'x' } });
    assert.equal(stale.isError, true);
    assert.match(stale.content[0].text, /^Plugin is OUT OF DATE Roblox rejected this tool call as incompatible\./);
    assert.equal(stale.content[0].text.match(/Roblox rejected/g).length, 1);
    studio.onCall = () => ({ silence: true });
    const inserted = await client.callTool({ name: 'insert_asset', arguments: { asset_id: 3 } });
    assert.match(inserted.content[0].text, /^Insert asset was sent to Roblox Studio/);
    assert.ok(!inserted.isError);
    assert.equal(svc.seen.filter((s) => s.rpc.method === 'tools/call').length, 0);

    // Without a hub the list is the service's and nothing fails.
    const lonely = await connect(await folders(), svc.url, { env: { KAVRINO_STUDIO_MCP_ADDR: `127.0.0.1:${CLOSED_PORT}` } });
    assert.deepEqual((await lonely.listTools()).tools.map((t) => t.name), ['kavrino_search']);
  });

  test('a held port: recorded, retried, taken once free', async () => {
    // The holder listens below the range the kernel hands out as source ports: a port from
    // that range, once freed, can become the source port of another program's connection
    // on a busy machine, whose TIME_WAIT then blocks the bind for a minute.
    const [low] = (await fs.readFile('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').catch(() => '32768')).trim().split(/\s+/).map(Number);
    const pick = `const net = require('net'); const low = ${low};
      (function tryPort() {
        const port = Math.max(1024, low - 12000) + Math.floor(Math.random() * Math.min(12000, low - 1024));
        const s = net.createServer();
        s.once('error', tryPort);
        s.listen(port, '127.0.0.1', () => console.log(port));
      })();`;
    const holder = spawn(process.execPath, ['-e', pick], { stdio: ['ignore', 'pipe', 'inherit'] });
    cleanups.push(() => { holder.kill('SIGKILL'); });
    const heldPort = Number((await new Promise((r) => holder.stdout.once('data', r))).toString().trim());
    const server = await startServer({ env: { KAVRINO_STUDIO_MCP_ADDR: `127.0.0.1:${heldPort}` } });
    cleanups.push(() => server.close());
    const record = await until(async () => (await mainStudio(server)).proxy_unavailable, 'the unavailable record');
    assert.equal(record.port, String(heldPort));
    assert.equal(record.owner, 'node');
    assert.equal(record.owner_pid, holder.pid);
    assert.equal(record.retrying, true);
    assert.match(record.since, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    holder.kill('SIGTERM');
    await server.waitForLog(`[STUDIO MCP] acquired proxy port ${heldPort} after `);
    assert.equal((await mainStudio(server)).proxy_unavailable, undefined);
    assert.equal((await request(heldPort, { path: '/health' })).status, 200);
  });

  test('a helper background server without the port exits for retry; SIGTERM with the holder alive exits 0', async () => {
    const holder = net.createServer().listen(0, '127.0.0.1');
    await new Promise((r) => holder.once('listening', r));
    cleanups.push(() => new Promise((r) => holder.close(r)));
    const addr = `127.0.0.1:${holder.address().port}`;
    const helper = await runToExit({ env: { KAVRINO_HELPER_BACKGROUND_SERVER: '1', KAVRINO_STUDIO_MCP_ADDR: addr } });
    assert.equal(helper.code, 0, helper.stderr);
    assert.match(helper.stderr, /\[helper\] background server did not acquire the Studio MCP proxy; exiting for retry/);

    const server = await startServer({ env: { KAVRINO_STUDIO_MCP_ADDR: addr } });
    await server.waitForLog('retrying the bind every 1s');
    const { code } = await server.stop();
    await server.close();
    assert.equal(code, 0);
  });

  test('SIGTERM with a call pending exits 0', async () => {
    const { server, hubAddr } = await hubServer();
    const studio = await connectStudio(hubAddr, { onCall: () => ({ silence: true }) });
    await until(async () => (await mainStudio(server)).ready_count === 1, 'the Studio to be ready');
    const client = await connectProxy(hubAddr, { token: server.token() });
    client.ws.send(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'echo' } }));
    await until(() => studio.calls.length === 1, 'the call to reach Studio');
    const { code } = await server.stop();
    assert.equal(code, 0);
    await client.close();
    await studio.close();
  });
});
