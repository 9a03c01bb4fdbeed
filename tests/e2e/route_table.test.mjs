// The route table of the main port and the Studio hub, driven by Node's HTTP client: every
// route answers the methods it serves (HEAD wherever GET is), a route that takes any method
// answers them all alike, and any other method gets 405 with Allow naming the served ones
// and the route's own text.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { freePort, request, startServer } from './lib/server.mjs';

const ANY = 'any';
const TEXT = 'Method not allowed\n';
const HARNESS_TEXT = 'method not allowed\n';
// The login callback is a browser page: its 405 is one of its HTML pages.
const PAGE = (body) => body.includes('<title>Kavrino Login Failed</title>') && body.includes('Method not allowed');

// [path, methods served] in the order the server registers them. A served probe is sent
// with the token and a body that no handler takes, to the routes where that can start
// nothing (no install, login, terminal, Studio restart or account probe).
const MAIN = [
  ['/ws', 'GET, HEAD'],
  ['/health', ANY],
  ['/diff', 'POST'],
  ['/rollback', 'POST'],
  ['/add-diff-history', 'POST'],
  ['/debug/diffs', ANY],
  ['/path-mapping', 'POST'],
  ['/kavrino-actions-cost', 'POST'],
  ['/sourcecontrol-state', 'POST'],
  ['/playtest-script', 'POST'],
  ['/playtest-script-update', 'POST'],
  ['/playtest-event', 'POST'],
  ['/command-output', 'POST'],
  ['/playtest-image', 'GET, HEAD'],
  ['/chat-media', 'GET, HEAD'],
  ['/blender-preview', 'POST'],
  ['/chat-image', 'POST'],
  ['/render-gallery', 'POST'],
  ['/blender-preview-file', 'GET, HEAD'],
  ['/blender/install', 'POST', { effects: true }],
  ['/tools/ffmpeg/install', 'POST', { effects: true }],
  ['/attachments/upload', 'POST'],
  ['/studio/restart-needed', 'POST'],
  ['/studio/restart', 'POST', { effects: true }],
  ['/chat-sync/resolve', 'POST'],
  ['/chat-sync/read', 'POST'],
  ['/chat-sync/push', 'POST'],
  ['/edge-events/subscribe', 'POST'],
  ['/storage/v1/load', 'POST'],
  ['/storage/v1/commit', 'POST'],
  ['/storage/v1/recover', 'POST'],
  ['/storage/v1/list-backups', 'POST'],
  ['/storage/v1/delete', 'POST'],
  ['/storage/v1/sweep', 'POST'],
  ['/open-script', 'POST'],
  ['/upgrade-claude', 'POST', { effects: true }],
  ['/harness/execute', 'POST, OPTIONS', { text: HARNESS_TEXT }],
  ['/setup/studio-mcp/status', 'GET, HEAD'],
  ['/setup/obsidian/vaults', 'GET, HEAD'],
  ['/skills/claude-import', 'GET, HEAD'],
  ['/setup/mcp/test', 'POST'],
  ['/setup/enable-studio-mcp', 'POST', { effects: true }],
  ['/setup/install-plugin', 'POST', { effects: true }],
  ['/setup/plugin-status', 'GET, HEAD'],
  ['/setup/close-roblox-studio', 'POST', { effects: true }],
  ['/setup/ensure-git-bash', 'GET, HEAD, POST'],
  ['/setup/prepare-claude-code', 'GET, HEAD, POST'],
  ['/setup/claude-auth/check', 'POST', { effects: true }],
  ['/setup/open-claude-login-terminal', 'POST', { effects: true }],
  ['/setup/install-codex', 'POST', { effects: true }],
  ['/setup/reinstall-claude', 'POST', { effects: true }],
  ['/setup/start-codex-login', 'POST', { effects: true }],
  ['/setup/codex-login/status', 'GET, HEAD, POST'],
  ['/setup/codex-logout', 'POST', { effects: true }],
  ['/setup/codex-account/status', 'GET, HEAD, POST', { effects: true }],
  ['/setup/claude-logout', 'POST', { effects: true }],
  ['/setup/claude-account/status', 'GET, HEAD, POST', { effects: true }],
  ['/setup/kavrino-login/callback', 'GET, HEAD', { page: true }],
  ['/setup/kavrino-login/status', 'GET, HEAD'],
];
const HUB = [
  ['/health', 'GET, HEAD, OPTIONS', { text: HARNESS_TEXT }],
  ['/studio', 'GET, HEAD'],
  ['/proxy', 'GET, HEAD'],
];
const EVERY_METHOD = ['GET', 'HEAD', 'POST', 'PUT', 'DELETE', 'PATCH', 'OPTIONS'];

