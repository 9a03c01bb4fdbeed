// Regenerates the MCP server logs of this folder by running the built binary's `mcp` and
// `kavrino-harness-mcp` subcommands against a fake product endpoint on loopback, stopping
// each at one stage of its start. Usage (from tests/e2e, for its node_modules):
//   KAVRINO_BIN=<built binary> node ../../codex/supervision/testdata/mcp_logs/generate.mjs
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const BIN = process.env.KAVRINO_BIN;
const OUT = path.dirname(fileURLToPath(import.meta.url));
const KEY = 'kavrino_fixtureKey0123456789';
const TOOLS = [{ name: 'kavrino_search', description: 'x', inputSchema: { type: 'object' } }];

// The product endpoint: answers initialize; tools/list answers or never does.
function fake(toolsAnswer) {
  const server = http.createServer(async (req, res) => {
    let body = '';
    for await (const c of req) body += c;
    const rpc = JSON.parse(body);
    if (rpc.method === 'tools/list' && !toolsAnswer) return;  // stalls
    const result = rpc.method === 'initialize'
      ? { protocolVersion: rpc.params.protocolVersion, capabilities: { tools: {} }, serverInfo: { name: 'k', version: '1' } }
      : rpc.method === 'tools/list' ? { tools: TOOLS } : {};
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ jsonrpc: '2.0', id: rpc.id, result }));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

const rpc = (id, method, params = {}) => JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n';
const INIT = rpc(1, 'initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'fixture', version: '1' } });
const LIST = rpc(2, 'tools/list');

// Runs the subcommand, writes the input, waits until the log holds `until` (or the child
// ends), then ends it.
async function run(args, env, input, logFile, until) {
  const child = spawn(BIN, args, { env: { PATH: process.env.PATH, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
  child.stdout.resume();
  child.stderr.resume();
  const exited = new Promise((r) => child.once('close', r));
  child.stdin.write(input);
  const deadline = Date.now() + 15000;
  for (;;) {
    const log = await fs.readFile(logFile, 'utf8').catch(() => '');
    if ((until && log.includes(until)) || Date.now() > deadline) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  child.kill('SIGKILL');
  await exited;
}

const top = await fs.mkdtemp(path.join(os.tmpdir(), 'kavrino-fixture-'));
const userData = path.join(top, 'userdata');
await fs.mkdir(userData);
const keyFile = path.join(top, 'key.json');
await fs.writeFile(keyFile, JSON.stringify({ apiKey: KEY }), { mode: 0o600 });
const answering = await fake(true);
const stalling = await fake(false);
const envFor = (server) => ({ KAVRINO_USERDATA: userData, TMPDIR: top, KAVRINO_MCP_KEY_FILE: keyFile,
  KAVRINO_SERVICE_URL: `http://127.0.0.1:${server.address().port}`, HOME: top });

const stages = [
  ['started.log', answering, '', 'startup '],
  ['initialize.log', stalling, INIT, 'initialize requested'],
  ['tools_requested.log', stalling, INIT + LIST, 'tools/list requested'],
  ['served.log', answering, INIT + LIST, 'tools/list filtered_count='],
];
for (const [name, server, input, until] of stages) {
  const log = path.join(top, name);
  await run(['mcp', top, 'fixture-session', '0', '', log], envFor(server), input, log, until);
  await fs.copyFile(log, path.join(OUT, name));
}
// The harness reaches no server here: its start and its own tool list are enough.
for (const [name, input, until] of [['harness_started.log', '', ''], ['harness_served.log', INIT + LIST, 'tools/list served_count=']]) {
  const log = path.join(top, name);
  await run(['kavrino-harness-mcp', top, '9', log], { HOME: top, TMPDIR: top }, input, log, until || null);
  await fs.writeFile(path.join(OUT, name), await fs.readFile(log, 'utf8').catch(() => ''));
}
answering.close();
stalling.close();
await fs.rm(top, { recursive: true, force: true });
