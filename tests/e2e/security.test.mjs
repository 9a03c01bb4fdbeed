// The local API security layer: one table of requests run against a server in each auth
// mode, then the development origins and the refusal log.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { startServer } from './lib/server.mjs';

const APP = 'https://app.kavrino.com';
const PRODUCT_ORIGINS = [APP, 'https://test.kavrino.com', 'https://kavrino.pages.dev', 'https://kavrino-test.pages.dev'];
const ELECTRON_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) kavrino/1.0.0 Chrome/120.0.0.0 Electron/28.2.0 Safari/537.36';
const NATIVE_ONLY = [
  '/chat-image', '/path-mapping', '/command-output', '/playtest-event', '/render-gallery', '/blender-preview',
  '/blender/install', '/harness/execute', '/playtest-script', '/sourcecontrol-state', '/kavrino-actions-cost',
  '/tools/ffmpeg/install', '/studio/restart-needed', '/playtest-script-update',
];

const CHAT_SYNC = ['/chat-sync/push', '/chat-sync/resolve', '/chat-sync/read'];

// Every route of the main port.
const ROUTES = [
  '/ws', '/health', '/setup/obsidian/vaults', '/setup/install-codex', '/upgrade-claude', '/setup/reinstall-claude',
  '/setup/mcp/test', '/setup/claude-account/status', '/setup/claude-logout', '/setup/open-claude-login-terminal',
  '/setup/claude-auth/check', '/setup/enable-studio-mcp', '/setup/studio-mcp/status', '/setup/install-plugin',
  '/setup/plugin-status', '/setup/close-roblox-studio', '/setup/ensure-git-bash', '/setup/prepare-claude-code',
  '/setup/kavrino-login/callback', '/setup/kavrino-login/status', '/setup/codex-account/status',
  '/setup/start-codex-login', '/setup/codex-login/status', '/setup/codex-logout', '/path-mapping',
  '/kavrino-actions-cost', '/sourcecontrol-state', '/playtest-script', '/playtest-script-update', '/playtest-event',
  '/command-output', '/blender-preview', '/blender/install', '/blender-preview-file', '/chat-image', '/chat-media',
  '/attachments/upload', '/tools/ffmpeg/install', '/render-gallery', '/playtest-image', '/edge-events/subscribe',
  '/open-script', '/harness/execute', '/diff', '/rollback', '/add-diff-history', '/debug/diffs', '/skills/claude-import',
  '/studio/restart', '/studio/restart-needed', '/chat-sync/push', '/chat-sync/resolve', '/chat-sync/read',
  '/storage/v1/load', '/storage/v1/commit', '/storage/v1/recover', '/storage/v1/list-backups', '/storage/v1/delete',
  '/storage/v1/sweep',
];

const HOST = 'forbidden host\n';
const ORIGIN = 'forbidden origin\n';
const NATIVE = 'browser access forbidden\n';
const BROWSER = 'forbidden browser request\n';

// Expected [status, body?] per mode.
const every = (status, body) => ({ disabled: [status, body], observe: [status, body], required: [status, body] });
const byMode = (disabled, observe, required) => ({ disabled: [disabled], observe: [observe], required: [required] });
// Paths that have, or are getting, routes of their own only need to get past the layer;
// an unknown path must reach the route table's 404.
const PASSED = 'passed';
const OPEN = byMode(404, 404, 401);                  // unknown path, token needed only in mode required
const OPEN_ROUTE = byMode(PASSED, PASSED, 401);
const STORAGE = byMode(PASSED, 401, 401);            // token needed unless disabled

const NOT_ALLOWED = 'Method not allowed\n';
// A route's own answer where the mode lets this account in without the token.
const TOKENLESS_405 = { disabled: [405, NOT_ALLOWED], observe: [405, NOT_ALLOWED], required: [401] };
const TOKENLESS_200 = byMode(200, 200, 401);

const tok = (c) => ['X-Kavrino-Local-Token', c.token];
const allowsOrigin = (origin) => (res) => assert.equal(res.headers['access-control-allow-origin'], origin);

