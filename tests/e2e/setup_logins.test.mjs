// The set-up screen's sign-in routes against the real agent CLIs: Claude Code's account
// status, sign-out and login check (the model API a mock on loopback), and the Codex
// sign-in, which binds the fixed port 1455, so its steps run one after another here.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs/promises';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import { startServer, makeTempDir, processesNaming } from './lib/server.mjs';
import { CLI, missing as claudeMissing } from './lib/claude_cli.mjs';
import { CODEX, codexMissing } from './lib/codex.mjs';
import { startMockMessagesAPI } from './lib/mock_messages_api.mjs';

const CLOSED = 'http://127.0.0.1:9';

async function world() {
  const top = await makeTempDir();
  const d = {
    top, home: path.join(top, 'home'), claudeConfig: path.join(top, 'claude-config'),
    codexHome: path.join(top, 'codex-home'), userData: path.join(top, 'userdata'), bin: path.join(top, 'bin'),
  };
  for (const dir of [d.home, d.claudeConfig, d.codexHome, path.join(d.userData, 'claude'), d.bin]) {
    await fs.mkdir(dir, { recursive: true });
  }
  return d;
}

async function start(d, env = {}) {
  const server = await startServer({
    userData: d.userData,
    env: {
      HOME: d.home, CLAUDE_CONFIG_DIR: d.claudeConfig, CODEX_HOME: d.codexHome,
      XDG_CONFIG_HOME: path.join(d.home, '.config'), PATH: `${d.bin}:/usr/bin:/bin`,
      // The CLIs' own calls stay local.
      HTTPS_PROXY: CLOSED, NO_PROXY: '127.0.0.1,localhost', KAVRINO_SERVICE_URL: CLOSED,
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', BROWSER: 'true', DISPLAY: undefined, WAYLAND_DISPLAY: undefined,
      ...env,
    },
  });
  const call = async (method, target, { body, token = true } = {}) => {
    const headers = token ? ['X-Kavrino-Local-Token', server.token()] : [];
    if (body !== undefined) headers.push('Content-Type', 'application/json');
    const res = await server.request({ method, path: target, headers, body });
    let json;
    try { json = JSON.parse(res.body); } catch {}
    return { ...res, json };
  };
  return { server, call };
}

