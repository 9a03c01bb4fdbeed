// The three stdio MCP servers of the built binary, started as a test's child with its own
// folders: their command lines, and a child whose answers are read by id.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { BIN } from './server.mjs';

export const STDIO_SERVERS = [
  { name: 'mcp', args: (top) => ['mcp', top, 'session-1', '2', '', path.join(top, 'mcp.log')] },
  { name: 'kavrino-harness-mcp', args: (top) => ['kavrino-harness-mcp', top, '9'] },
  { name: 'obsidian-mcp', args: (top) => ['obsidian-mcp', top] },
];

export const initLine = (id) => JSON.stringify({ jsonrpc: '2.0', id, method: 'initialize', params: { protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'e2e', version: '1' } } });

// The environment of a server whose every folder is top, with no service or Studio to reach.
export function stdioEnv(top, asan = process.env.ASAN_OPTIONS) {
  const e = { PATH: process.env.PATH, HOME: top, TMPDIR: top, KAVRINO_USERDATA: top, KAVRINO_SERVICE_URL: 'http://127.0.0.1:1', KAVRINO_STUDIO_MCP_ADDR: '127.0.0.1:9' };
  if (asan) e.ASAN_OPTIONS = asan;
  for (const k of ['LSAN_OPTIONS', 'UBSAN_OPTIONS']) if (process.env[k]) e[k] = process.env[k];
  return e;
}

// Starts the server with args in top; resolves nothing, returns { child, out, lines, answer,
// exited }: out() what it wrote so far, lines() its answers, answer(id, ms) the answer to id
// (undefined after ms), exited the promise of its exit code.
export function startStdioServer(args, top, env) {
  const child = spawn(BIN, args, { env, cwd: top, stdio: ['pipe', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.resume();
  const exited = new Promise((resolve) => child.once('close', resolve));
  const lines = () => out.split('\n').filter((l) => l.trim()).map((l) => JSON.parse(l));
  const answer = async (id, ms = 60000) => {
    const deadline = Date.now() + ms;
    while (!lines().some((l) => l.id === id) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 25));
    return lines().find((l) => l.id === id);
  };
  return { child, out: () => out, lines, answer, exited };
}
