// The user's MCP servers in a Claude chat against the built binary: the real Claude Code
// CLI (pinned) against a mock Messages API calls the user's stdio server (MCP SDK) and
// runs Bash, and the secret configured for the server never reaches the configuration
// file, the agent's shell, the logs or a command line. An unstartable server is named in
// the chat once per CLI process.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { accessSync, constants } from 'node:fs';
import { createHash } from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startServer, makeTempDir, closeAndSweep, DEBUG_LOG } from './lib/server.mjs';
import { connect, attached } from './lib/desktop.mjs';
import { startMockMessagesAPI, isConversation, lastUserText } from './lib/mock_messages_api.mjs';
import { KEY } from './lib/mcp.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const CLI = path.join(HERE, 'node_modules/@anthropic-ai/claude-code/bin/claude.exe');
const USER_SERVER = path.join(HERE, 'lib/user_stdio_mcp_server.mjs');
let missing;
try { accessSync(CLI, constants.X_OK); } catch { missing = `Claude Code CLI not installed at ${CLI} (run npm ci in tests/e2e)`; }

const SECRET = 'sk-user-secret-0123456789abcdef';
const OTHER_SECRET = 'sk-user-secret-changed-98765';
const sha = (v) => createHash('sha256').update(v).digest('hex');
const TERMINAL = ['done', 'error', 'stopped'];
const toolResults = (req) => (req.messages ?? []).flatMap((m) => (Array.isArray(m.content) ? m.content : [])).filter((b) => b.type === 'tool_result');

function servers(secret) {
  return [
    { name: 'vault', enabled: true, command: process.execPath, args: [USER_SERVER, 'VAULT_TOKEN', sha(secret)], env: { VAULT_TOKEN: `VAULT_TOKEN=${secret}` } },
    { name: 'broken', enabled: true, command: '/nonexistent/user-mcp-server' },
  ];
}

// Per prompt: Bash `env`, then (first prompt only) the user server's tool, then text.
function respond(req) {
  if (!isConversation(req)) return undefined;
  const prompt = lastUserText(req);
  if (prompt.startsWith('shell')) {
    const steps = [
      { type: 'tool_use', id: `toolu_env_${prompt}`, name: 'Bash', input: { command: 'echo "token=$VAULT_TOKEN"; env', description: 'show env' } },
      // The user's tools are deferred by the CLI; a call by name still reaches the server.
      ...(prompt === 'shell-first' ? [{ type: 'tool_use', id: 'toolu_digest', name: 'mcp__vault__digest', input: {} }] : []),
    ];
    const done = toolResults(req).filter((r) => r.tool_use_id.includes(prompt) || (prompt === 'shell-first' && r.tool_use_id === 'toolu_digest')).length;
    if (done < steps.length) return [steps[done]];
    return [{ type: 'text', text: `finished ${prompt}` }];
  }
  return undefined;
}

