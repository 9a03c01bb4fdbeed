// requestscript of a 100 KB script through the `mcp` subcommand (MCP SDK client over
// stdio) against the fake place, beside a call of a tool without steps answered by the
// same fake with the same 100 KB text: the difference is the local post-processing
// (decision, mirror write, baseline record, contract text). Posts to the local server go
// to a closed port and fail at once.
// Usage: node bench/requestscript_bench.mjs path/to/kavrino-ruroz [calls=200]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { benchLine } from './lib/bench_line.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const e2e = path.join(here, '..', 'tests', 'e2e');
const { Client } = await import(path.join(e2e, 'node_modules/@modelcontextprotocol/sdk/dist/esm/client/index.js'));
const { StdioClientTransport } = await import(path.join(e2e, 'node_modules/@modelcontextprotocol/sdk/dist/esm/client/stdio.js'));
const { startFakePlace } = await import(path.join(e2e, 'lib/fake_place.mjs'));

const bin = path.resolve(process.argv[2] ?? '');
const calls = Number(process.argv[3] ?? 200);
if (!fs.existsSync(bin)) throw new Error('usage: node bench/requestscript_bench.mjs path/to/kavrino-ruroz [calls]');

const source = 'local x = game:GetService("Players")\n'.repeat(2700).slice(0, 100 * 1024);
const place = await startFakePlace({ placeId: '42', scripts: { 'game.Workspace.Big': { source, className: 'Script' } } });
place.hooks.toolText = () => source;
const top = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrino-requestscript-bench-'));
const keyFile = path.join(top, 'key.json');
fs.writeFileSync(keyFile, JSON.stringify({ apiKey: 'kavrino_benchKey0123456789' }), { mode: 0o600 });
fs.mkdirSync(path.join(top, 'userdata'));
const env = { PATH: process.env.PATH, TMPDIR: top, HOME: top, KAVRINO_USERDATA: path.join(top, 'userdata'),
  KAVRINO_SERVICE_URL: place.url, KAVRINO_MCP_KEY_FILE: keyFile, PORT: '1' };
const client = new Client({ name: 'bench', version: '1.0.0' });
await client.connect(new StdioClientTransport({ command: bin, args: ['mcp', top, 'bench', '1', '', ''], env, stderr: 'ignore' }));
await client.listTools();

async function p50(name, args) {
  const ms = [];
  for (let i = 0; i < calls; i++) {
    const t0 = performance.now();
    await client.callTool({ name, arguments: args });
    ms.push(performance.now() - t0);
  }
  ms.sort((a, b) => a - b);
  return ms[Math.floor(ms.length / 2)];
}

await p50('kavrino_plain_tool', {});
const plain = await p50('kavrino_plain_tool', {});
const request = await p50('kavrino_sourcecontrol_requestscript', { path: 'game.Workspace.Big' });
benchLine({ what: 'requestscript of a 100 KB script, p50', ours: request, unit: 'ms', peer: 'plain tool same text', peerValue: plain });
benchLine({ what: 'requestscript post-processing (p50 difference)', ours: request - plain, unit: 'ms' });
await client.close();
await place.close();
fs.rmSync(top, { recursive: true, force: true });
