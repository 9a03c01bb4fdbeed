// The agent MCP tool server seen from the MCP SDK client over stdio, against the SDK's
// reference server on the same machine with the same client:
//   - round trip of a tool call answered without the service (kavrino_should_playtest;
//     the reference server's echo tool), N sequential calls after a warm-up;
//   - round trip of ping;
//   - spawn to initialized: a session launch against a fake service on loopback, and an
//     external launch answering from a warm handshake cache.
// Usage: node bench/mcp_roundtrip_bench.mjs path/to/kavrino-ruroz [calls=2000] [spawns=20]
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { benchLine } from './lib/bench_line.mjs';
import { serverEnv } from './lib/server_env.mjs';

const e2e = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'tests', 'e2e', 'node_modules');
const { Client } = await import(path.join(e2e, '@modelcontextprotocol/sdk/dist/esm/client/index.js'));
const { StdioClientTransport } = await import(path.join(e2e, '@modelcontextprotocol/sdk/dist/esm/client/stdio.js'));
const everything = path.join(e2e, '@modelcontextprotocol/server-everything/dist/index.js');

const bin = path.resolve(process.argv[2] ?? '');
const calls = Number(process.argv[3] ?? 2000);
const spawns = Number(process.argv[4] ?? 20);
if (!fs.existsSync(bin)) throw new Error('usage: node bench/mcp_roundtrip_bench.mjs path/to/kavrino-ruroz [calls] [spawns]');

const top = fs.mkdtempSync(path.join(os.tmpdir(), 'kavrino-mcp-bench-'));
const userData = path.join(top, 'userdata');
fs.mkdirSync(userData);
const keyFile = path.join(top, 'key.json');
fs.writeFileSync(keyFile, JSON.stringify({ apiKey: 'kavrino_benchKey0123456789' }), { mode: 0o600 });

// The product's MCP endpoint: answers initialize at once.
const service = http.createServer(async (req, res) => {
  let body = '';
  for await (const c of req) body += c;
  const rpc = JSON.parse(body);
  const result = rpc.method === 'initialize'
    ? { protocolVersion: rpc.params.protocolVersion, capabilities: { tools: {} }, serverInfo: { name: 'svc', version: '1' } }
    : rpc.method === 'tools/list' ? { tools: [] } : {};
  res.writeHead(200, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify({ jsonrpc: '2.0', id: rpc.id, result }));
});
await new Promise((resolve) => service.listen(0, '127.0.0.1', resolve));
const serviceURL = `http://127.0.0.1:${service.address().port}`;

const env = (extra = {}) => serverEnv(top, { TMPDIR: top, KAVRINO_USERDATA: userData, KAVRINO_SERVICE_URL: serviceURL,
  KAVRINO_MCP_KEY_FILE: keyFile, ...extra });
const ours = { command: bin, args: ['mcp', top, 'bench-session', '1', '', ''], env: env() };
const external = { command: bin, args: ['mcp', '--kavrino-external-mcp'], env: env() };
const reference = { command: process.execPath, args: [everything, 'stdio'], env: { PATH: process.env.PATH } };

async function open(spec) {
  const client = new Client({ name: 'bench', version: '1.0.0' });
  const t0 = performance.now();
  await client.connect(new StdioClientTransport({ ...spec, stderr: 'ignore' }));
  return { client, ms: performance.now() - t0 };
}

function summary(samples) {
  const s = [...samples].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { p50: at(0.5), p90: at(0.9), p99: at(0.99), max: s[s.length - 1] };
}
// One line per statistic, ours beside the peer's figure on the same work.
function lines(what, ours, peer, theirs) {
  for (const stat of ['p50', 'p90', 'p99', 'max']) {
    benchLine({ what: `${what} ${stat}`, ours: ours[stat], unit: 'ms', peer, peerValue: theirs[stat] });
  }
}

async function roundTrips(spec, call) {
  const { client } = await open(spec);
  for (let i = 0; i < 200; i++) await call(client);
  const samples = [];
  for (let i = 0; i < calls; i++) {
    const t0 = performance.now();
    await call(client);
    samples.push(performance.now() - t0);
  }
  await client.close();
  return summary(samples);
}

async function spawnTimes(spec) {
  const samples = [];
  for (let i = 0; i < spawns; i++) {
    const { client, ms } = await open(spec);
    samples.push(ms);
    await client.close();
  }
  return summary(samples);
}

async function exitTimes(command) {
  const samples = [];
  for (let i = 0; i < spawns; i++) {
    const t0 = performance.now();
    await new Promise((resolve) => {
      const child = spawn(command, command === bin ? ['mcp'] : [], { stdio: ['ignore', 'ignore', 'ignore'], env: env() });
      child.on('close', resolve);
    });
    samples.push(performance.now() - t0);
  }
  return summary(samples);
}

const localTool = (c) => c.callTool({ name: 'kavrino_should_playtest', arguments: {} });
const echo = (c) => c.callTool({ name: 'echo', arguments: { message: 'hi' } });
const ping = (c) => c.ping();

// Measured in this order; printed once the peer's figures are in.
const localOurs = await roundTrips(ours, localTool);
const localPeer = await roundTrips(reference, echo);
const pingOurs = await roundTrips(ours, ping);
const pingPeer = await roundTrips(reference, ping);
// The first external launch fills the handshake cache (and the helper copy); later ones are warm.
await (await open(external)).client.close();
const sessionLaunch = await spawnTimes(ours);
const externalLaunch = await spawnTimes(external);
// The same, started as the helper copy itself, which runs in place: without the hand-over
// (hashing both executables, starting the copy).
const helper = path.join(path.dirname(bin), 'kavrino-ruroz-helper');
const helperLaunch = fs.existsSync(helper) ? await spawnTimes({ ...external, command: helper }) : null;
// Start and exit with no input at all: what loading the executable costs here.
const exitOurs = await exitTimes(bin);
const exitTrue = await exitTimes('/bin/true');
const launchPeer = await spawnTimes(reference);

console.log(`MCP over stdio: ${calls} sequential calls after 200 warm-up calls; ${spawns} launches each`);
lines('MCP local tool call (should_playtest vs echo)', localOurs, 'server-everything', localPeer);
lines('MCP ping (ours forwarded to the fake service)', pingOurs, 'server-everything', pingPeer);
lines('MCP spawn->initialized, session launch', sessionLaunch, 'server-everything', launchPeer);
lines('MCP spawn->initialized, external warm cache', externalLaunch, 'server-everything', launchPeer);
if (helperLaunch) lines('MCP spawn->initialized, helper copy warm cache', helperLaunch, 'server-everything', launchPeer);
lines('MCP spawn->exit, empty input', exitOurs, '/bin/true', exitTrue);

service.close();
fs.rmSync(top, { recursive: true, force: true });
