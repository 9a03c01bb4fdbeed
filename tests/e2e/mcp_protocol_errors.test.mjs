// JSON-RPC faults as the three stdio MCP servers (`mcp`, `obsidian-mcp`,
// `kavrino-harness-mcp`) answer them: over raw stdio each by its code and with the
// request's id, and through the official MCP SDK client, which is what the agents use.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import { BIN, makeTempDir, privateUserFolders } from './lib/server.mjs';
import { mcpKit } from './lib/mcp.mjs';

const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});
const { fakeService, folders, rawSession } = mcpKit(cleanups);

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

// The binary with args over raw stdio: the lines written, the answer lines parsed.
function rawAnswers(args, env, lines) {
  return new Promise((resolve, reject) => {
    const child = spawn(BIN, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.setEncoding('utf8').on('data', (d) => { out += d; });
    child.stderr.setEncoding('utf8').on('data', (d) => { err += d; });
    child.once('error', reject);
    child.once('close', (code) => {
      if (code !== 0) return reject(new Error(`exit ${code}\n${err}`));
      resolve(out.trimEnd().split('\n').filter(Boolean).map((l) => JSON.parse(l)));
    });
    child.stdin.end(`${lines.join('\n')}\n`);
  });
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
    const transport = new StdioClientTransport({ command: BIN, args: ['kavrino-harness-mcp', workdir, '9'], env: childEnv(workdir), stderr: 'pipe' });
    const client = new Client({ name: 'protocol-e2e', version: '1.0.0' });
    await client.connect(transport);
    cleanups.push(() => client.close());
    const refused = await client.callTool({ name: 'run_shell', arguments: { cmd: 'ls' } }).then(() => null, (e) => e);
    assert.ok(refused instanceof McpError, String(refused));
    assert.equal(refused.code, -32602);
  });
});
