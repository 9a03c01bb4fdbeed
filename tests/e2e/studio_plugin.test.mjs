// The Studio plugin auto-update and Studio's MCP switch against a fake product site, the
// asset-upload feature report, and the two Studio restart routes.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs/promises';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import { makeTempDir, startServer } from './lib/server.mjs';
import { attached, connect } from './lib/desktop.mjs';
import { comparableHash, keyStatement, startFakeSite } from './lib/fake_site.mjs';

const PLUGIN = '--[[\n  Kavrino Studio plugin\n]]\r\n\nlocal Http = game:GetService("HttpService")\nprint("<&>")\n';
const KEY = 'kavrino_abcdefghijklmnop';

async function siteServer(site, top, env = {}) {
  return startServer({
    env: {
      KAVRINO_EDGE_URL: `${site.url}/edge`,
      KAVRINO_CODEX_AI_API_BASE_URL: `${site.url}/api/ai`,
      KAVRINO_PLUGINS_DIR: path.join(top, 'Plugins'),
      XDG_CONFIG_HOME: path.join(top, 'config'),
      ...env,
    },
  });
}

describe('Studio plugin auto-update', () => {
  let site;
  let top;
  before(async () => {
    site = await startFakeSite({ plugin: PLUGIN, version: '2.4.0' });
  });
  after(() => site?.close());

  test('set_api_key installs the plugin with the key, owner-only; the next handshake finds it up to date', async () => {
    top = await makeTempDir();
    const server = await siteServer(site, top);
    try {
      const ws = connect(server);
      await attached(server, ws);
      ws.send(JSON.stringify({ type: 'set_api_key', api_key: KEY }));
      await server.waitForLog('[PLUGIN-AUTO] Installed plugin 2.4.0');
      const file = path.join(top, 'Plugins', 'KavrinoPlugin.lua');
      const text = await fs.readFile(file, 'utf8');
      assert.equal(text, `--[[\n  Kavrino Studio plugin\n]]\r\n\n${keyStatement(KEY)}local Http = game:GetService("HttpService")\nprint("<&>")\n`);
      assert.equal(comparableHash(text), comparableHash(PLUGIN));
      assert.equal((await fs.stat(file)).mode & 0o777, 0o600);
      assert.deepEqual(await fs.readdir(path.join(top, 'Plugins')), ['KavrinoPlugin.lua']);

      const downloads = site.count('/plugin/StudioPlugin.lua');
      ws.send(JSON.stringify({ type: 'set_api_key', api_key: KEY }));
      await server.waitForLog(`[PLUGIN-AUTO] Plugin already up to date (${comparableHash(PLUGIN)})`);
      assert.equal(site.count('/plugin/StudioPlugin.lua'), downloads);
      ws.close();
    } finally {
      await server.close();
      await fs.rm(top, { recursive: true, force: true });
    }
  });

  test('start-up without a key updates an outdated plugin and enables Studio MCP in the settings files', async () => {
    top = await makeTempDir();
    const plugins = path.join(top, 'Plugins');
    const settings = path.join(top, 'config', 'Roblox', 'AssistantSettings');
    await fs.mkdir(plugins, { recursive: true });
    await fs.mkdir(path.join(settings, 'nested.json'), { recursive: true });
    await fs.writeFile(path.join(plugins, 'KavrinoPlugin.lua'), 'old plugin\n', { mode: 0o640 });
    await fs.writeFile(path.join(settings, 'a.JSON'), '{"z":1.10,"mcp-server":{"port":8}, "t":"<b>"}', { mode: 0o640 });
    await fs.writeFile(path.join(settings, 'b.json'), '{"mcp-server": {"enabled": true}}');
    await fs.writeFile(path.join(settings, 'c.json.bak'), '{}');
    await fs.writeFile(path.join(settings, 'd.json'), '[1]');
    const server = await siteServer(site, top);
    try {
      await server.waitForLog('[PLUGIN-AUTO] Updated plugin to 2.4.0');
      const file = path.join(plugins, 'KavrinoPlugin.lua');
      assert.equal(await fs.readFile(file, 'utf8'), PLUGIN);
      assert.equal((await fs.stat(file)).mode & 0o777, 0o640);
      assert.match(server.stderr, /\[PLUGIN-AUTO\] Roblox Studio MCP server setup status=partial updated=1 unchanged=1 failed=1 dir="[^"]*AssistantSettings"/);
      assert.equal(await fs.readFile(path.join(settings, 'a.JSON'), 'utf8'),
        '{\n  "mcp-server": {\n    "enabled": true,\n    "port": 8\n  },\n  "t": "\\u003cb\\u003e",\n  "z": 1.10\n}\n');
      assert.equal((await fs.stat(path.join(settings, 'a.JSON'))).mode & 0o777, 0o640);
      assert.equal(await fs.readFile(path.join(settings, 'b.json'), 'utf8'), '{"mcp-server": {"enabled": true}}');
      assert.equal(await fs.readFile(path.join(settings, 'd.json'), 'utf8'), '[1]');
    } finally {
      await server.close();
      await fs.rm(top, { recursive: true, force: true });
    }
  });

  test('start-up skips a missing plugin without asking the site, and refuses a plain-HTTP remote site', async () => {
    top = await makeTempDir();
    const before = site.requests.length;
    const server = await siteServer(site, top);
    try {
      await server.waitForLog(`[PLUGIN-AUTO] Skipping (plugin not installed at ${path.join(top, 'Plugins', 'KavrinoPlugin.lua')} and no bootstrap key is available)`);
      assert.equal(site.requests.length, before);
    } finally {
      await server.close();
    }
    await fs.mkdir(path.join(top, 'Plugins'), { recursive: true });
    await fs.writeFile(path.join(top, 'Plugins', 'KavrinoPlugin.lua'), 'old\n');
    const remote = await siteServer(site, top, { KAVRINO_EDGE_URL: 'http://plugins.invalid/edge' });
    try {
      await remote.waitForLog('[PLUGIN-AUTO] Plugin install failed status=version_fetch_failed');
      assert.match(remote.stderr, /only HTTPS origins are allowed/);
      assert.equal(await fs.readFile(path.join(top, 'Plugins', 'KavrinoPlugin.lua'), 'utf8'), 'old\n');
    } finally {
      await remote.close();
      await fs.rm(top, { recursive: true, force: true });
    }
  });

  test('a plugin body cut short fails the download and leaves the file as it was', async () => {
    top = await makeTempDir();
    await fs.mkdir(path.join(top, 'Plugins'), { recursive: true });
    await fs.writeFile(path.join(top, 'Plugins', 'KavrinoPlugin.lua'), 'old\n');
    site.truncatePlugin = true;
    const server = await siteServer(site, top);
    try {
      await server.waitForLog('[PLUGIN-AUTO] Plugin install failed status=download_failed');
      assert.equal(await fs.readFile(path.join(top, 'Plugins', 'KavrinoPlugin.lua'), 'utf8'), 'old\n');
      assert.deepEqual(await fs.readdir(path.join(top, 'Plugins')), ['KavrinoPlugin.lua']);
    } finally {
      site.truncatePlugin = false;
      await server.close();
      await fs.rm(top, { recursive: true, force: true });
    }
  });

  test('triggers against a stalled site never run at once', async () => {
    top = await makeTempDir();
    await fs.mkdir(path.join(top, 'Plugins'), { recursive: true });
    await fs.writeFile(path.join(top, 'Plugins', 'KavrinoPlugin.lua'), 'old\n');
    const release = site.stall();
    const before = site.count('/plugin/version');
    const server = await siteServer(site, top);
    try {
      await site.until(() => site.count('/plugin/version') === before + 1);
      const ws = connect(server);
      await attached(server, ws);
      for (let i = 0; i < 3; i++) ws.send(JSON.stringify({ type: 'set_api_key', api_key: KEY }));
      await server.waitForLog('[PLUGIN-AUTO] Checking plugin from');
      await server.sync();
      assert.equal(site.count('/plugin/version'), before + 1);
      release();
      await server.waitForLog('[PLUGIN-AUTO] Plugin already up to date; injected bootstrap key');
      // The start-up run and one waiting run; the other triggers joined the waiting one.
      assert.equal(site.count('/plugin/version'), before + 2);
      ws.close();
    } finally {
      release();
      await server.close();
      await fs.rm(top, { recursive: true, force: true });
    }
  });
});

