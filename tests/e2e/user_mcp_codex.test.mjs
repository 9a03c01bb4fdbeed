// The user's MCP servers in a Codex chat: the real Codex app-server starts them from the
// launch plan's overrides. A server whose variable Codex will not forward by name
// (OPENAI_API_KEY) starts through `mcp-env-exec`, one with an ordinary name through
// `env_vars`; both get their values (the test server exits otherwise), the user's own
// config.toml servers are switched off, and the agent's shell sees every secret name
// empty. No value reaches a command line, the model or the logs.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startMockResponsesAPI } from './lib/mock_responses_api.mjs';
import { startWithCodex, codexMissing, startFakeService } from './lib/codex.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const USER_SERVER = path.join(HERE, 'lib/user_stdio_mcp_server.mjs');
const KEY = 'kavrino_test_e2eCodexKey0123456789';
const LIT = 'sk-literal-secret-0123456789';
const FWD = 'forwarded-secret-abcdef';
const sha = (v) => createHash('sha256').update(v).digest('hex');
const outputs = (req) => (req.body.input ?? []).filter((i) => i.type === 'function_call_output');

describe('user MCP servers in a Codex chat', { skip: codexMissing() }, () => {
  let api, service;
  before(async () => {
    api = await startMockResponsesAPI({
      respond: (req) => {
        const done = (req.input ?? []).filter((i) => i.type === 'function_call_output').length;
        const steps = [
          { name: 'exec_command', args: { cmd: 'echo "[$OPENAI_API_KEY][$API_KEY]"; env | grep KAVRINO_MCP_S_ || echo none', workdir: '.' } },
        ];
        if (done < steps.length) return { calls: [steps[done]] };
        return { text: 'finished' };
      },
    });
    service = await startFakeService();
  });
  after(async () => {
    await api?.close();
    await service?.close();
  });

  test('servers start with their values through the app-server environment only', async () => {
    const h = await startWithCodex(api, { service: service.url });
    // Each test server writes its file once its variable held the right value.
    const proof = (name) => path.join(h.top, `${name}.matched`);
    try {
      await fs.appendFile(path.join(h.codexHome, 'config.toml'),
        '\n[mcp_servers.github]\ncommand = "/nonexistent/github-mcp"\n\n[mcp_servers."my.dotted"]\ncommand = "/nonexistent/dotted"\n');
      h.ws.send(JSON.stringify({ type: 'set_mcp_servers', mcp_servers: [
        { name: 'lit', enabled: true, command: process.execPath, args: [USER_SERVER, 'OPENAI_API_KEY', sha(LIT), proof('lit')], env: { OPENAI_API_KEY: LIT } },
        { name: 'fwd', enabled: true, command: process.execPath, args: [USER_SERVER, 'API_KEY', sha(FWD), proof('fwd')], env: { API_KEY: FWD } },
      ] }));
      h.ws.send(JSON.stringify({ type: 'prompt', provider: 'codex', session_id: 'chat-user', api_key: KEY,
        project_dir: h.project, prompt: 'use the servers', model: 'gpt-5.4', message_index: 1 }));
      const end = await h.ws.next((m) => m.session_id === 'chat-user' && ['done', 'error', 'stopped'].includes(m.type), 120000);
      assert.equal(end.type, 'done', `${JSON.stringify(end)}\n${h.server.stderr.slice(-4000)}`);
      assert.equal(h.ws.all.filter((m) => m.type === 'mcp_notice').length, 0, JSON.stringify(h.ws.all));

      const [shell] = outputs(api.requests.at(-1)).map((o) => (typeof o.output === 'string' ? o.output : JSON.stringify(o.output)));
      assert.ok(shell.includes('[][]'), shell);
      assert.doesNotMatch(shell, /KAVRINO_MCP_S_[0-9A-F]{20}=[^\n\\]/);

      // Both servers start with their values (the app-server starts them beside the turn).
      for (const name of ['lit', 'fwd']) {
        const deadline = Date.now() + 60000;
        while (!(await fs.stat(proof(name)).catch(() => null))) {
          assert.ok(Date.now() < deadline, `${name} never held its value\n${h.server.stderr.slice(-3000)}`);
          await new Promise((r) => setTimeout(r, 100));
        }
      }
      // Statuses come only for servers the plan configured: the config.toml ones are off.
      assert.doesNotMatch(h.server.stderr, /engine started an MCP server Kavrino did not configure/);

      const launch = h.server.stderr.split('\n').find((l) => l.includes('[CODEX] Launch:'));
      assert.ok(launch, h.server.stderr);
      assert.match(launch, /mcp_servers\.lit\.args=\["mcp-env-exec","OPENAI_API_KEY=KAVRINO_MCP_S_[0-9A-F]{20}","--"/);
      assert.match(launch, /mcp_servers\.fwd\.env_vars=\["API_KEY"\]/);
      assert.match(launch, /-c mcp_servers\.github\.enabled=false/);
      assert.match(launch, /mcp_servers=\{"my\.dotted"=\{enabled=false\}\}/);
      for (const text of [h.server.stderr, h.server.state.stdout, JSON.stringify(api.requests)]) {
        assert.ok(!text.includes(LIT) && !text.includes(FWD));
      }
    } finally {
      await h.close();
    }
  });
});
