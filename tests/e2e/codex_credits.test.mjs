// What credits turns cost and how a refused one ends, with the real Codex app-server
// driven by the built server through the chat's turn proxy to the fake AI gateway.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startMockResponsesAPI } from './lib/mock_responses_api.mjs';
import { startWithCodex, codexMissing, startFakeService } from './lib/codex.mjs';
import { fakeGateway } from './lib/fake_gateway.mjs';

const KEY = 'kavrino_test_e2eCreditsKey0123456789';

describe('Codex credits turns: cost and gateway rejections', { skip: codexMissing() }, () => {
  const cleanups = [];
  let api;
  let service;
  before(async () => {
    api = await startMockResponsesAPI();
    service = await startFakeService();
  });
  after(async () => {
    for (const c of cleanups.reverse()) await c();
    await api?.close();
    await service?.close();
  });

  async function start() {
    const gateway = await fakeGateway(cleanups);
    const h = await startWithCodex(api, { service: service.url, env: { KAVRINO_CODEX_AI_API_BASE_URL: gateway.aiBase } });
    return { h, gateway };
  }
  let index = 0;
  function prompt(h, chat, text, extra = {}) {
    index += 1;
    h.ws.send(JSON.stringify({ type: 'prompt', provider: 'codex', session_id: chat, api_key: KEY, project_dir: h.project,
      prompt: text, model: 'gpt-5.4', message_index: index, use_kavrino_credits: true, ...extra }));
    return index;
  }
  const terminal = (h, chat, timeoutMs = 90000) =>
    h.ws.next((m) => m.session_id === chat && ['done', 'error', 'stopped'].includes(m.type), timeoutMs);
  const ofChat = (h, chat, type) => h.ws.all.filter((m) => m.session_id === chat && m.type === type);

  test('a priced turn ends with one cost, from the charge the gateway reports for its turn', async (t) => {
    const { h, gateway } = await start();
    try {
      gateway.state.respond = () => ({ text: 'priced', metadata: { credits_charged: '0.25' } });
      gateway.state.credits = () => ({ found: true, credits_charged: 0.25 });
      const n = prompt(h, 'chat-c', 'what does this cost');
      const end = await terminal(h, 'chat-c');
      assert.equal(end.type, 'done', JSON.stringify(end));
      const cost = await h.ws.next((m) => m.session_id === 'chat-c' && m.type === 'kavrino_credits_cost', 30000);
      assert.equal(cost.content.credits_charged, 0.25, JSON.stringify(cost));

      // The source is logged just after the message is sent.
      await h.server.waitForLog(/emitted managed credits cost from /);
      const source = h.server.stderr.match(/emitted managed credits cost (from \S+(?: \S+)*?) billing_turn_id=/)?.[1];
      t.diagnostic(`cost source with the pinned Codex: ${source}`);
      // A lookup after the first figure answers the same charge, so nothing is added.
      await gateway.lookupsCount(2);
      await h.server.sync();
      for (const l of gateway.lookups) {
        assert.equal(l.headers['x-kavrino-api-key'], KEY);
        assert.equal(new URLSearchParams(l.query).get('turn_id'), `chat-c:${n}`);
      }
      assert.equal(ofChat(h, 'chat-c', 'kavrino_credits_cost').length, 1);
    } finally {
      await h.close();
    }
  });

  test('a first request refused by the gateway ends the turn with one error and the next prompt completes', async () => {
    const { h, gateway } = await start();
    try {
      // The gateway refuses every request of the first message's turn, retries included.
      const first = index + 1;
      gateway.state.respond = (body, n) => (new URLSearchParams(gateway.responses[n - 1].query).get('turn_id') === `chat-r:${first}`
        ? { headers: { 'X-Kavrino-AI-Error': 'credits_exhausted' }, failed: { code: 'credits_exhausted', message: 'Out of credits' } }
        : undefined);
      prompt(h, 'chat-r', 'refused');
      const end = await terminal(h, 'chat-r');
      assert.equal(end.type, 'error', JSON.stringify(end));
      assert.match(end.error, /Out of credits/);
      assert.doesNotMatch(h.server.stderr, /\[CODEX\]\[DEAD-AIR\]/);

      prompt(h, 'chat-r', 'again', end.codex_thread_id ? { codex_thread_id: end.codex_thread_id, has_history: true } : {});
      const next = await terminal(h, 'chat-r');
      assert.equal(next.type, 'done', JSON.stringify(next));
      assert.equal(ofChat(h, 'chat-r', 'error').length, 1);
    } finally {
      await h.close();
    }
  });
});
