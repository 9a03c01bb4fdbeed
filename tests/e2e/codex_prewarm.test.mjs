// "prewarm" for a Codex chat with the real Codex CLI: one warm app-server per chat in the
// project folder, launched with the product's tools and no secret on any command line,
// and nothing left running once the chat is deleted or the desktop leaves.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { startMockResponsesAPI } from './lib/mock_responses_api.mjs';
import { startWithCodex, codexMissing, processesNaming, startFakeService } from './lib/codex.mjs';

const KEY = 'kavrino_test_e2eCodexKey0123456789';
const SECURITY = ['-c', 'features.apps=false', '-c', 'features.plugins=false', '-c', 'notify=[]',
  '-c', 'features.hooks=false', '-c', 'features.computer_use=false'];

const argv = async (pid) => (await fs.readFile(`/proc/${pid}/cmdline`, 'utf8')).split('\0').slice(0, -1);

function prewarm(h, chat, extra = {}) {
  h.ws.send(JSON.stringify({ type: 'prewarm', provider: 'codex', session_id: chat, api_key: KEY, project_dir: h.project, model: 'gpt-5.4', ...extra }));
}

// Every request before this one has been dispatched once its answer arrives.
async function barrier(h) {
  // Messages are handled in order: the answer to a malformed one comes after the last.
  h.ws.send('not json');
  await h.ws.next((m) => m.type === 'error' && m.error === 'Invalid request format', 10000);
}

describe('Codex prewarm with the real Codex CLI', { skip: codexMissing() }, () => {
  let api;
  let service;
  before(async () => {
    api = await startMockResponsesAPI();
    service = await startFakeService();
  });
  after(async () => {
    await api?.close();
    await service?.close();
  });

  test('one warm app-server in the project folder, code mode off without a host; a second prewarm starts nothing; deleting the chat leaves nothing', async () => {
    const h = await startWithCodex(api, { service: service.url });
    try {
      prewarm(h, 'chat-pw');
      await h.server.waitForLog(/\[PREWARM\] Codex session chat-pw warm in \S+ \(model=gpt-5.4 kavrinoCredits=false\)/, 90000);
      assert.doesNotMatch(h.server.stderr, /readiness inconclusive/);
      const [pid] = h.appServers();
      assert.equal(h.appServers().length, 1);
      const args = await argv(pid);
      assert.equal(args[1], 'app-server');
      assert.deepEqual(args.slice(2, 4), ['--disable', 'multi_agent']);
      assert.deepEqual(args.slice(-10), SECURITY);
      assert.equal(args.filter((a) => a === 'features.apps=false').length, 1);
      assert.ok(args.includes('features.code_mode.enabled=false'), args.join(' '));
      assert.equal(await fs.realpath(`/proc/${pid}/cwd`), await fs.realpath(h.project));
      for (const a of args) assert.ok(!a.includes(KEY), `key on the command line: ${a}`);
      assert.ok(!h.server.stderr.includes(KEY), 'key in the log');
      assert.match(h.server.stderr, /\[CODEX\]\[LAUNCH\] steps_ms verify=\d+ pair=\d+ repair=\d+ stage=\d+ plan=\d+ initialize=\d+/);

      prewarm(h, 'chat-pw');
      await barrier(h);
      assert.equal(h.appServers().length, 1, 'a second prewarm starts nothing');

      h.ws.send(JSON.stringify({ type: 'delete_session', session_id: 'chat-pw' }));
      assert.deepEqual(await processesNaming(h.project), [], 'the app-server and its MCP servers end with the chat');
    } finally {
      await h.close();
    }
  });

  test('with the code-mode host beside the executable, multi-agent and the tester role are on', async () => {
    const h = await startWithCodex(api, { service: service.url, codeModeHost: true });
    try {
      prewarm(h, 'chat-host');
      await h.server.waitForLog(/\[PREWARM\] Codex session chat-host warm in/, 90000);
      const args = await argv(h.appServers()[0]);
      assert.deepEqual(args.slice(2, 4), ['--enable', 'multi_agent']);
      assert.ok(args.some((a) => a.startsWith('agents.roblox_tester.config_file=')), args.join(' '));
      assert.ok(!args.includes('features.code_mode.enabled=false'));
      assert.deepEqual(args.slice(-10), SECURITY);
    } finally {
      await h.close();
    }
  });

  test('a prewarm cut off by a disconnect keeps no app-server', async () => {
    const h = await startWithCodex(api, { service: service.url });
    try {
      prewarm(h, 'chat-cut');
      await h.server.waitForLog('[CODEX][APP-SERVER] starting', 30000);
      h.ws.close();
      await h.server.waitForLog(/\[PREWARM\] (Failed for chat-cut|Codex session chat-cut warm in)/, 90000);
      assert.deepEqual(await processesNaming(h.project), [], 'no app-server after the disconnect');
    } finally {
      await h.close();
    }
  });
});
