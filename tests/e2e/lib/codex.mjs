// The real Codex CLI (pinned in this folder's package.json) as the server's Codex engine.
// Each start gets a private folder: HOME, CODEX_HOME, XDG_CONFIG_HOME, TMPDIR, the user
// data folder and a project, and a bin folder first on PATH whose `codex` (and, when
// asked, the code-mode host beside it) links to the native binaries. CODEX_HOME holds a
// config.toml that makes the model mock the provider, without retries; the product's
// hosts point at a fake service. close() fails the test when a process the server started
// is left.
import { accessSync, constants } from 'node:fs';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer, makeTempDir, processesNaming, closeAndSweep } from './server.mjs';

export { processesNaming };
import { connect, attached } from './desktop.mjs';
import http from 'node:http';
import { initializeAnswer } from './mcp.mjs';
import { startMockResponsesAPI } from './mock_responses_api.mjs';

const NATIVE = path.join(path.dirname(fileURLToPath(import.meta.url)),
  '../node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin');
export const CODEX = path.join(NATIVE, 'codex');
export const CODE_MODE_HOST = path.join(NATIVE, 'codex-code-mode-host');

// Why the real-Codex tests cannot run here, or undefined.
export function codexMissing() {
  try {
    accessSync(CODEX, constants.X_OK);
    return undefined;
  } catch {
    return `Codex CLI not installed at ${CODEX} (run npm ci in tests/e2e)`;
  }
}

// codexBinary replaces the real CLI (the scripted fake app-server; api may then be null).
export async function startWithCodex(api, { codeModeHost = false, service, env = {}, codexBinary = CODEX } = {}) {
  const top = await makeTempDir();
  const dirs = {
    home: path.join(top, 'home'), codexHome: path.join(top, 'codex-home'), config: path.join(top, 'config'),
    tmp: path.join(top, 'tmp'), userData: path.join(top, 'userdata'), project: path.join(top, 'project'),
    bin: path.join(top, 'bin'),
  };
  for (const d of Object.values(dirs)) await fs.mkdir(d, { recursive: true });
  await fs.symlink(codexBinary, path.join(dirs.bin, 'codex'));
  if (codeModeHost) await fs.symlink(CODE_MODE_HOST, path.join(dirs.bin, 'codex-code-mode-host'));
  await fs.writeFile(path.join(dirs.codexHome, 'config.toml'), [
    'model = "gpt-5.4"',
    'model_provider = "mock"',
    '[model_providers.mock]',
    'name = "mock"',
    `base_url = "${api?.url ?? 'http://127.0.0.1:9'}/v1"`,
    'wire_api = "responses"',
    'request_max_retries = 0',
    'stream_max_retries = 0',
    '',
  ].join('\n'));
  const serviceURL = service ?? 'http://127.0.0.1:9';
  const serverEnv = {
    HOME: dirs.home,
    CODEX_HOME: dirs.codexHome,
    XDG_CONFIG_HOME: dirs.config,
    TMPDIR: dirs.tmp,
    PATH: `${dirs.bin}:${process.env.PATH}`,
    KAVRINO_SERVICE_URL: serviceURL,
    KAVRINO_SERVICE_TEST_URL: serviceURL,
    KAVRINO_EDGE_URL: `${serviceURL}/edge`,
    ...env,
  };
  const server = await startServer({ userData: dirs.userData, env: serverEnv });
  const ws = await attached(server, connect(server));
  const h = {
    server, ws, top, ...dirs,
    // Pids of the app-servers started so far.
    appServers: () => [...h.server.stderr.matchAll(/\[CODEX\]\[APP-SERVER\] started pid=(\d+)/g)].map((m) => Number(m[1])),
    // Stops the server (its app-servers go with it) and starts a new one on the same
    // folders, with a new desktop connection; beforeStart runs while none is up.
    restart: async ({ beforeStart } = {}) => {
      h.ws.close();
      await h.server.close();
      // The engines the server ended may still be dying; one that lives on holds its
      // threads, and the next server's resume of them would be refused as a second writer.
      const left = await processesNaming(top, 20000);
      assert.deepEqual(left, [], 'processes of the stopped server are still running');
      await beforeStart?.();
      h.server = await startServer({ userData: dirs.userData, env: serverEnv });
      h.ws = await attached(h.server, connect(h.server));
    },
    close: () => closeAndSweep({ ws: h.ws, server: h.server, top }),
  };
  return h;
}

// startWithCodex with a model mock of its own (h.api) that answers with respond and
// closes with the server: tests that each use one run side by side.
export async function startWithOwnModel(respond = () => undefined, opts = {}) {
  const api = await startMockResponsesAPI({ respond });
  let h;
  try {
    h = await startWithCodex(api, opts);
  } catch (e) {
    await api.close();
    throw e;
  }
  const closeServer = h.close;
  return Object.assign(h, { api, close: async () => { try { await closeServer(); } finally { await api.close(); } } });
}

// The product's service: its MCP endpoint, where the `mcp` subcommand that Codex starts
// lists its one tool and answers its calls; anything else (package and prompt fetches) is
// not found.
export async function startFakeService() {
  const server = http.createServer(async (req, res) => {
    let body = '';
    for await (const chunk of req) body += chunk;
    let rpc;
    try { rpc = JSON.parse(body); } catch {}
    if (req.method !== 'POST' || !rpc?.method) {
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end('{}');
      return;
    }
    let answer = { result: {} };
    if (rpc.method === 'initialize') answer = initializeAnswer(rpc);
    if (rpc.method === 'tools/list') {
      answer = { result: { tools: [{ name: 'kavrino_listchildren', description: 'List children', inputSchema: { type: 'object', properties: {} } }] } };
    }
    if (rpc.method === 'tools/call') {
      answer = { result: { content: [{ type: 'text', text: 'Workspace, Lighting' }] } };
    }
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ jsonrpc: '2.0', id: rpc.id, ...answer }));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}
