// JSON-RPC faults as the three stdio MCP servers (`mcp`, `obsidian-mcp`,
// `kavrino-harness-mcp`) answer them: over raw stdio each by its code and with the
// request's id, and through the official MCP SDK client, which is what the agents use.
// Shapes the SDK client cannot send (ids it did not make, batches) go as raw lines.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { EmptyResultSchema, McpError } from '@modelcontextprotocol/sdk/types.js';
import { BIN, makeTempDir, privateUserFolders } from './lib/server.mjs';
import { initializeAnswer, mcpKit } from './lib/mcp.mjs';

const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});
const { fakeService, folders, rawSession, connect } = mcpKit(cleanups);

async function tempDir() {
  const dir = await makeTempDir();
  cleanups.push(() => fs.rm(dir, { recursive: true, force: true }));
  return dir;
}

function childEnv(tmp) {
  const env = { ...privateUserFolders(), TMPDIR: tmp };
  for (const k of ['ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS']) if (process.env[k]) env[k] = process.env[k];
  return env;
}

// The binary with args over raw stdio: the input written, the answer lines as written.
function rawLines(args, env, input) {
  return new Promise((resolve, reject) => {
    const child = spawn(BIN, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.setEncoding('utf8').on('data', (d) => { out += d; });
    child.stderr.setEncoding('utf8').on('data', (d) => { err += d; });
    child.once('error', reject);
    child.once('close', (code) => {
      if (code !== 0) return reject(new Error(`exit ${code}\n${err}`));
      resolve(out.trimEnd().split('\n').filter(Boolean));
    });
    child.stdin.end(input);
  });
}

// The same with one line per request and the answers parsed.
async function rawAnswers(args, env, lines) {
  return (await rawLines(args, env, `${lines.join('\n')}\n`)).map((l) => JSON.parse(l));
}

// The SDK client, connected (initialize done) to the binary with args.
async function sdkClient(args, env) {
  const transport = new StdioClientTransport({ command: BIN, args, env, stderr: 'pipe' });
  const client = new Client({ name: 'protocol-e2e', version: '1.0.0' });
  await client.connect(transport);
  cleanups.push(() => client.close());
  return client;
}

// One request line per case. (Lines without an id are notifications, which each server
// treats as it always has.)
const invalid = (id, message) => ({ jsonrpc: '2.0', id, error: { code: -32600, message } });
const CASES = [
  { name: 'no method', line: '{"jsonrpc":"2.0","id":1,"params":{}}', want: invalid(1, 'Invalid Request: method is missing') },
  { name: 'jsonrpc "1.0"', line: '{"jsonrpc":"1.0","id":"two","method":"tools/list"}', want: invalid('two', 'Invalid Request: jsonrpc must be "2.0"') },
  { name: 'no jsonrpc', line: '{"id":3,"method":"tools/list"}', want: invalid(3, 'Invalid Request: jsonrpc must be "2.0"') },
  { name: 'jsonrpc null', line: '{"jsonrpc":null,"id":4,"method":"ping"}', want: invalid(4, 'Invalid Request: jsonrpc must be "2.0"') },
  // The id of a line that does not decode as a request is not trusted: null, as for a parse error.
  { name: 'method not a string', line: '{"jsonrpc":"2.0","id":5,"method":7}', want: invalid(null, 'Invalid Request') },
  { name: 'ping', line: '{"jsonrpc":"2.0","id":6,"method":"ping"}', want: { jsonrpc: '2.0', id: 6, result: {} } },
];
const UNKNOWN_METHOD = '{"jsonrpc":"2.0","id":7,"method":"bogus/method"}';
const unknownMethod = (message) => ({ jsonrpc: '2.0', id: 7, error: { code: -32601, message } });

function assertTable(answers, unknown) {
  assert.equal(answers.length, CASES.length + 1, JSON.stringify(answers));
  CASES.forEach((c, i) => assert.deepEqual(answers[i], c.want, c.name));
  assert.deepEqual(answers.at(-1), unknown, 'unknown method');
}

describe('JSON-RPC faults by their codes', { concurrency: true }, () => {
  test('mcp: invalid requests answered here, never forwarded; an unknown method is the service\'s -32601', async () => {
    const dirs = await folders();
    const svc = await fakeService((rpc) => ({ error: { code: -32601, message: `Method not found: ${rpc.method}` } }));
    const { code, out, err } = await rawSession(dirs, svc.url, `${[...CASES.map((c) => c.line), UNKNOWN_METHOD].join('\n')}\n`);
    assert.equal(code, 0, err);
    assertTable(out.trimEnd().split('\n').map((l) => JSON.parse(l)), unknownMethod('Method not found: bogus/method'));
    const caseIDs = CASES.map((c) => JSON.parse(c.line).id);
    assert.deepEqual(svc.seen.filter((s) => caseIDs.includes(s.rpc.id)), []);
    assert.equal(svc.seen.filter((s) => s.rpc.method === 'bogus/method').length, 1);
  });

  test('obsidian-mcp', async () => {
    const top = await tempDir();
    await fs.mkdir(path.join(top, 'vault'));
    const answers = await rawAnswers(['obsidian-mcp', path.join(top, 'vault')], childEnv(top), [...CASES.map((c) => c.line), UNKNOWN_METHOD]);
    assertTable(answers, unknownMethod('method not found: bogus/method'));
  });

  test('kavrino-harness-mcp, with -32602 for a call of an unknown tool or of no tool', async () => {
    const workdir = await tempDir();
    const calls = [
      '{"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"run_shell","arguments":{"cmd":"ls"}}}',
      '{"jsonrpc":"2.0","id":"nine","method":"tools/call","params":{"arguments":{"cmd":"ls"}}}',
    ];
    // Port 9: nothing listens there, and nothing here may reach the main server.
    const answers = await rawAnswers(['kavrino-harness-mcp', workdir, '9'], childEnv(workdir), [...CASES.map((c) => c.line), UNKNOWN_METHOD, ...calls]);
    const [unknownTool, noName] = answers.splice(-2);
    assertTable(answers, unknownMethod('method not found: bogus/method'));
    assert.deepEqual(unknownTool, { jsonrpc: '2.0', id: 8, error: { code: -32602, message: 'unknown kavrino harness tool: run_shell' } });
    assert.deepEqual(noName, { jsonrpc: '2.0', id: 'nine', error: { code: -32602, message: 'invalid tools/call params: name is required' } });

    // The SDK client rejects such a call with the code, as for any invalid params.
    const client = await sdkClient(['kavrino-harness-mcp', workdir, '9'], childEnv(workdir));
    const refused = await client.callTool({ name: 'run_shell', arguments: { cmd: 'ls' } }).then(() => null, (e) => e);
    assert.ok(refused instanceof McpError, String(refused));
    assert.equal(refused.code, -32602);
  });
});

// JSON-RPC 2.0's own rules, the same on every server: each line and the answer it must
// get, byte for byte ('' for none). Every request that is served is a ping, which each
// server answers itself.
const pong = (id) => `{"jsonrpc":"2.0","id":${id},"result":{}}`;
const BAD_ID = '{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: id must be a string, a number or null"}}';
const badParams = (id) => `{"jsonrpc":"2.0","id":${id},"error":{"code":-32600,"message":"Invalid Request: params must be an object or an array"}}`;
const notFound = (id, method) => `{"jsonrpc":"2.0","id":${id},"error":{"code":-32601,"message":"method not found: ${method}"}}`;
const NO_REQUEST = '{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}}';
const RULES = [
  // Ids: a string, a number (as spelled) and null are echoed; any other type is refused with a null id.
  ['{"jsonrpc":"2.0","id":"s","method":"ping"}', pong('"s"')],
  ['{"jsonrpc":"2.0","id":1.50,"method":"ping"}', pong('1.50')],
  ['{"jsonrpc":"2.0","id":-2e3,"method":"ping"}', pong('-2e3')],
  ['{"jsonrpc":"2.0","id":null,"method":"ping"}', pong('null')],
  ['{"jsonrpc":"2.0","id":true,"method":"ping"}', BAD_ID],
  ['{"jsonrpc":"2.0","id":false,"method":"ping"}', BAD_ID],
  ['{"jsonrpc":"2.0","id":{},"method":"ping"}', BAD_ID],
  ['{"jsonrpc":"2.0","id":[],"method":"ping"}', BAD_ID],
  ['{"jsonrpc":"2.0","id":[1],"method":"ping","params":5}', BAD_ID],
  ['{"jsonrpc":"2.0","id":true,"method":"notifications/initialized"}', BAD_ID],
  // A notification's name with an id is a request that no server serves; without an id
  // any message with a method is a notification, never answered nor served.
  ['{"jsonrpc":"2.0","id":5,"method":"notifications/initialized"}', notFound(5, 'notifications/initialized')],
  ['{"jsonrpc":"2.0","id":"c","method":"notifications/cancelled","params":{"requestId":1}}', notFound('"c"', 'notifications/cancelled')],
  ['{"jsonrpc":"2.0","method":"notifications/initialized"}', ''],
  ['{"jsonrpc":"2.0","method":"ping"}', ''],
  ['{"jsonrpc":"2.0","method":"tools/list","params":5}', ''],
  ['{"jsonrpc":"1.0","method":"tools/call","params":{"name":"write_note","arguments":{"path":"n","content":"x"}}}', ''],
  ['{"jsonrpc":"2.0","params":{}}', '{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: method is missing"}}'],
  // Params: an object or an array; null counts as none.
  ['{"jsonrpc":"2.0","id":20,"method":"ping","params":5}', badParams(20)],
  ['{"jsonrpc":"2.0","id":21,"method":"ping","params":"x"}', badParams(21)],
  ['{"jsonrpc":"2.0","id":22,"method":"tools/list","params":true}', badParams(22)],
  ['{"jsonrpc":"2.0","id":23,"method":"ping","params":null}', pong(23)],
  ['{"jsonrpc":"2.0","id":24,"method":"ping","params":[]}', pong(24)],
  // No batches: an array is no request object, answered once with a null id.
  ['[{"jsonrpc":"2.0","id":30,"method":"ping"}]', NO_REQUEST],
  ['[]', NO_REQUEST],
];
const RULE_INPUT = `${RULES.map(([line]) => line).join('\n')}\n`;
const RULE_ANSWERS = RULES.map(([, answer]) => answer).filter(Boolean);

// What the SDK client can send: a request named like a notification, params that are no
// structure, and notifications of a request's name, whose answer it could not even read.
async function sdkRules(client) {
  const unreadable = [];
  client.onerror = (e) => unreadable.push(String(e));
  const refusedWith = (request) => client.request(request, EmptyResultSchema).then(() => 'served', (e) => (e instanceof McpError ? e.code : String(e)));
  assert.equal(await refusedWith({ method: 'notifications/initialized' }), -32601);
  for (const params of [5, 'x', true]) assert.equal(await refusedWith({ method: 'ping', params }), -32600, JSON.stringify(params));
  for (const params of [[], {}]) assert.equal(await refusedWith({ method: 'ping', params }), 'served', JSON.stringify(params));
  await client.notification({ method: 'ping' });
  await client.notification({ method: 'tools/list', params: 5 });
  // Answers come in order: once this one is in, an answer to either notification would be too.
  await client.ping();
  assert.deepEqual(unreadable, []);
}

describe('JSON-RPC 2.0 rules before any dispatch', { concurrency: true }, () => {
  test('mcp: answered here, nothing forwarded to the service', async () => {
    const dirs = await folders();
    const svc = await fakeService((rpc) => (rpc.method === 'initialize' ? initializeAnswer(rpc) : { result: { tools: [] } }));
    const { code, out, err } = await rawSession(dirs, svc.url, RULE_INPUT);
    assert.equal(code, 0, err);
    assert.deepEqual(out.trimEnd().split('\n'), RULE_ANSWERS);
    assert.deepEqual(svc.seen.map((s) => s.rpc), []);

    const client = await connect(dirs, svc.url);
    const before = svc.seen.length;
    await sdkRules(client);
    assert.deepEqual(svc.seen.slice(before).map((s) => s.rpc), []);
  });

  test('obsidian-mcp', async () => {
    const top = await tempDir();
    const vault = path.join(top, 'vault');
    await fs.mkdir(vault);
    const answers = await rawLines(['obsidian-mcp', vault], childEnv(top), RULE_INPUT);
    assert.deepEqual(answers, RULE_ANSWERS);
    // The write_note notification among them wrote nothing.
    assert.deepEqual(await fs.readdir(vault), []);
    await sdkRules(await sdkClient(['obsidian-mcp', vault], childEnv(top)));
  });

  test('kavrino-harness-mcp', async () => {
    const workdir = await tempDir();
    const answers = await rawLines(['kavrino-harness-mcp', workdir, '9'], childEnv(workdir), RULE_INPUT);
    assert.deepEqual(answers, RULE_ANSWERS);
    await sdkRules(await sdkClient(['kavrino-harness-mcp', workdir, '9'], childEnv(workdir)));
  });
});
