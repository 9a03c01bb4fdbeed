// A Codex turn watched end to end: the built server drives the real Codex app-server
// against the mock Responses API. (Silence itself is driven by the scripted fake in the
// turn's unit tests: budgets short enough for a test also cut the real app-server's own
// thread set-up, which starts its MCP servers.)
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { startMockResponsesAPI } from './lib/mock_responses_api.mjs';
import { startWithCodex, codexMissing, startFakeService } from './lib/codex.mjs';

const KEY = 'kavrino_test_e2eCodexKey0123456789';

describe('Codex turn supervision with the real Codex CLI', { skip: codexMissing() }, () => {
  let api;
  let service;
  let respond = () => undefined;
  before(async () => {
    api = await startMockResponsesAPI({ respond: (req, n) => respond(req, n) });
    service = await startFakeService();
  });
  after(async () => {
    await api?.close();
    await service?.close();
  });

  let index = 0;
  function prompt(h, chat, text, extra = {}) {
    index += 1;
    h.ws.send(JSON.stringify({ type: 'prompt', provider: 'codex', session_id: chat, api_key: KEY, project_dir: h.project,
      prompt: text, model: 'gpt-5.4', message_index: index, ...extra }));
  }
  const terminal = (h, chat, timeoutMs = 120000) =>
    h.ws.next((m) => m.session_id === chat && ['done', 'error', 'stopped'].includes(m.type), timeoutMs);
  const ofChat = (h, chat, type) => h.ws.all.filter((m) => m.session_id === chat && m.type === type);
  const start = () => startWithCodex(api, { service: service.url });

  test('a dropped stream shows Reconnecting, records the retry with its class, and the turn is done', async () => {
    const h = await start();
    try {
      // One engine retry, so the drop is announced and retried by the engine itself.
      const config = path.join(h.codexHome, 'config.toml');
      await fs.writeFile(config, (await fs.readFile(config, 'utf8')).replace('stream_max_retries = 0', 'stream_max_retries = 1'));
      const first = api.requests.length + 1;
      respond = (req, n) => (n === first ? 'drop' : undefined);
      prompt(h, 'chat-drop', 'hello');
      const end = await terminal(h, 'chat-drop');
      assert.equal(end.type, 'done', JSON.stringify(end));
      assert.ok(ofChat(h, 'chat-drop', 'working_hint').some((m) => m.content.label === 'Reconnecting'));
      assert.match(h.server.stderr, /\[CODEX\]\[STREAM-RETRY\] session=chat-drop frame=user ordinal=1 source=codex_will_retry class=[a-z_]+ /);
    } finally {
      await h.close();
    }
  });
});
