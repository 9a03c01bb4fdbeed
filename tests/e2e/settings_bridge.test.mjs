// The settings requests against the built binary, with the `ws` package as the desktop
// application, a fake of the service's edge (a `ws` server on loopback) and a fake
// Discord client on an IPC socket in a private folder.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import WebSocket, { WebSocketServer } from 'ws';
import { startServer, makeTempDir, DEBUG_LOG } from './lib/server.mjs';

const ORIGIN = 'https://app.kavrino.com';
const KEY = 'kavrino_e2eSecretKey0123456789';

// A queue of items with a predicate wait.
function inbox() {
  const items = [];
  const waiters = [];
  return {
    items,
    push(v) { items.push(v); for (const w of waiters.splice(0)) w(); },
    next(pred = () => true, timeoutMs = 10000) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`nothing matching; have ${JSON.stringify(items)}`)), timeoutMs);
        const check = () => {
          const i = items.findIndex(pred);
          if (i >= 0) { clearTimeout(timer); resolve(items.splice(i, 1)[0]); } else waiters.push(check);
        };
        check();
      });
    },
  };
}

function connectDesktop(server) {
  const ws = new WebSocket(`ws://127.0.0.1:${server.port}/ws`, ['kavrino.v1', `kavrino.auth.${server.token()}`], { origin: ORIGIN });
  ws.box = inbox();
  ws.on('message', (d) => ws.box.push(JSON.parse(d.toString())));
  ws.opened = new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  return ws;
}

// The Discord client's side of the IPC framing: little-endian op and length, JSON body.
function fakeDiscord(socketPath) {
  const frames = inbox();
  const server = net.createServer((sock) => {
    let buf = Buffer.alloc(0);
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      while (buf.length >= 8 && buf.length >= 8 + buf.readUInt32LE(4)) {
        const op = buf.readUInt32LE(0);
        const len = buf.readUInt32LE(4);
        const body = JSON.parse(buf.subarray(8, 8 + len).toString());
        buf = buf.subarray(8 + len);
        frames.push({ op, body });
        const reply = Buffer.from(JSON.stringify(op === 0 ? { cmd: 'DISPATCH', evt: 'READY' } : { cmd: 'SET_ACTIVITY', evt: null }));
        const head = Buffer.alloc(8);
        head.writeUInt32LE(1, 0);
        head.writeUInt32LE(reply.length, 4);
        sock.write(Buffer.concat([head, reply]));
      }
    });
    sock.on('close', () => frames.push({ op: 'closed' }));
    sock.on('error', () => {});
  });
  return new Promise((resolve) => server.listen(socketPath, () => resolve({ server, frames })));
}