const ROWS = [
  // Host
  ...[
    ['without port', () => 'localhost'],
    ['with another port', (c) => `localhost:${c.port + 1}`],
    ['with an empty port', () => 'localhost:'],
    ['0.0.0.0', (c) => `0.0.0.0:${c.port}`],
    ['IPv4-mapped IPv6', (c) => `[::ffff:127.0.0.1]:${c.port}`],
    ['foreign name', (c) => `evil.example:${c.port}`],
  ].map(([name, host]) => ({ name: `host ${name}`, path: '/health', headers: (c) => ['Host', host(c), ...tok(c)], want: every(403, HOST) })),
  {
    name: 'absolute-form target naming a foreign host', path: (c) => `http://evil.example:${c.port}/health`, want: every(403, HOST),
  },
  // Values that are no host at all are malformed requests, refused before this layer.
  ...[
    ['with a space', () => 'a b'],
    ['IPv6 without brackets', (c) => `::1:${c.port}`],
  ].map(([name, host]) => ({ name: `host ${name}`, path: '/health', headers: (c) => ['Host', host(c), ...tok(c)], want: every(400) })),
  { name: 'host in upper case', path: '/health', headers: (c) => ['Host', `LOCALHOST:${c.port}`], want: every(200) },
  { name: 'host IPv6 loopback', path: '/health', headers: (c) => ['Host', `[::1]:${c.port}`], want: every(200) },

  // Origin
  { name: 'two Origin lines', path: '/health', headers: () => ['Origin', APP, 'Origin', APP], want: every(403, ORIGIN) },
  { name: 'comma in Origin', path: '/health', headers: () => ['Origin', `${APP}, https://test.kavrino.com`], want: every(403, ORIGIN) },
  { name: 'foreign origin with a token', path: '/nope', headers: (c) => ['Origin', 'https://evil.example', ...tok(c)], want: every(403, ORIGIN) },
  { name: 'product origin with trailing slash', path: '/health', headers: () => ['Origin', `${APP}/`], want: every(403, ORIGIN) },
  { name: 'null origin outside Electron', path: '/health', headers: () => ['Origin', 'null'], want: every(403, ORIGIN) },
  { name: 'null origin, Electron-like name', path: '/health', headers: () => ['Origin', 'null', 'User-Agent', 'ElectronFake/1.0'], want: every(403, ORIGIN) },
  { name: 'null origin in Electron', path: '/health', headers: () => ['Origin', 'null', 'User-Agent', ELECTRON_UA], want: every(200), check: allowsOrigin('null') },
  { name: 'file origin, UA starting Electron/', path: '/health', headers: () => ['Origin', 'file://', 'User-Agent', 'Electron/30.0.0'], want: every(200), check: allowsOrigin('file://') },
  { name: 'dev origin without KAVRINO_DEV', path: '/health', headers: () => ['Origin', 'http://localhost:3000'], want: every(403, ORIGIN) },
  ...PRODUCT_ORIGINS.map((o) => ({ name: `origin ${o}`, path: '/health', headers: () => ['Origin', o], want: every(200), check: allowsOrigin(o) })),

  // Routes only this system's own processes may call
  ...NATIVE_ONLY.map((p) => ({
    name: `native-only ${p} from a page`, method: 'POST', path: p, body: '{}',
    headers: (c) => ['Origin', APP, ...tok(c)], want: every(403, NATIVE),
  })),
  { name: 'native-only from a native client', method: 'POST', path: '/blender/install', headers: tok, want: every(PASSED) },
  { name: 'native-only from a native client, no token', method: 'POST', path: '/blender/install', want: every(401) },

  // Browser requests without an origin
  { name: 'cross-site, no origin', path: '/health', headers: () => ['Sec-Fetch-Site', 'cross-site'], want: every(403, BROWSER) },
  { name: 'same-origin padded and mixed case', path: '/health', headers: () => ['Sec-Fetch-Site', ' Same-Origin '], want: every(403, BROWSER) },
  { name: 'same-site with a token', method: 'POST', path: '/nope', headers: (c) => ['Sec-Fetch-Site', 'same-site', ...tok(c)], want: every(403, BROWSER) },
  { name: 'sec-fetch-site none', path: '/health', headers: () => ['Sec-Fetch-Site', 'none'], want: every(200) },
  { name: 'cross-site from Electron', path: '/health', headers: () => ['Sec-Fetch-Site', 'cross-site', 'User-Agent', ELECTRON_UA], want: every(200) },
  { name: 'cross-site GET /playtest-image', path: '/playtest-image', headers: () => ['Sec-Fetch-Site', 'cross-site'], want: every(PASSED) },
  { name: 'cross-site HEAD /playtest-image', method: 'HEAD', path: '/playtest-image', headers: () => ['Sec-Fetch-Site', 'cross-site'], want: every(PASSED) },
  { name: 'cross-site POST /playtest-image', method: 'POST', path: '/playtest-image', headers: () => ['Sec-Fetch-Site', 'cross-site'], want: every(403, BROWSER) },
  { name: 'cross-site GET login callback', path: '/setup/kavrino-login/callback', headers: () => ['Sec-Fetch-Site', 'cross-site'], want: every(PASSED) },
  { name: 'cross-site HEAD login callback', method: 'HEAD', path: '/setup/kavrino-login/callback', headers: () => ['Sec-Fetch-Site', 'cross-site'], want: every(PASSED) },
  { name: 'cross-site POST login callback', method: 'POST', path: '/setup/kavrino-login/callback', headers: () => ['Sec-Fetch-Site', 'cross-site'], want: every(403, BROWSER) },
  { name: 'cross-site GET /blender-preview-file', path: '/blender-preview-file', headers: () => ['Sec-Fetch-Site', 'cross-site'], want: every(403, BROWSER) },

  // Public routes and the token
  { name: 'POST /health, no token', method: 'POST', path: '/health', want: every(200) },
  { name: 'HEAD /health, no token', method: 'HEAD', path: '/health', want: every(200) },
  { name: 'GET /blender-preview-file, no token', path: '/blender-preview-file', want: every(PASSED) },
  { name: 'POST /blender-preview-file, no token', method: 'POST', path: '/blender-preview-file', want: OPEN_ROUTE },
  { name: 'GET /playtest-image, no token', path: '/playtest-image', want: every(PASSED) },
  { name: 'GET login callback, no token', path: '/setup/kavrino-login/callback', want: every(PASSED) },
  { name: 'POST login callback, no token', method: 'POST', path: '/setup/kavrino-login/callback', want: OPEN_ROUTE },
  { name: 'no token', path: '/nope', want: OPEN },
  { name: 'valid token', path: '/nope', headers: tok, want: every(404) },
  { name: 'token with surrounding spaces', path: '/nope', headers: (c) => ['X-Kavrino-Local-Token', `  ${c.token}  `], want: every(404) },
  { name: 'token in upper case', path: '/nope', headers: (c) => ['X-Kavrino-Local-Token', c.token.toUpperCase()], want: OPEN },
  { name: 'token with an extra digit', path: '/nope', headers: (c) => ['X-Kavrino-Local-Token', `${c.token}0`], want: OPEN },
  { name: 'subprotocol token off /ws', path: '/nope', headers: (c) => ['Sec-WebSocket-Protocol', `kavrino.auth.${c.token}`], want: OPEN },

  // Storage and upload routes
  { name: '/storage/v1, no token', path: '/storage/v1', want: STORAGE },
  { name: '/storage/v1/x, no token', method: 'POST', path: '/storage/v1/x', want: STORAGE },
  { name: '/storage/v1/load, token', path: '/storage/v1/load', headers: tok, want: every(PASSED) },
  { name: '/storage/v10 is not storage', path: '/storage/v10', want: OPEN_ROUTE },
  { name: '/attachments/upload, no token', method: 'POST', path: '/attachments/upload', want: every(401) },
  { name: '/attachments/upload, token', method: 'POST', path: '/attachments/upload', headers: tok, want: every(PASSED) },
  { name: '/chat-media, no token', path: '/chat-media', want: every(401) },
  { name: '/chat-media from a product page, no token', path: '/chat-media', headers: () => ['Origin', APP], want: every(401) },

  // Chat sync reads transcripts and sends folders anywhere: the token in every mode; pages
  // of the product may call it. A body that does not decode keeps the push from walking.
  ...CHAT_SYNC.flatMap((p) => [
    { name: `${p}, no token`, method: 'POST', path: p, body: 'x', want: every(401) },
    { name: `${p} from a product page, no token`, method: 'POST', path: p, body: 'x', headers: () => ['Origin', APP], want: every(401) },
    { name: `${p} from a product page, token`, method: 'POST', path: p, body: 'x', headers: (c) => ['Origin', APP, ...tok(c)], want: every(400) },
    { name: `${p} from a foreign page, token`, method: 'POST', path: p, body: 'x', headers: (c) => ['Origin', 'https://evil.example', ...tok(c)], want: every(403, ORIGIN) },
  ]),

  // WebSocket path: the subprotocol carries the token
  { name: '/ws subprotocol token', path: '/ws', headers: (c) => ['Sec-WebSocket-Protocol', `kavrino.auth.${c.token}`], want: every(PASSED) },
  { name: '/ws subprotocol token in a list', path: '/ws', headers: (c) => ['Sec-WebSocket-Protocol', `chat.v1, kavrino.auth.${c.token}`], want: every(PASSED) },
  { name: '/ws subprotocol token on a second line', path: '/ws', headers: (c) => ['Sec-WebSocket-Protocol', 'chat.v1', 'Sec-WebSocket-Protocol', `kavrino.auth.${c.token}`], want: every(PASSED) },
  { name: '/ws header token only', path: '/ws', headers: tok, want: OPEN_ROUTE },
  { name: '/ws wrong subprotocol token', path: '/ws', headers: (c) => ['Sec-WebSocket-Protocol', `kavrino.auth.${'0'.repeat(64)}`], want: OPEN_ROUTE },

  // OPTIONS and cross-origin: only a preflight, which never reaches a route, goes without
  // the token; any other OPTIONS is an ordinary request, refused like any other method.
  { name: 'OPTIONS without preflight, no token', method: 'OPTIONS', path: '/attachments/upload', want: every(401) },
  { name: 'OPTIONS /debug/diffs without preflight, no token', method: 'OPTIONS', path: '/debug/diffs', want: TOKENLESS_200 },
  { name: 'OPTIONS /ws without preflight, no token', method: 'OPTIONS', path: '/ws', want: TOKENLESS_405 },
  { name: 'OPTIONS /rollback without preflight, no token', method: 'OPTIONS', path: '/rollback', want: every(401) },
  { name: 'OPTIONS /health without preflight', method: 'OPTIONS', path: '/health', want: every(200) },
  { name: 'OPTIONS /debug/diffs with Origin, no preflight', method: 'OPTIONS', path: '/debug/diffs', headers: () => ['Origin', APP], want: TOKENLESS_200 },
  { name: 'OPTIONS /debug/diffs without preflight, token', method: 'OPTIONS', path: '/debug/diffs', headers: tok, want: every(200) },
  { name: 'POST /debug/diffs, token', method: 'POST', path: '/debug/diffs', headers: tok, want: every(200) },
  { name: 'HEAD /debug/diffs, token', method: 'HEAD', path: '/debug/diffs', headers: tok, want: every(200) },
  {
    name: 'preflight to /debug/diffs, no token', method: 'OPTIONS', path: '/debug/diffs',
    headers: () => ['Origin', APP, 'Access-Control-Request-Method', 'GET'], want: every(204, ''),
    check: (res) => {
      assert.equal(res.headers['access-control-allow-origin'], APP);
      assert.equal(res.headers['access-control-allow-methods'], 'GET');
    },
  },
  {
    name: 'preflight with private network grant, no token', method: 'OPTIONS', path: '/attachments/upload',
    headers: () => ['Origin', APP, 'Access-Control-Request-Method', 'POST',
      'Access-Control-Request-Headers', 'content-type, x-kavrino-local-token', 'Access-Control-Request-Private-Network', 'true'],
    want: every(204, ''),
    check: (res) => {
      assert.equal(res.headers['access-control-allow-origin'], APP);
      assert.equal(res.headers['access-control-allow-methods'], 'POST');
      assert.equal(res.headers['access-control-allow-headers'], 'content-type, x-kavrino-local-token');
      assert.equal(res.headers['access-control-allow-private-network'], 'true');
    },
  },
  {
    name: 'preflight without private network request', method: 'OPTIONS', path: '/storage/v1/load',
    headers: () => ['Origin', 'https://kavrino-test.pages.dev', 'Access-Control-Request-Method', 'GET'],
    want: every(204, ''),
    check: (res) => {
      assert.equal(res.headers['access-control-allow-origin'], 'https://kavrino-test.pages.dev');
      assert.equal(res.headers['access-control-allow-methods'], 'GET');
      assert.equal(res.headers['access-control-allow-private-network'], undefined);
    },
  },
  { name: 'preflight from a foreign origin', method: 'OPTIONS', path: '/health', headers: () => ['Origin', 'https://evil.example', 'Access-Control-Request-Method', 'GET'], want: every(403, ORIGIN) },
  { name: 'preflight to a native-only route', method: 'OPTIONS', path: '/path-mapping', headers: () => ['Origin', APP, 'Access-Control-Request-Method', 'POST'], want: every(403, NATIVE) },
];

