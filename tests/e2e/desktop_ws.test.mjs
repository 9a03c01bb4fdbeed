// The desktop WebSocket at /ws against the built binary, with the `ws` package as the
// desktop application.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import crypto from 'node:crypto';
import WebSocket from 'ws';
import { startServer } from './lib/server.mjs';
import { ORIGIN, connect, attached, closed } from './lib/desktop.mjs';

function postEvent(server, path, body, token = server.token()) {
  return server.request({ method: 'POST', path, headers: ['X-Kavrino-Local-Token', token, 'Content-Type', 'application/json'], body });
}

describe('desktop WebSocket', () => {
  let server;
  // The product key below points the event bridge at the service: keep it on loopback.
  before(async () => { server = await startServer({ mode: 'required', env: { KAVRINO_SERVICE_URL: 'http://127.0.0.1:9' } }); });
  after(async () => { await server.close(); });

  test('selects kavrino.v1, never echoes the token, and answers requests', async () => {
    const ws = connect(server);
    await ws.opened;
    assert.equal(ws.protocol, 'kavrino.v1');
    await server.waitForLog('>>> WebSocket upgraded, desktop app connected (local_auth=true mode=required)');

    ws.send('not json');
    assert.deepEqual(await ws.next(), { type: 'error', error: 'Invalid request format' });
    // The connection lives on after a bad frame; a request of a type nobody handles runs as a
    // prompt, which ends in one terminal message for its chat.
    ws.send(JSON.stringify({ type: 'some_future_type', session_id: 'chat-1' }));
    const reply = await ws.next((m) => ['done', 'error', 'stopped'].includes(m.type));
    assert.equal(reply.session_id, 'chat-1');
    await server.waitForLog('Done processing prompt for session: chat-1');
    ws.send(JSON.stringify({ type: 'delete_session', session_id: 'chat-1' }));
    await server.waitForLog('[SESSION] Delete session requested for chat-1');

    // Keys never reach the log in the clear.
    const key = 'kavrino_' + 'k'.repeat(24);
    ws.send(JSON.stringify({ type: 'set_api_key', api_key: key }));
    await server.waitForLog('[WS] Received message: {"api_key":"kavrino_kkkk...kkkk","type":"set_api_key"}');
    assert.ok(!server.stderr.includes(key));
    ws.close();
    await closed(ws);
  });

  test('refusals: foreign origin, missing token, missing origin', async () => {
    await assert.rejects(connect(server, { origin: 'https://evil.example' }).opened, { status: 403 });
    await assert.rejects(connect(server, { protocols: ['kavrino.v1'] }).opened, { status: 401 });
    // A correct header token does not count for /ws; only the subprotocol entry does.
    const ws = new WebSocket(`ws://127.0.0.1:${server.port}/ws`, ['kavrino.v1'], {
      origin: ORIGIN, headers: { 'X-Kavrino-Local-Token': server.token() },
    });
    await assert.rejects(new Promise((res, rej) => {
      ws.once('open', res);
      ws.once('unexpected-response', (_q, r) => rej(Object.assign(new Error('refused'), { status: r.statusCode })));
    }), { status: 401 });
  });

  test('forwarded events reach the active connection; without one they answer 503', async () => {
    const ws = await attached(server, connect(server));
    const res = await postEvent(server, '/chat-image', JSON.stringify({ type: 'other', session_id: 'c', path: '/tmp/x.png' }));
    assert.equal(res.status, 200);
    assert.deepEqual(await ws.next(), { path: '/tmp/x.png', session_id: 'c', type: 'chat_image' });

    // A newer connection takes the pushes; the older one ending kills nothing.
    const newer = await attached(server, connect(server));
    await postEvent(server, '/command-output', '{"output":"o"}');
    assert.deepEqual(await newer.next(), { output: 'o', type: 'command_output' });
    const disconnectsBefore = server.countLines('[DISCONNECT]');
    ws.close();
    await closed(ws);
    await server.sync();
    assert.equal(server.countLines('[DISCONNECT]'), disconnectsBefore);
    // The first test's connection already logged this line once: wait for this one's.
    const lastGone = '[DISCONNECT] Active desktop WebSocket disconnected - cleaning up sessions';
    const lastGoneBefore = server.countLines(lastGone);
    newer.close();
    await closed(newer);
    await server.waitForLines(lastGone, lastGoneBefore + 1);

    const none = await postEvent(server, '/path-mapping', '{}');
    assert.equal(none.status, 503);
    assert.deepEqual(JSON.parse(none.body), { success: false, error: 'no active WebSocket connection' });
  });
});

describe('a desktop connection that stops reading', () => {
  test('is given up after the write deadline and its sessions are killed', async () => {
    const server = await startServer({ mode: 'observe' });
    const sock = net.connect(server.port, '127.0.0.1');
    try {
      await new Promise((resolve) => sock.once('connect', resolve));
      const key = crypto.randomBytes(16).toString('base64');
      sock.write(`GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n`
        + `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\nOrigin: ${ORIGIN}\r\n\r\n`);
      await server.waitForLog('>>> WebSocket upgraded');
      sock.pause();  // never read again: the kernel buffers fill and the server's write stalls
      const big = JSON.stringify({ blob: 'x'.repeat(32 << 20) });
      const res = await postEvent(server, '/render-gallery', big);
      assert.equal(res.status, 503);
      await server.waitForLog('[WS] Write to desktop app failed, closing the connection so the app reconnects:');
      await server.waitForLog('[DISCONNECT] Active desktop WebSocket disconnected - cleaning up sessions');
      await server.waitForLog('Desktop app disconnected');
      // The server is still serving.
      assert.equal((await server.request({ path: '/health' })).status, 200);
    } finally {
      sock.destroy();
      await server.close();
    }
  });
});