describe('settings requests', () => {
  let server, edge, edgeConns, discord, dirs;

  before(async () => {
    dirs = { ipc: await makeTempDir(), config: await makeTempDir() };
    edgeConns = inbox();
    edge = new WebSocketServer({ host: '127.0.0.1', port: 0 });
    edge.on('connection', (sock, req) => {
      const entry = { sock, url: req.url, closed: false };
      sock.on('close', () => { entry.closed = true; });
      edgeConns.push(entry);
    });
    await new Promise((r) => edge.once('listening', r));
    discord = await fakeDiscord(path.join(dirs.ipc, 'discord-ipc-0'));
    server = await startServer({
      mode: 'required',
      env: {
        KAVRINO_SERVICE_URL: `http://127.0.0.1:${edge.address().port}`,
        KAVRINO_DISCORD_CLIENT_ID: 'e2e-client',
        XDG_RUNTIME_DIR: dirs.ipc,
        XDG_CONFIG_HOME: dirs.config,
      },
    });
  });

  after(async () => {
    await server?.close();
    edge?.close();
    discord?.server.close();
    for (const d of Object.values(dirs ?? {})) await fs.rm(d, { recursive: true, force: true });
  });

  // First: the presence connects when the first desktop connection attaches.
  test('Discord presence follows the desktop, its switch and its model label', async () => {
    const ws = connectDesktop(server);
    await ws.opened;
    const hello = await discord.frames.next((f) => f.op === 0);
    assert.deepEqual(hello.body, { v: 1, client_id: 'e2e-client' });
    const first = await discord.frames.next((f) => f.op === 1);
    assert.equal(first.body.cmd, 'SET_ACTIVITY');
    assert.equal(first.body.args.pid, server.pid);
    assert.equal(first.body.args.activity.details, 'Building in Roblox Studio');

    ws.send(JSON.stringify({ type: 'discord_presence', provider: 'claude', model: 'claude-opus-4-7' }));
    const labelled = await discord.frames.next((f) => f.op === 1);
    assert.equal(labelled.body.args.activity.state, 'with Claude Opus 4.7');

    ws.send(JSON.stringify({ type: 'discord_presence', discord_rpc_enabled: false, model_label: ' My Model ' }));
    await discord.frames.next((f) => f.op === 'closed');
    ws.send(JSON.stringify({ type: 'discord_presence', discord_rpc_enabled: true }));
    await discord.frames.next((f) => f.op === 0);
    // The label sent with the switch is the one shown (no label now: the default for claude).
    await discord.frames.next((f) => f.op === 1 && f.body.args.activity.state === 'with Claude');

    // The desktop leaving stops the presence.
    ws.close();
    await discord.frames.next((f) => f.op === 'closed');
    await server.waitForLog('[DISCORD] Rich Presence disconnected');
  });

  test('set_api_key opens the event bridge, which forwards service events to the desktop', async () => {
    const ws = connectDesktop(server);
    await ws.opened;
    ws.send(JSON.stringify({ type: 'set_api_key', api_key: `  ${KEY} ` }));
    const conn = await edgeConns.next();
    assert.equal(conn.url, `/edge/ws/${KEY}?context=kavrino-studio&source=go-server`);

    conn.sock.send(JSON.stringify({ msgType: 'settings_update', settings: { theme: 'dark' } }));
    conn.sock.send(JSON.stringify({ msgType: 'pong' }));
    conn.sock.send('not json');
    conn.sock.send(JSON.stringify({ hello: 1, timestamp: 7 }));
    const update = await ws.box.next();
    assert.equal(update.type, 'settings_update');
    assert.deepEqual(update.settings, { theme: 'dark' });
    assert.equal(typeof update.timestamp, 'number');
    assert.ok(!('msgType' in update));
    assert.deepEqual(await ws.box.next(), { hello: 1, timestamp: 7, type: 'edge_event' });
    assert.equal(ws.box.items.length, 0);  // the control message and the non-object were dropped

    // The same key again keeps the connection; the service dropping it brings a new one.
    ws.send(JSON.stringify({ type: 'set_api_key', api_key: KEY }));
    conn.sock.terminate();
    const again = await edgeConns.next();
    assert.equal(again.url, conn.url);
    assert.equal(edgeConns.items.length, 0);

    // A blank key shuts the bridge down.
    ws.send(JSON.stringify({ type: 'set_api_key', api_key: '   ' }));
    const deadline = Date.now() + 10000;
    while (!again.closed && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
    assert.ok(again.closed);

    // None of this answered the desktop.
    ws.send('not json');
    assert.deepEqual(await ws.box.next(), { type: 'error', error: 'Invalid request format' });
    assert.equal(ws.box.items.length, 0);
    await server.waitForLog('[EDGE EVENTS] Received settings_update from edge:');
    const debugLog = await fs.readFile(path.join(server.userData, DEBUG_LOG), 'utf8');
    assert.ok(debugLog.includes('[EDGE EVENTS] Connected: host='));
    assert.ok(!debugLog.includes(KEY), 'the key reached the debug log');
    assert.ok(!server.stderr.includes(KEY));
    ws.close();
  });

  test('set_add_kavrino_mcp_server stores the switch; a malformed file is kept aside first', async () => {
    const ws = connectDesktop(server);
    await ws.opened;
    const folder = path.join(dirs.config, 'kavrino');
    const file = path.join(folder, 'desktop-settings.json');
    await fs.mkdir(folder, { recursive: true });
    await fs.writeFile(file, JSON.stringify({ render_style: { style: 'toon' } }));
    ws.send(JSON.stringify({ type: 'set_add_kavrino_mcp_server' }));  // no switch: nothing stored
    ws.send(JSON.stringify({ type: 'set_add_kavrino_mcp_server', add_kavrino_mcp_server: false }));
    ws.send('not json');
    assert.deepEqual(await ws.box.next(), { type: 'error', error: 'Invalid request format' });
    assert.equal(await fs.readFile(file, 'utf8'), '{\n  "add_kavrino_mcp_server": false,\n  "render_style": {\n    "style": "toon"\n  }\n}');
    assert.equal((await fs.stat(file)).mode & 0o777, 0o600);

    await fs.writeFile(file, 'not json');
    ws.send(JSON.stringify({ type: 'set_add_kavrino_mcp_server', add_kavrino_mcp_server: true }));
    ws.send('not json');
    assert.deepEqual(await ws.box.next(), { type: 'error', error: 'Invalid request format' });  // no error before it
    assert.deepEqual(JSON.parse(await fs.readFile(file, 'utf8')), { add_kavrino_mcp_server: true });
    const copies = (await fs.readdir(folder)).filter((n) => n.startsWith('desktop-settings.json.corrupt-'));
    assert.equal(copies.length, 1);
    assert.equal(await fs.readFile(path.join(folder, copies[0]), 'utf8'), 'not json');
    assert.equal((await fs.stat(path.join(folder, copies[0]))).mode & 0o777, 0o600);
    await server.waitForLog(`[MCP AUTO] Kept the unreadable settings file as ${path.join(folder, copies[0])}`);
    ws.close();
  });

});