// The layer's own refusals, told apart from a route's answer by their exact form.
function refusedByLayer(res, method) {
  if (res.status === 401) return res.headers['www-authenticate'] === 'KavrinoLocal';
  return res.status === 403 && (method === 'HEAD' || [HOST, ORIGIN, NATIVE, BROWSER].includes(res.body));
}

function checkResponse(res, row, mode, ctx) {
  const [status, body] = row.want[mode];
  const method = row.method ?? 'GET';
  const where = `${row.name} [${mode}]: ${res.status} ${JSON.stringify(res.body)}`;
  if (status === PASSED) {
    assert.ok(!refusedByLayer(res, method), where);
    return;
  }
  assert.equal(res.status, status, where);
  if (body !== undefined) assert.equal(res.body, body, where);
  if (status === 401) {
    assert.equal(res.headers['www-authenticate'], 'KavrinoLocal', where);
    if (method !== 'HEAD') assert.equal(res.body, 'local authentication required\n', where);
  }
  if (status === 401 || status === 403) {
    assert.deepEqual(Object.keys(res.headers).filter((h) => h.startsWith('access-control-')), [], where);
  }
  // The route table answered, so the request passed the layer.
  if (status === 404 && method !== 'HEAD') assert.equal(res.body, '404 page not found\n', where);
  if (status === 200 && row.path === '/health' && method !== 'HEAD') {
    assert.equal(JSON.parse(res.body).local_auth_mode, mode, where);
  }
  row.check?.(res, ctx);
}

