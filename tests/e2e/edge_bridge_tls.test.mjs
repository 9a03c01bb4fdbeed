// The event bridge over wss through an HTTP proxy named by the environment: a fake edge
// with a certificate of its own (trusted through SSL_CERT_FILE) under a made-up host name
// that only the test's CONNECT proxy knows how to reach.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs/promises';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import WebSocket, { WebSocketServer } from 'ws';
import { startServer, makeTempDir } from './lib/server.mjs';

const HOST = 'edge.kavrino-e2e.test';
const KEY = 'kavrino_tlsSecretKey9876543210';

test('wss through a CONNECT proxy with the certificate checked', async () => {
  const dir = await makeTempDir();
  const keyFile = path.join(dir, 'key.pem');
  const certFile = path.join(dir, 'cert.pem');
  const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', keyFile, '-out', certFile,
    '-days', '1', '-subj', `/CN=${HOST}`, '-addext', `subjectAltName=DNS:${HOST}`], { stdio: 'ignore' });
  assert.equal(made.status, 0, 'openssl could not make a certificate');

  const tls = https.createServer({ key: await fs.readFile(keyFile), cert: await fs.readFile(certFile) });
  const edge = new WebSocketServer({ server: tls });
  const conns = [];
  edge.on('connection', (sock, req) => conns.push({ sock, url: req.url, host: req.headers.host }));
  await new Promise((r) => tls.listen(0, '127.0.0.1', r));
  const edgePort = tls.address().port;

  const connects = [];
  const proxy = net.createServer((client) => {
    client.once('data', (head) => {
      connects.push(head.toString().split('\r\n')[0]);
      const up = net.connect(edgePort, '127.0.0.1', () => {
        client.write('HTTP/1.1 200 Connection established\r\n\r\n');
        client.pipe(up);
        up.pipe(client);
      });
      up.on('error', () => client.destroy());
      client.on('error', () => up.destroy());
    });
  });
  await new Promise((r) => proxy.listen(0, '127.0.0.1', r));

  const server = await startServer({
    env: {
      KAVRINO_SERVICE_URL: `https://${HOST}:8443`,
      HTTPS_PROXY: `http://127.0.0.1:${proxy.address().port}`,
      NO_PROXY: '',
      SSL_CERT_FILE: certFile,
    },
  });
  try {
    const ws = new WebSocket(`ws://127.0.0.1:${server.port}/ws`, ['kavrino.v1', `kavrino.auth.${server.token()}`], { origin: 'https://app.kavrino.com' });
    const got = [];
    ws.on('message', (d) => got.push(JSON.parse(d.toString())));
    await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
    ws.send(JSON.stringify({ type: 'set_api_key', api_key: KEY }));
    const deadline = Date.now() + 15000;
    while (conns.length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
    assert.equal(conns.length, 1, server.stderr);
    assert.equal(conns[0].url, `/edge/ws/${KEY}?context=kavrino-studio&source=go-server`);
    assert.equal(conns[0].host, `${HOST}:8443`);
    // The key also warms the prompt caches, whose service requests take the same tunnel.
    assert.ok(connects.length >= 1, 'the bridge did not use the proxy');
    for (const c of connects) assert.equal(c, `CONNECT ${HOST}:8443 HTTP/1.1`);

    conns[0].sock.send(JSON.stringify({ msgType: 'settings_update', plan: 'pro', timestamp: 1 }));
    while (got.length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(got, [{ plan: 'pro', timestamp: 1, type: 'settings_update' }]);
    ws.close();
  } finally {
    await server.close();
    edge.close();
    tls.close();
    proxy.close();
    await fs.rm(dir, { recursive: true, force: true });
  }
});

test('a certificate the system does not trust is refused and retried without the key in the log', async () => {
  const dir = await makeTempDir();
  const keyFile = path.join(dir, 'key.pem');
  const certFile = path.join(dir, 'cert.pem');
  spawnSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', keyFile, '-out', certFile,
    '-days', '1', '-subj', '/CN=localhost', '-addext', 'subjectAltName=DNS:localhost'], { stdio: 'ignore' });
  const tls = https.createServer({ key: await fs.readFile(keyFile), cert: await fs.readFile(certFile) });
  const edge = new WebSocketServer({ server: tls });
  let opened = 0;
  edge.on('connection', () => { opened++; });
  await new Promise((r) => tls.listen(0, '127.0.0.1', r));
  const server = await startServer({ env: { KAVRINO_SERVICE_URL: `https://localhost:${tls.address().port}` } });
  try {
    const res = await server.request({
      method: 'POST', path: '/edge-events/subscribe', body: JSON.stringify({ api_key: KEY }),
      headers: ['X-Kavrino-Local-Token', server.token(), 'Content-Type', 'application/json'],
    });
    assert.equal(res.status, 200);
    await server.waitForLog('[EDGE EVENTS] Connect failed: tls handshake with localhost: certificate verify failed');
    assert.equal(opened, 0);
    assert.ok(!server.stderr.includes(KEY));
  } finally {
    await server.close();
    edge.close();
    tls.close();
    await fs.rm(dir, { recursive: true, force: true });
  }
});