// The product's main site and its secondary origin as two made-up HTTPS hosts (one
// certificate for both, trusted through SSL_CERT_FILE) reached through a CONNECT proxy.
describe('plugin origins over TLS', () => {
  const MAIN = 'main.kavrino-e2e.test';
  const SECONDARY = 'secondary.kavrino-e2e.test';
  let dir;
  let tls;
  let proxy;
  let certFile;
  const seen = [];
  let mainVersionStatus = 503;
  before(async () => {
    dir = await makeTempDir();
    const keyFile = path.join(dir, 'key.pem');
    certFile = path.join(dir, 'cert.pem');
    const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', keyFile, '-out', certFile,
      '-days', '1', '-subj', `/CN=${MAIN}`, '-addext', `subjectAltName=DNS:${MAIN},DNS:${SECONDARY}`], { stdio: 'ignore' });
    assert.equal(made.status, 0, 'openssl could not make a certificate');
    tls = https.createServer({ key: await fs.readFile(keyFile), cert: await fs.readFile(certFile) }, (req, res) => {
      const host = req.headers.host.split(':')[0];
      seen.push(`${host} ${req.url}`);
      if (req.url === '/api/connection-health') {
        res.writeHead(host === MAIN ? 200 : 503).end(JSON.stringify({ service: 'kavrino', environment: 'prod' }));
      } else if (req.url === '/plugin/version') {
        if (host === MAIN) return res.writeHead(mainVersionStatus).end('unavailable');
        res.writeHead(200).end(JSON.stringify({ version: '3.0.0', hash: comparableHash(PLUGIN) }));
      } else if (req.url === '/plugin/StudioPlugin.lua' && host === SECONDARY) {
        res.writeHead(200).end(PLUGIN);
      } else {
        res.writeHead(404).end();
      }
    });
    await new Promise((r) => tls.listen(0, '127.0.0.1', r));
    proxy = net.createServer((client) => {
      client.once('data', () => {
        const up = net.connect(tls.address().port, '127.0.0.1', () => {
          client.write('HTTP/1.1 200 Connection established\r\n\r\n');
          client.pipe(up);
          up.pipe(client);
        });
        up.on('error', () => client.destroy());
        client.on('error', () => up.destroy());
      });
    });
    await new Promise((r) => proxy.listen(0, '127.0.0.1', r));
  });
  after(async () => {
    tls?.closeAllConnections();
    await new Promise((r) => (tls ? tls.close(r) : r()));
    await new Promise((r) => (proxy ? proxy.close(r) : r()));
    await fs.rm(dir, { recursive: true, force: true });
  });

  for (const { status, want } of [{ status: 503, want: 'Updated plugin to 3.0.0' }, { status: 404, want: 'Plugin install failed status=version_fetch_failed' }]) {
    test(`main site answering ${status} ${status === 503 ? 'hands over to' : 'never asks'} the secondary origin`, async () => {
      mainVersionStatus = status;
      seen.length = 0;
      const top = await makeTempDir();
      await fs.mkdir(path.join(top, 'Plugins'));
      await fs.writeFile(path.join(top, 'Plugins', 'KavrinoPlugin.lua'), 'old\n');
      const server = await startServer({
        env: {
          KAVRINO_SERVICE_URL: `https://${MAIN}:${tls.address().port}`,
          KAVRINO_SERVICE_FALLBACK_HOST: SECONDARY,
          HTTPS_PROXY: `http://127.0.0.1:${proxy.address().port}`,
          NO_PROXY: '',
          SSL_CERT_FILE: certFile,
          KAVRINO_PLUGINS_DIR: path.join(top, 'Plugins'),
          XDG_CONFIG_HOME: path.join(top, 'config'),
        },
      });
      try {
        await server.waitForLog(`[PLUGIN-AUTO] ${want}`);
        const plugin = seen.filter((l) => l.includes('/plugin/'));
        if (status === 503) {
          assert.deepEqual(plugin, [`${MAIN} /plugin/version`, `${SECONDARY} /plugin/version`, `${SECONDARY} /plugin/StudioPlugin.lua`]);
          assert.equal(await fs.readFile(path.join(top, 'Plugins', 'KavrinoPlugin.lua'), 'utf8'), PLUGIN);
        } else {
          assert.deepEqual(plugin, [`${MAIN} /plugin/version`]);
          assert.match(server.stderr, /plugin download from https:\/\/main\.kavrino-e2e\.test:\d+: http status Not Found/);
        }
      } finally {
        await server.close();
        await fs.rm(top, { recursive: true, force: true });
      }
    });
  }
});