const LEGACY = '[LOCAL API] Legacy unauthenticated client accepted in observe mode: ';

describe('security layer by mode', { concurrency: true }, () => {
  for (const mode of ['disabled', 'observe', 'required']) {
    describe(mode, () => {
      let server;
      let ctx;
      before(async () => {
        server = await startServer({ mode });
        ctx = { port: server.port, token: server.token() };
      });
      after(() => server?.close());

      for (const row of ROWS) {
        test(row.name, { todo: row.todo }, async () => {
          const target = typeof row.path === 'function' ? row.path(ctx) : row.path;
          const res = await server.request({
            method: row.method, path: target, headers: row.headers?.(ctx) ?? [], body: row.body,
          });
          checkResponse(res, row, mode, ctx);
        });
      }

      test('a bare OPTIONS reaches only the routes that serve it, and without the token gets no further than other methods', async () => {
        // The routes that serve OPTIONS, and how.
        const served = { '/health': 200, '/debug/diffs': 200, '/harness/execute': 204 };
        for (const p of ROUTES) {
          const proof = p === '/ws' ? ['Sec-WebSocket-Protocol', `kavrino.auth.${ctx.token}`] : tok(ctx);
          const proven = await server.request({ method: 'OPTIONS', path: p, headers: proof });
          assert.equal(proven.status, served[p] ?? 405, `${p} with the token: ${proven.status} ${proven.body}`);
          const bare = await server.request({ method: 'OPTIONS', path: p });
          // /health is public: its answer in every mode.
          const want = p === '/health' ? [200] : mode === 'required' ? [401] : [401, served[p] ?? 405];
          assert.ok(want.includes(bare.status), `${p} without the token: ${bare.status} ${bare.body}`);
        }
      });

      test('logs an accepted unauthenticated method and path once, in observe mode only', async () => {
        for (let i = 0; i < 3; i++) await server.request({ path: '/ws', headers: tok(ctx) });
        await server.request({ path: '/storage/v1/load', headers: tok(ctx) });
        await server.sync();
        const legacy = server.stderr.split('\n').filter((l) => l.includes(LEGACY));
        if (mode !== 'observe') return assert.deepEqual(legacy, []);
        assert.equal(legacy.filter((l) => l.endsWith(`${LEGACY}GET /ws`)).length, 1, server.stderr);
        // Public routes and authenticated requests are not legacy clients.
        assert.ok(!legacy.some((l) => / \/health$| GET \/storage\/v1\/load$/.test(l)), legacy.join('\n'));
      });
    });
  }
});