async function stopAll(server, d) {
  await server.close();
  const left = await processesNaming(d.top);
  for (const pid of left) { try { process.kill(pid, 'SIGKILL'); } catch {} }
  await fs.rm(d.top, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  assert.deepEqual(left, [], 'processes of the stopped server still running');
}

describe('Claude Code account', { skip: claudeMissing, concurrency: true }, () => {
  // Each server has its own folders; the CLI is the managed Claude Code.
  async function claudeServer(env = {}) {
    const d = await world();
    await fs.symlink(CLI, path.join(d.userData, 'claude', 'claude'));
    const { server, call } = await start(d, env);
    // Launches of the managed CLI wait for the start-up install check; it has no saved
    // sign-in under ~/.claude, so it ends with this line.
    await server.waitForLog('Server remains available');
    return { d, server, call, close: () => stopAll(server, d) };
  }

  test('status follows the CLI, sign-out asks first and removes the files', async (t) => {
    const { d, call, close } = await claudeServer();
    t.after(close);
    let res = await call('GET', '/setup/claude-account/status');
    assert.equal(res.status, 200);
    assert.deepEqual(res.json, { success: true, found: false, auth_method: 'none', source: 'cli' });

    const creds = path.join(d.claudeConfig, '.credentials.json');
    await fs.writeFile(creds, JSON.stringify({ claudeAiOauth: {
      accessToken: 'sk-ant-oat01-test', refreshToken: 'r', expiresAt: 9999999999999, scopes: ['user:inference'],
      subscriptionType: 'pro',
    } }));
    res = await call('POST', '/setup/claude-account/status');
    assert.equal(res.json.found, true);
    assert.equal(res.json.auth_method, 'claude.ai');
    assert.equal(res.json.source, 'cli');

    res = await call('POST', '/setup/claude-logout', { body: '{}' });
    assert.equal(res.status, 400);
    await fs.access(creds);

    res = await call('POST', '/setup/claude-logout', { body: '{"confirm_cli_signout":true}' });
    assert.equal(res.status, 200, res.body);
    assert.equal(res.json.success, true);
    await assert.rejects(fs.access(creds));
    res = await call('GET', '/setup/claude-account/status');
    assert.equal(res.json.found, false);

    // Without a display the terminal route names the command to run.
    res = await call('POST', '/setup/open-claude-login-terminal');
    assert.equal(res.status, 200);
    assert.equal(res.json.success, false);
    assert.match(res.json.error, /^Failed to open terminal \(.*\)\. Run ".*claude" \/login manually\.$/);
  });

  test('a token in the environment survives the sign-out', async (t) => {
    const { call, close } = await claudeServer({ CLAUDE_CODE_OAUTH_TOKEN: 'oauth-from-env' });
    t.after(close);
    const res = await call('POST', '/setup/claude-logout', { body: '{"confirm_cli_signout":true}' });
    assert.equal(res.status, 500, res.body);
    assert.equal(res.json.still_linked, true);
    assert.equal(res.json.auth_method, 'oauth_token');
    assert.match(res.json.error, /CLAUDE_CODE_OAUTH_TOKEN environment variable/);
  });

  test('the login check runs one prompt against the model API', async (t) => {
    const api = await startMockMessagesAPI();
    const { server, call, close } = await claudeServer({
      KAVRINO_CLAUDE_API_PROXY_URL: `${api.url}/`, ANTHROPIC_AUTH_TOKEN: 'mock-token', IS_SANDBOX: '1',
    });
    t.after(async () => { await close(); await api.close(); });
    const res = await call('POST', '/setup/claude-auth/check', { body: '{"api_key":"kavrino_probe_secret"}' });
    assert.equal(res.status, 200);
    assert.equal(res.json.success, true, res.body);
    assert.equal(res.json.authenticated, true);
    assert.ok(api.requests.length > 0);
    await server.sync();
    assert.ok(!server.stderr.includes('kavrino_probe_secret'));
  });

  test('routes that run a program or hand out a key need the token in every mode', async (t) => {
    const { server, call, close } = await claudeServer({ KAVRINO_LOCAL_API_AUTH: 'disabled' });
    t.after(close);
    for (const [method, target] of [
      ['GET', '/setup/claude-account/status'], ['POST', '/setup/claude-logout'], ['POST', '/setup/claude-auth/check'],
      ['POST', '/setup/open-claude-login-terminal'], ['POST', '/setup/start-codex-login'], ['POST', '/setup/codex-logout'],
      ['GET', '/setup/kavrino-login/status?state=s'], ['POST', '/setup/install-plugin'],
      ['GET', '/setup/codex-account/status'], ['GET', '/setup/codex-login/status'],
    ]) {
      const res = await call(method, target, { token: false });
      assert.equal(res.status, 401, `${method} ${target}`);
    }
    // A browser navigation reaches the callback without token or Origin, and gets a page.
    const page = await server.request({
      path: '/setup/kavrino-login/callback?exchange_code=x',
      headers: ['Sec-Fetch-Site', 'cross-site', 'Sec-Fetch-Mode', 'navigate'],
    });
    assert.equal(page.status, 400);
    assert.match(page.headers['content-type'], /^text\/html/);
    assert.equal(page.headers['access-control-allow-origin'], undefined);
    assert.equal(page.headers['cache-control'], 'no-store');
  });
});

describe('Codex sign-in', { skip: codexMissing() }, () => {
  let d, server, call;
  before(async () => {
    d = await world();
    await fs.symlink(CODEX, path.join(d.bin, 'codex'));
    ({ server, call } = await start(d));
  });
  after(() => stopAll(server, d));

  const waitFor = async (fn, what) => {
    const end = Date.now() + 30000;
    for (;;) {
      const v = await fn();
      if (v) return v;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  };
  const groupGone = (pid) => { try { process.kill(-pid, 0); return false; } catch { return true; } };

  test('login runs until replaced or signed out; sign-out removes every auth.json', async () => {
    let res = await call('POST', '/setup/start-codex-login');
    assert.equal(res.status, 200, res.body);
    const first = res.json.pid;
    const status = await waitFor(async () => {
      const s = await call('GET', '/setup/codex-login/status');
      return /https:\/\/\S+/.test(s.json.output ?? '') && s.json;
    }, 'the sign-in address');
    assert.equal(status.running, true);

    res = await call('POST', '/setup/start-codex-login');
    assert.equal(res.json.already_running, true);
    assert.equal(res.json.pid, first);

    res = await call('POST', '/setup/start-codex-login?restart=ON');
    assert.equal(res.status, 200, res.body);
    const second = res.json.pid;
    assert.notEqual(second, first);
    await waitFor(() => groupGone(first), 'the old login to end');
    await waitFor(async () => /https:\/\/\S+/.test((await call('GET', '/setup/codex-login/status')).json.output ?? ''),
      'the new login on the same port');

    const files = [path.join(d.codexHome, 'auth.json'), path.join(d.home, '.codex', 'auth.json')];
    await fs.mkdir(path.join(d.home, '.codex'), { recursive: true });
    for (const f of files) await fs.writeFile(f, '{"tokens":{}}');
    res = await call('POST', '/setup/codex-logout');
    assert.equal(res.status, 200, res.body);
    assert.equal(res.json.removed, true);
    for (const f of files) await assert.rejects(fs.access(f));
    await waitFor(() => groupGone(second), 'the login to stop');
    res = await call('GET', '/setup/codex-login/status');
    assert.equal(res.json.running, false);
    res = await call('GET', '/setup/codex-account/status');
    assert.deepEqual(res.json, { success: true, found: false });
    assert.equal((await call('PUT', '/setup/codex-account/status')).status, 405);
  });
});

// The product's site over TLS under its real host names, reached only through the test's
// CONNECT proxy; the certificate is trusted through SSL_CERT_FILE.
describe('product account sign-in', () => {
  const CODE = 'c0ffee'.repeat(10) + 'abcd';
  const KEY = 'kavrino_e2eLoginKey1234567890';
  let dir, site, proxy, server, connects, requests, answer;
  before(async () => {
    dir = await makeTempDir();
    const keyFile = path.join(dir, 'key.pem');
    const certFile = path.join(dir, 'cert.pem');
    const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', keyFile, '-out', certFile,
      '-days', '1', '-subj', '/CN=kavrino.com', '-addext', 'subjectAltName=DNS:kavrino.com,DNS:test.kavrino.com'],
    { stdio: 'ignore' });
    assert.equal(made.status, 0, 'openssl could not make a certificate');
    requests = [];
    answer = { status: 200, body: { api_key: KEY } };
    site = https.createServer({ key: await fs.readFile(keyFile), cert: await fs.readFile(certFile) }, async (req, res) => {
      let body = '';
      for await (const c of req) body += c;
      requests.push(`${req.method} ${req.headers.host} ${req.url} ${body}`);
      res.writeHead(answer.status, { 'Content-Type': 'application/json', Location: 'https://kavrino.com/elsewhere' });
      res.end(JSON.stringify(answer.body));
    });
    await new Promise((r) => site.listen(0, '127.0.0.1', r));
    connects = [];
    proxy = net.createServer((client) => {
      client.once('data', (head) => {
        connects.push(head.toString().split('\r\n')[0]);
        const up = net.connect(site.address().port, '127.0.0.1', () => {
          client.write('HTTP/1.1 200 Connection established\r\n\r\n');
          client.pipe(up);
          up.pipe(client);
        });
        up.on('error', () => client.destroy());
        client.on('error', () => up.destroy());
      });
    });
    await new Promise((r) => proxy.listen(0, '127.0.0.1', r));
    server = await startServer({
      env: { HTTPS_PROXY: `http://127.0.0.1:${proxy.address().port}`, NO_PROXY: '', SSL_CERT_FILE: certFile },
    });
  });
  after(async () => {
    await server?.close();
    site?.close();
    proxy?.close();
    await fs.rm(dir, { recursive: true, force: true });
  });

  // A browser navigation from the product's page: no Origin, no token.
  const navigate = (query) => server.request({
    path: `/setup/kavrino-login/callback?${query}`, headers: ['Sec-Fetch-Site', 'cross-site', 'Sec-Fetch-Mode', 'navigate'],
  });
  const logins = () => requests.filter((r) => r.includes('/api/desktop-login/'));
  const poll = async (state) => {
    const res = await server.request({
      path: `/setup/kavrino-login/status?state=${state}`, headers: ['X-Kavrino-Local-Token', server.token()],
    });
    return JSON.parse(res.body);
  };

  test('the callback redeems at the trusted site and the poll hands the key out once', async () => {
    const page = await navigate(`state=st-e2e-1&exchange_code=${CODE}&site_url=${encodeURIComponent('https://test.kavrino.com/x')}`);
    assert.equal(page.status, 200, page.body);
    assert.match(page.body, /Kavrino is connected/);
    assert.ok(!page.body.includes(KEY) && !page.body.includes(CODE) && !page.body.includes('st-e2e-1'));
    assert.equal(page.headers['set-cookie'], undefined);
    // The service's host health checks share the site; the sign-in sends one request.
    assert.deepEqual(logins(), [`POST test.kavrino.com /api/desktop-login/redeem {"exchange_code":"${CODE}"}`]);
    for (const c of connects) assert.match(c, /^CONNECT [a-z.-]*kavrino\.(com|app):443 HTTP\/1\.1$/);
    assert.deepEqual(await poll('st-e2e-1'), { status: 'complete', api_key: KEY });
    assert.deepEqual(await poll('st-e2e-1'), { status: 'pending' });
    await server.sync();
    assert.ok(!server.stderr.includes(KEY) && !server.stderr.includes(CODE));
  });

  test('an untrusted site gets nothing and a redirect is not followed', async () => {
    const before = logins().length;
    for (const site of ['https://kavrino.com.evil.test', 'https://kavrino.com@evil.test', 'http://kavrino.com']) {
      const page = await navigate(`state=st-e2e-2&exchange_code=${CODE}&site_url=${encodeURIComponent(site)}`);
      assert.equal(page.status, 502, site);
      assert.match(page.body, /untrusted Kavrino login origin/);
    }
    assert.equal(logins().length, before);
    assert.ok(!connects.some((c) => c.includes('evil')));

    answer = { status: 302, body: {} };
    const page = await navigate(`state=st-e2e-2&exchange_code=${CODE}`);
    assert.equal(page.status, 502);
    assert.match(page.body, /Kavrino login code redeem failed \(302\)/);
    assert.equal(logins().length, before + 1);
    assert.equal(logins().at(-1).split(' ').slice(0, 3).join(' '), 'POST kavrino.com /api/desktop-login/redeem');
    assert.equal(requests.filter((r) => r.includes('/elsewhere')).length, 0);
    assert.deepEqual(await poll('st-e2e-2'), { status: 'pending' });
  });
});