describe('asset-upload feature report', () => {
  test('posts one analytics event per start with a saved key, its reason following Studio preferences', async () => {
    const site = await startFakeSite();
    const cases = [
      { prefs: { CreateAssetAsync: { enabled: true } }, reason: 'already_on' },
      { prefs: { CreateAssetAsync: { enabled: 'no' } }, reason: 'off_read_only' },
      { prefs: {}, reason: 'off_read_only' },
      { raw: '{broken', reason: 'failed' },
    ];
    try {
      await Promise.all(cases.map(async (c) => {
        const top = await makeTempDir();
        const roblox = path.join(top, 'config', 'Roblox');
        await fs.mkdir(roblox, { recursive: true });
        const prefs = c.raw ?? JSON.stringify({ BetaFeatureInformation: { betaFeaturesMap: { allBetaFeatures: c.prefs } } });
        await fs.writeFile(path.join(roblox, 'com.roblox.RobloxStudio.json'), prefs);
        const userData = path.join(top, 'userdata');
        await fs.mkdir(userData, { mode: 0o700 });
        const key = `kavrino_key_${c.reason}_${Object.keys(c.prefs ?? {}).length}`;
        await fs.writeFile(path.join(userData, 'kavrino-plugin-bootstrap.json'), JSON.stringify({ apiKey: key }));
        const server = await startServer({
          userData,
          env: {
            KAVRINO_EDGE_URL: `${site.url}/edge`,
            KAVRINO_CODEX_AI_API_BASE_URL: `${site.url}/api/ai`,
            XDG_CONFIG_HOME: path.join(top, 'config'),
          },
        });
        try {
          await site.until(() => site.analytics.some((a) => a.headers['x-kavrino-api-key'] === key));
          const events = site.analytics.filter((a) => a.headers['x-kavrino-api-key'] === key);
          assert.equal(events.length, 1);
          const e = events[0].body;
          assert.equal(events[0].headers['content-type'], 'application/json');
          assert.deepEqual(Object.keys(e), ['event_type', 'source', 'reason', 'provider', 'model', 'route_priority', 'client']);
          assert.equal(e.event_type, 'studio_beta');
          assert.equal(e.source, 'helper_studio_beta');
          assert.equal(e.reason, c.reason);
          assert.equal(e.provider, 'linux');
          assert.equal(e.model, 'helper_start');
          assert.equal(e.client.arch, process.arch === 'x64' ? 'amd64' : process.arch);
          assert.match(e.client.helper_md5, /^[0-9a-f]{32}$|^$/);
          if (c.reason === 'failed') assert.match(e.route_priority, /^read Studio preferences: /);
          else assert.equal(e.route_priority, '');
          await server.waitForLog(`[STUDIO BETA] CreateAssetAsync trigger=helper_start platform=linux supported=false changed=false studio_running=false`);
        } finally {
          await server.close();
          await fs.rm(top, { recursive: true, force: true });
        }
      }));
    } finally {
      await site.close();
    }
  });
});