describe('development origins with KAVRINO_DEV', () => {
  let server;
  before(async () => { server = await startServer({ env: { KAVRINO_DEV: ' Yes ' } }); });
  after(() => server?.close());
  const cases = [
    ['http://localhost:3000', 200],
    ['http://127.0.0.1:3000', 200],
    ['http://localhost:3001', 403],
    ['https://localhost:3000', 403],
    [APP, 200],
  ];
  for (const [origin, status] of cases) {
    test(`${origin} -> ${status}`, async () => {
      const res = await server.request({ path: '/health', headers: ['Origin', origin] });
      assert.equal(res.status, status, res.body);
      assert.equal(res.headers['access-control-allow-origin'], status === 200 ? origin : undefined);
    });
  }
});

describe('refusal log', () => {
  let server;
  before(async () => { server = await startServer(); });
  after(() => server?.close());

  test('names the reason, request and its browser headers', async () => {
    const res = await server.request({
      path: '/fmt', headers: ['Origin', 'https://evil.example', 'User-Agent', 'probe/1 "q"', 'Sec-Fetch-Site', 'none'],
    });
    assert.equal(res.status, 403);
    await server.sync();
    const line = server.stderr.split('\n').find((l) => l.includes('path=/fmt '));
    assert.match(line, /\[LOCAL API\] Rejected request reason=\w+ method=GET path=\/fmt host="127\.0\.0\.1:\d+" origin="https:\/\/evil\.example" user_agent="probe\/1 \\"q\\"" sec_fetch_site="none"$/);
  });

  test('logs 1000 identical refusals once; another reason or method logs again', async () => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 16 });
    try {
      const statuses = new Map();
      let next = 0;
      const worker = async () => {
        while (next < 1000) {
          next++;
          const res = await server.request({ path: '/flood', headers: ['Origin', 'https://evil.example'], agent });
          statuses.set(res.status, (statuses.get(res.status) ?? 0) + 1);
        }
      };
      await Promise.all(Array.from({ length: 16 }, worker));
      assert.deepEqual([...statuses], [[403, 1000]]);
    } finally {
      agent.destroy();
    }
    await server.request({ path: '/flood', host: 'evil.example' });
    await server.request({ method: 'POST', path: '/flood', headers: ['Origin', 'https://evil.example'] });
    await server.sync();
    const lines = server.stderr.split('\n').filter((l) => l.includes('Rejected request') && l.includes(' path=/flood '));
    assert.equal(lines.length, 3, lines.join('\n'));
    assert.equal(lines.filter((l) => l.includes(' method=GET ') && l.includes('origin="https://evil.example"')).length, 1);
  });
});
