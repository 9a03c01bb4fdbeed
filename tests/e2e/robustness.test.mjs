// Bad input that must not take the server down, path cleaning, and a token file that is
// missing its usual shape when the server starts.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { TOKEN_FILE, makeTempDir, rawExchange, startServer } from './lib/server.mjs';

const MiB = 1024 * 1024;

describe('bad clients', () => {
  let server;
  let host;
  before(async () => {
    server = await startServer();
    host = `127.0.0.1:${server.port}`;
  });
  after(() => server?.close());
  afterEach(async () => {
    const res = await server.request({ path: '/health' });
    assert.equal(res.status, 200, server.stderr);
  });

  const raw = [
    { name: 'malformed request line', data: () => 'GARBAGE\r\n\r\n', status: 400 },
    { name: '2 MiB header', data: () => `GET /health HTTP/1.1\r\nHost: ${host}\r\nX-Big: ${'a'.repeat(2 * MiB)}\r\n\r\n`, status: 431 },
    { name: 'nothing sent', data: () => undefined, endAfterWrite: true, status: null },
    { name: 'header cut off', data: () => `GET /health HTTP/1.1\r\nHost: 127`, endAfterWrite: true, status: null },
    {
      name: 'body shorter than its length',
      data: () => `POST /path-mapping HTTP/1.1\r\nHost: ${host}\r\nX-Kavrino-Local-Token: ${server.token()}\r\nContent-Length: 100\r\n\r\n{"a":`,
      endAfterWrite: true,
    },
  ];
  for (const { name, data, endAfterWrite, status } of raw) {
    test(name, async () => {
      const res = await rawExchange(server.port, data(), { endAfterWrite });
      assert.ok(res.closed, `connection left open: ${res.text}`);
      if (status === null) assert.equal(res.text, '');
      else if (status !== undefined) assert.match(res.text, new RegExp(`^HTTP/1\\.1 ${status} `));
    });
  }

  const redirects = [
    ['//health', 301, '/health'],
    ['//health?x=1', 301, '/health?x=1'],
    ['/a/../health', 301, '/health'],
    ['/health/', 404, undefined],
  ];
  for (const [target, status, location] of redirects) {
    test(`${target} -> ${status}`, async () => {
      const res = await server.request({ path: target, headers: ['X-Kavrino-Local-Token', server.token()] });
      assert.equal(res.status, status);
      assert.equal(res.headers.location, location);
    });
  }
});

// The server prepares the user data folder, then runs fn with it.
async function startWithTokenFile(prepare, opts, fn) {
  const userData = await makeTempDir();
  try {
    const tokenPath = path.join(userData, TOKEN_FILE);
    await prepare(tokenPath);
    const server = await startServer({ userData, ...opts });
    try {
      await fn(server, tokenPath);
    } finally {
      await server.close();
    }
  } finally {
    await fs.rm(userData, { recursive: true, force: true });
  }
}

describe('token file at start', { concurrency: true }, () => {
  test('a folder in its place: server runs, token routes stay locked', () => startWithTokenFile(
    (p) => fs.mkdir(p),
    { mode: 'required' },
    async (server, tokenPath) => {
      const health = await server.request({ path: '/health' });
      assert.equal(health.status, 200);
      assert.equal(JSON.parse(health.body).local_auth_mode, 'required');
      assert.ok((await fs.stat(tokenPath)).isDirectory());
      const guess = '0'.repeat(64);
      const locked = [
        { path: '/nope' },
        { path: '/nope', headers: ['X-Kavrino-Local-Token', guess] },
        { path: '/storage/v1/load', headers: ['X-Kavrino-Local-Token', guess] },
        { method: 'POST', path: '/attachments/upload', headers: ['X-Kavrino-Local-Token', ''] },
        { path: '/ws', headers: ['Sec-WebSocket-Protocol', `kavrino.auth.${guess}`] },
        { method: 'POST', path: '/path-mapping', body: '{}' },
      ];
      for (const req of locked) {
        const res = await server.request(req);
        assert.equal(res.status, 401, `${req.method ?? 'GET'} ${req.path}: ${res.body}`);
      }
    },
  ));

  const invalid = [['zz\n'], [''], [`${'a'.repeat(63)}\n`], [`${'a'.repeat(64)}x\n`]];
  for (const [content] of invalid) {
    test(`invalid content ${JSON.stringify(content.slice(0, 8))}... is replaced`, () => startWithTokenFile(
      async (p) => fs.writeFile(p, content, { mode: 0o644 }),
      {},
      async (server, tokenPath) => {
        const text = await fs.readFile(tokenPath, 'utf8');
        assert.match(text, /^[0-9a-f]{64}\n$/);
        assert.equal((await fs.stat(tokenPath)).mode & 0o777, 0o600);
        const withToken = await server.request({ path: '/nope', headers: ['X-Kavrino-Local-Token', text.trim()] });
        assert.equal(withToken.status, 404);
        assert.equal((await server.request({ path: '/nope' })).status, 401);
      },
    ));
  }

  test('valid token with surrounding blanks is kept', () => {
    const token = 'c0ffee'.padEnd(64, '7');
    const content = `  ${token} \n\n`;
    return startWithTokenFile(
      (p) => fs.writeFile(p, content, { mode: 0o600 }),
      {},
      async (server, tokenPath) => {
        assert.equal(await fs.readFile(tokenPath, 'utf8'), content);
        assert.equal((await server.request({ path: '/nope', headers: ['X-Kavrino-Local-Token', token] })).status, 404);
      },
    );
  });
});
