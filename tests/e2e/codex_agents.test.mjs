// The real multi-agent Codex (the code-mode host beside it) spawning a child and waiting
// for it through the server, against the mock Responses API, with the `ws` client as the
// desktop: child requests carry x-openai-subagent and are answered as the child.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startWithCodex, startFakeService, codexMissing } from './lib/codex.mjs';
import { startMockResponsesAPI } from './lib/mock_responses_api.mjs';

const KEY = 'kavrino_test_e2eCodexKey0123456789';

describe('The real multi-agent Codex', { skip: codexMissing() }, () => {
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

  test('a spawned child shows as a card that the wait finishes with its message', async () => {
    const h = await startWithCodex(api, { service: service.url, codeModeHost: true, env: { KAVRINO_HELPER_FIRST_OUTPUT_DISABLED: '' } });
    try {
      const call = (name, args) => ({ calls: [{ name, toolNamespace: 'multi_agent_v1', args }] });
      respond = (req, n) => {
        if (api.requests[n - 1].headers['x-openai-subagent']) return { text: 'Child: the door hinge is fixed.' };
        const outputs = (req.input ?? []).filter((i) => i.type === 'function_call_output');
        if (outputs.length === 0) return call('spawn_agent', { message: 'Fix the door hinge' });
        if (outputs.length === 1) return call('wait_agent', { targets: [JSON.parse(outputs[0].output).agent_id], timeout_ms: 30000 });
        return { text: 'Parent: the door works now.' };
      };
      h.ws.send(JSON.stringify({ type: 'prompt', provider: 'codex', session_id: 'chat-agents', api_key: KEY, project_dir: h.project,
        prompt: 'fix the door with a helper', model: 'gpt-5.4', message_index: 1 }));
      const end = await h.ws.next((m) => m.session_id === 'chat-agents' && ['done', 'error'].includes(m.type), 60000);
      assert.equal(end.type, 'done', JSON.stringify(end));
      const frames = h.ws.all.filter((m) => m.session_id === 'chat-agents');
      const cards = frames.filter((m) => m.type === 'subagent_update').map((m) => m.content);
      assert.ok(cards.length >= 1, JSON.stringify(frames.map((m) => m.type)));
      const child = cards[0].agent_id;
      assert.ok(cards.every((c) => c.agent_id === child && c.provider === 'codex'), JSON.stringify(cards));
      assert.ok(cards[0].parent_id, JSON.stringify(cards[0]));
      assert.ok(cards.some((c) => c.title), JSON.stringify(cards));
      const last = cards.at(-1);
      assert.equal(last.state, 'finished', JSON.stringify(cards));
      assert.equal(last.summary, 'Child: the door hinge is fixed.');
      // The child's words reach its card only; the parent answers once.
      const texts = frames.filter((m) => m.type === 'agent_text').map((m) => m.content.text);
      assert.deepEqual(texts, ['Parent: the door works now.']);
      assert.equal(frames.filter((m) => m.type === 'done').length, 1);
    } finally {
      await h.close();
    }
  });
});