// One method the route does not serve: a bare OPTIONS (no preflight) where it serves none.
const unserved = (methods) => (methods.split(', ').includes('OPTIONS') ? 'PUT' : 'OPTIONS');

describe('the route table', () => {
  let server;
  let hubPort;
  let token;
  before(async () => {
    hubPort = await freePort();
    server = await startServer({ env: { KAVRINO_STUDIO_MCP_ADDR: `127.0.0.1:${hubPort}` } });
    await server.waitForLog(`[STUDIO MCP] listening on ws://127.0.0.1:${hubPort}`);
    token = server.token();
  });
  after(() => server?.close());

  const proof = (p) => (p === '/ws' ? ['Sec-WebSocket-Protocol', `kavrino.auth.${token}`] : ['X-Kavrino-Local-Token', token]);

  test('a method a route does not serve gets 405, Allow naming the ones it does, and its text', async () => {
    for (const [port, routes, listener] of [[server.port, MAIN, 'main'], [hubPort, HUB, 'hub']]) {
      for (const [p, methods, opts = {}] of routes) {
        if (methods === ANY) continue;
        const method = unserved(methods);
        const res = await request(port, { method, path: p, headers: proof(p) });
        const what = `${listener} ${method} ${p}: ${res.status} ${res.body.slice(0, 120)}`;
        assert.equal(res.status, 405, what);
        assert.equal(res.headers.allow, methods, what);
        assert.match(res.headers.date ?? '', / GMT$/, what);
        if (opts.page) assert.ok(PAGE(res.body), what);
        else assert.equal(res.body, opts.text ?? TEXT, what);
      }
    }
  });

  test('a served method reaches its route', async () => {
    for (const [p, methods, opts = {}] of MAIN) {
      if (methods === ANY || opts.effects) continue;
      for (const method of methods.split(', ').filter((m) => m === 'GET' || m === 'POST')) {
        const res = await request(server.port, { method, path: p, headers: proof(p), body: method === 'POST' ? 'x' : undefined });
        const what = `${method} ${p}: ${res.status} ${res.body.slice(0, 120)}`;
        assert.ok(![401, 403, 405].includes(res.status), what);
        assert.notEqual(res.body, '404 page not found\n', what);
        assert.equal(res.headers.allow, undefined, what);
      }
    }
  });

  test('/health answers every method as GET, without the token', async () => {
    for (const method of EVERY_METHOD) {
      const res = await request(server.port, { method, path: '/health', body: method === 'POST' ? '{}' : undefined });
      const what = `${method} /health: ${res.status} ${res.body.slice(0, 120)}`;
      assert.equal(res.status, 200, what);
      assert.equal(res.headers['content-type'], 'application/json', what);
      if (method === 'HEAD') assert.equal(res.body, '', what);
      else assert.equal(JSON.parse(res.body).status, 'healthy', what);
    }
  });

  test('/debug/diffs serves every method with the token and none without it', async () => {
    const get = await request(server.port, { path: '/debug/diffs', headers: proof('/debug/diffs') });
    assert.equal(get.status, 200, get.body);
    for (const method of EVERY_METHOD) {
      const proven = await request(server.port, { method, path: '/debug/diffs', headers: proof('/debug/diffs') });
      assert.equal(proven.status, 200, `${method} with the token: ${proven.body}`);
      assert.equal(proven.body, method === 'HEAD' ? '' : get.body, method);
      const bare = await request(server.port, { method, path: '/debug/diffs' });
      assert.equal(bare.status, 401, `${method} without the token: ${bare.body}`);
      assert.equal(bare.headers['www-authenticate'], 'KavrinoLocal', method);
    }
  });

  test('/harness/execute answers OPTIONS with 204 and no body', async () => {
    const res = await request(server.port, { method: 'OPTIONS', path: '/harness/execute', headers: proof('/harness/execute') });
    assert.deepEqual([res.status, res.body, res.headers.allow], [204, '', undefined]);
  });
});