describe('Studio restart routes', () => {
  let server;
  let headers;
  before(async () => {
    server = await startServer();
    headers = ['X-Kavrino-Local-Token', server.token(), 'Content-Type', 'application/json'];
  });
  after(() => server?.close());

  const post = (p, body, extra = []) => server.request({ method: 'POST', path: p, headers: [...headers, ...extra], body });

  test('restart-needed answers without a desktop and normalises the reason', async () => {
    const res = await post('/studio/restart-needed', '{"reason":"anything","platform":"linux"}');
    assert.equal(res.status, 200);
    assert.deepEqual(JSON.parse(res.body), { reason: 'upload_blocked' });
    await server.waitForLog('[STUDIO BETA] restart notice not delivered:');
  });

  test('restart-needed reaches the desktop with the trimmed session id', async () => {
    const ws = connect(server);
    await attached(server, ws);
    try {
      const res = await post('/studio/restart-needed', JSON.stringify({ reason: 'beta_off', platform: 'linux', upload: 'images', can_restart: false, session_id: '  chat-1 ' }));
      assert.deepEqual(JSON.parse(res.body), { reason: 'beta_off' });
      const m = await ws.next((x) => x.type === 'studio_restart_needed');
      assert.equal(m.session_id, 'chat-1');
      assert.deepEqual(m.content, { reason: 'beta_off', platform: 'linux', upload: 'images' });
      await post('/studio/restart-needed', '{"reason":"upload_blocked","platform":"linux"}');
      const plain = await ws.next((x) => x.type === 'studio_restart_needed');
      assert.equal(plain.session_id, undefined);
      assert.deepEqual(plain.content, { reason: 'upload_blocked', platform: 'linux' });
    } finally {
      ws.close();
    }
  });

  test('restart-needed refuses bad bodies, methods, origins and missing tokens', async () => {
    const cases = [
      { req: () => post('/studio/restart-needed', JSON.stringify({ reason: 'x'.repeat(4100) })), status: 400, body: 'invalid body\n' },
      { req: () => post('/studio/restart-needed', '{"reason":1}'), status: 400, body: 'invalid body\n' },
      { req: () => server.request({ path: '/studio/restart-needed', headers }), status: 405 },
      { req: () => post('/studio/restart-needed', '{}', ['Origin', 'https://app.kavrino.com']), status: 403 },
      { req: () => server.request({ method: 'POST', path: '/studio/restart-needed', body: '{}' }), status: 401 },
    ];
    for (const [i, c] of cases.entries()) {
      const res = await c.req();
      assert.equal(res.status, c.status, `case ${i}: ${res.body}`);
      if (c.body) assert.equal(res.body, c.body);
    }
  });

  test('restart answers the fixed unsupported record', async () => {
    const res = await post('/studio/restart', '');
    assert.equal(res.status, 200);
    const body = JSON.parse(res.body);
    assert.equal(body.success, false);
    assert.equal(body.status, 'unsupported');
    assert.match(body.error, /^Kavrino can't restart Studio on this computer\./);
    assert.equal((await server.request({ path: '/studio/restart', headers })).status, 405);
  });
});
