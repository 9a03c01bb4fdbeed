// The real Claude Code CLI (pinned in this folder's package.json) as the server's Claude
// engine, with the server, a desktop socket and a home of their own.
import { accessSync, constants } from 'node:fs';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer, makeTempDir, closeAndSweep } from './server.mjs';
import { connect, attached } from './desktop.mjs';

export const CLI = path.join(path.dirname(fileURLToPath(import.meta.url)), '../node_modules/@anthropic-ai/claude-code/bin/claude.exe');
export let missing;
try { accessSync(CLI, constants.X_OK); } catch { missing = `Claude Code CLI not installed at ${CLI} (run npm ci in tests/e2e)`; }

export const TERMINAL = ['done', 'error', 'stopped'];
const SETTLE_MS = 1500;

// The server with its Claude engine pointed at the CLI and the CLI at the mock.
// beforeStart(userData) runs once the managed CLI is in place, before the server starts.
export async function startWithCLI(api, env = {}, { beforeStart, checkDone = true } = {}) {
  const top = await makeTempDir();
  const userData = path.join(top, 'userdata');
  const project = path.join(top, 'project');
  await fs.mkdir(path.join(userData, 'claude'), { recursive: true });
  // A home of its own, as the CLI sees it too: the server must look for the CLI's files
  // there, not in the account's home.
  await fs.mkdir(path.join(top, 'home'));
  await fs.mkdir(project);
  await fs.mkdir(path.join(top, 'tmp'));
  await fs.symlink(CLI, path.join(userData, 'claude', 'claude'));
  await beforeStart?.(userData);
  const server = await startServer({
    userData,
    env: {
      KAVRINO_CLAUDE_API_PROXY_URL: `${api.url}/`,
      HOME: path.join(top, 'home'),
      XDG_CONFIG_HOME: path.join(top, 'home', '.config'),
      CODEX_HOME: path.join(top, 'home', '.codex'),
      CLAUDE_CONFIG_DIR: undefined,
      KAVRINO_DEBUG: '1',
      ANTHROPIC_AUTH_TOKEN: 'mock-token',
      IS_SANDBOX: '1', // the CLI refuses its permission flag to root otherwise
      CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
      KAVRINO_SERVICE_URL: 'http://127.0.0.1:9',
      // The CLI's MCP children outlive the server by a moment and may still write their log
      // here; the folder goes once they are gone.
      TMPDIR: path.join(top, 'tmp'),
      ...env,
    },
  });
  const ws = await attached(server, connect(server));
  // Until the managed CLI's start-up check is over a Claude prompt is refused, and on a
  // loaded machine the check can outlast a test's first prompt.
  if (checkDone) await server.claudeCheckDone();
  return {
    server, ws, project, top,
    launches: () => (server.state.stdout.match(/\[PERSISTENT\] Process started with PID: (\d+)/g) ?? []).map((l) => Number(/(\d+)/.exec(l)[1])),
    // Killing the server ends the CLI; its `mcp` children then see the end of their input
    // and exit on their own.
    close: () => closeAndSweep({ ws, server, top }),
  };
}

// Sends a prompt; resolves with every message of the chat up to its terminal one and a
// settle time after it.
export async function turn(h, chat, prompt, extra = {}, { onStart } = {}) {
  const seen = [];
  const collect = (data) => {
    const m = JSON.parse(data.toString());
    if (m.session_id === chat) seen.push(m);
  };
  h.ws.on('message', collect);
  try {
    h.ws.send(JSON.stringify({ type: 'prompt', provider: 'claude', session_id: chat, project_dir: h.project, prompt, model: 'claude-sonnet-4-5', ...extra }));
    if (onStart) await onStart();
    const deadline = Date.now() + 60000;
    while (!seen.some((m) => TERMINAL.includes(m.type))) {
      if (Date.now() > deadline) throw new Error(`no terminal message for ${chat}; got ${JSON.stringify(seen)}\n${h.server.stderr.slice(-4000)}`);
      await new Promise((r) => setTimeout(r, 50));
    }
    await new Promise((r) => setTimeout(r, SETTLE_MS));
    return seen;
  } finally {
    h.ws.off('message', collect);
  }
}

export const terminals = (msgs) => msgs.filter((m) => TERMINAL.includes(m.type));
export const agentText = (msgs) => msgs.filter((m) => m.type === 'agent_text').map((m) => JSON.stringify(m.content ?? '')).join('\n');