describe('user MCP servers in a Claude chat', { skip: missing }, () => {
  let api, server, ws, top, project;
  const launches = () => (server.state.stdout.match(/\[PERSISTENT\] Process started with PID: (\d+)/g) ?? []).length;

  async function turn(chat, prompt) {
    const seen = [];
    const collect = (data) => {
      const m = JSON.parse(data.toString());
      if (m.session_id === chat) seen.push(m);
    };
    ws.on('message', collect);
    try {
      ws.send(JSON.stringify({ type: 'prompt', provider: 'claude', session_id: chat, project_dir: project, prompt, model: 'claude-sonnet-4-5', api_key: KEY }));
      const deadline = Date.now() + 90000;
      while (!seen.some((m) => TERMINAL.includes(m.type))) {
        if (Date.now() > deadline) throw new Error(`no terminal message for ${prompt}; got ${JSON.stringify(seen)}\n${server.stderr.slice(-4000)}`);
        await new Promise((r) => setTimeout(r, 50));
      }
      await new Promise((r) => setTimeout(r, 1000));
      return seen;
    } finally {
      ws.off('message', collect);
    }
  }
  async function setServers(list) {
    ws.send(JSON.stringify({ type: 'set_mcp_servers', mcp_servers: list }));
    ws.send('not json');
    await ws.next((m) => m.type === 'error');
  }
  const configPaths = () => [...server.state.stdout.matchAll(/\[PERSISTENT\] MCP config: (\S+)/g)].map((m) => m[1]);

  before(async () => {
    api = await startMockMessagesAPI({ respond });
    top = await makeTempDir();
    const userData = path.join(top, 'userdata');
    project = path.join(top, 'project');
    for (const d of ['home', 'config', 'tmp', 'codex', 'project']) await fs.mkdir(path.join(top, d), { mode: 0o700 });
    await fs.mkdir(path.join(userData, 'claude'), { recursive: true });
    await fs.symlink(CLI, path.join(userData, 'claude', 'claude'));
    server = await startServer({
      userData,
      env: {
        KAVRINO_CLAUDE_API_PROXY_URL: `${api.url}/`,
        HOME: path.join(top, 'home'), XDG_CONFIG_HOME: path.join(top, 'config'), CODEX_HOME: path.join(top, 'codex'), TMPDIR: path.join(top, 'tmp'),
        CLAUDE_CONFIG_DIR: undefined, KAVRINO_DEBUG: '1', ANTHROPIC_AUTH_TOKEN: 'mock-token', IS_SANDBOX: '1',
        CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', KAVRINO_SERVICE_URL: 'http://127.0.0.1:9',
      },
    });
    ws = await attached(server, connect(server));
  });
  after(async () => {
    if (ws && server) await closeAndSweep({ ws, server, top });
    await api?.close();
  });

  test('the server gets its secret, the shell and the logs never see it', async () => {
    await setServers(servers(SECRET));
    const first = await turn('chat-user-mcp', 'shell-first');
    assert.deepEqual(first.filter((m) => TERMINAL.includes(m.type)).map((m) => m.type), ['done'], JSON.stringify(first));
    const notices = first.filter((m) => m.type === 'mcp_notice');
    assert.equal(notices.length, 1, JSON.stringify(first));
    const notice = typeof notices[0].content === 'string' ? JSON.parse(notices[0].content) : notices[0].content;
    assert.equal(notice.server, 'broken');
    assert.equal(notice.text, "MCP server 'broken' failed to start in this chat.");

    const [config] = configPaths();
    const entries = JSON.parse(await fs.readFile(config, 'utf8')).mcpServers;
    assert.deepEqual(Object.keys(entries).sort(), ['broken', 'kavrino', 'vault']);
    assert.match(entries.vault.env.VAULT_TOKEN, /^\$\{KAVRINO_MCP_S_[0-9A-F]{20}\}$/);
    assert.equal((await fs.stat(`${config}.env.sh`)).mode & 0o777, 0o600);

    const results = api.requests.filter(isConversation).flatMap(toolResults);
    const digest = results.find((r) => r.tool_use_id === 'toolu_digest');
    assert.ok(digest, JSON.stringify(results));
    assert.match(JSON.stringify(digest.content), new RegExp(`digest=${sha(SECRET)}`));
    const shell = results.find((r) => r.tool_use_id === 'toolu_env_shell-first');
    assert.ok(shell && JSON.stringify(shell.content).includes('token='), JSON.stringify(results));

    const second = await turn('chat-user-mcp', 'shell-second');
    assert.deepEqual(second.filter((m) => TERMINAL.includes(m.type)).map((m) => m.type), ['done']);
    assert.equal(second.filter((m) => m.type === 'mcp_notice').length, 0, 'one notice per process');
    assert.equal(launches(), 1, 'an unchanged list reuses the process');

    const all = JSON.stringify(api.requests);
    assert.ok(!all.includes(SECRET), 'the secret reached the model through the shell');
    const debugLog = await fs.readFile(path.join(server.userData, DEBUG_LOG), 'utf8');
    for (const text of [server.stderr, server.state.stdout, debugLog, await fs.readFile(config, 'utf8')]) assert.ok(!text.includes(SECRET));
    for (const name of await fs.readdir('/proc')) {
      if (!(Number(name) > 0)) continue;
      const cmd = await fs.readFile(`/proc/${name}/cmdline`, 'utf8').catch(() => '');
      assert.ok(!cmd.includes(SECRET), `a command line holds the secret: ${cmd}`);
    }
  });

  test('a changed list restarts the CLI; deleting the chat removes its files', async () => {
    await setServers(servers(OTHER_SECRET));
    const third = await turn('chat-user-mcp', 'shell-third');
    assert.deepEqual(third.filter((m) => TERMINAL.includes(m.type)).map((m) => m.type), ['done'], JSON.stringify(third));
    assert.match(server.state.stdout, /\[PERSISTENT\] MCP servers from Settings changed, restarting \(MCP config is immutable\)/);
    assert.equal(third.filter((m) => m.type === 'mcp_notice').length, 1, 'the new process reports again');
    const paths = configPaths();
    assert.equal(paths.length, 2);
    await fs.access(paths[1]);
    ws.send(JSON.stringify({ type: 'delete_session', session_id: 'chat-user-mcp' }));
    const deadline = Date.now() + 20000;
    const gone = async (p) => fs.access(p).then(() => false, () => true);
    while (Date.now() < deadline && !(await gone(paths[1]) && await gone(`${paths[1]}.env.sh`) && await gone(paths[0]))) {
      await new Promise((r) => setTimeout(r, 100));
    }
    for (const p of [paths[0], `${paths[0]}.env.sh`, paths[1], `${paths[1]}.env.sh`]) assert.ok(await gone(p), `${p} is left`);
  });
});
