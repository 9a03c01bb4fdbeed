// What credits turns cost, how a refused one ends and how one that spends without changing
// anything is steered and stopped, with the real Codex app-server driven by the built
// server through the chat's turn proxy to the fake AI gateway. Each test has its own
// server and gateway, so they run side by side.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startMockResponsesAPI } from './lib/mock_responses_api.mjs';
import { startWithCodex, codexMissing, startFakeService } from './lib/codex.mjs';
import { fakeGateway } from './lib/fake_gateway.mjs';

const KEY = 'kavrino_test_e2eCreditsKey0123456789';

describe('Codex credits turns: cost, gateway rejections and the spend checkpoint', { skip: codexMissing(), concurrency: true }, () => {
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

  async function start(env = {}) {
    const gateway = await fakeGateway(cleanups);
    const h = await startWithCodex(api, { service: service.url, env: { KAVRINO_CODEX_AI_API_BASE_URL: gateway.aiBase, ...env } });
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

  test('a request refused with an SSE body reads as the gateway sentence and reaches the gateway once', async () => {
    const { h, gateway } = await start();
    try {
      const first = index + 1;
      const sentence = 'You have no Kavrino credits left. Add credits to keep building.';
      const body = `event: response.failed\ndata: ${JSON.stringify({ type: 'response.failed', response: { id: 'r1', status: 'failed', error: { code: 'credits_exhausted', message: sentence } } })}\n\n`;
      const mine = () => gateway.responses.filter((r) => new URLSearchParams(r.query).get('turn_id') === `chat-403:${first}`);
      gateway.state.respond = (b, n) => (new URLSearchParams(gateway.responses[n - 1].query).get('turn_id') === `chat-403:${first}`
        ? { status: 403, aiError: 'credits_exhausted', body }
        : undefined);
      prompt(h, 'chat-403', 'refused');
      const end = await terminal(h, 'chat-403');
      assert.equal(end.type, 'error', JSON.stringify(end));
      assert.equal(end.error, sentence);
      await h.server.sync();
      assert.equal(mine().length, 1, 'the refused request was sent again');
    } finally {
      await h.close();
    }
  });

  test('in enforce mode a turn that keeps reading is steered once, then stopped with the stop text', async () => {
    const { h, gateway } = await start({ KAVRINO_SPEND_CHECKPOINT_MODE: 'enforce' });
    const STEER = 'Stop investigating, call no more tools';
    const steered = (body) => JSON.stringify(body.input ?? []).split(STEER).length - 1;
    try {
      // Every answer reads another part of the place; the turn's charge grows half a credit a request.
      gateway.state.respond = (body, n) => ({ calls: [{ namespace: 'kavrino', name: 'kavrino_listchildren', args: { path: `game/part${n}` } }] });
      gateway.state.credits = () => ({ found: true, credits_charged: gateway.responses.length * 0.5 });
      prompt(h, 'chat-s', 'look around forever');
      // Some twenty-five model requests, each with a tool call: on two loaded cores 22 of
      // them took 120 s.
      const end = await terminal(h, 'chat-s', 300000);
      assert.equal(end.type, 'done', JSON.stringify(end));

      const phases = ofChat(h, 'chat-s', 'spend_checkpoint').map((m) => (typeof m.content === 'string' ? JSON.parse(m.content) : m.content).phase);
      assert.deepEqual(phases, ['steered', 'stopped']);
      const posts = gateway.responses.filter((r) => r.method === 'POST');
      assert.equal(steered(posts.at(-1).body), 1, 'the steer text reached the model once');
      assert.ok(JSON.stringify(h.ws.all.filter((m) => m.session_id === 'chat-s')).includes('I stopped here because this turn kept going'));
      for (const reason of ['fired', 'stopped', 'outcome']) {
        const e = await gateway.event(reason);
        assert.equal(gateway.events.filter((x) => x.body.reason === reason).length, 1, reason);
        assert.equal(e.body.spend.stopped, reason === 'fired' ? 0 : 1, JSON.stringify(e.body));
        assert.equal(e.body.spend.credits_known, 1, JSON.stringify(e.body));
      }

      h.ws.send(JSON.stringify({ type: 'steer', provider: 'codex', session_id: 'chat-s', prompt: 'keep going', steer_rejection_supported: true }));
      const refused = await h.ws.next((m) => m.session_id === 'chat-s' && (m.type === 'error' || /^steer_/.test(m.type)), 20000);
      assert.match(JSON.stringify(refused), /no active turn to steer/);
    } finally {
      await h.close();
    }
  });

  test('a credits turn stopped for looping is done and its waived credits come back as a negative cost', async () => {
    const { h, gateway } = await start();
    try {
      // The same read over and over trips the repeat guard.
      gateway.state.respond = () => ({ calls: [{ namespace: 'kavrino', name: 'kavrino_listchildren', args: { path: 'game' } }] });
      gateway.state.credits = () => ({ found: true, credits_charged: 2 });
      gateway.state.waive = (body) => ({ ok: true, turn_id: body.turn_id, guard: body.guard, waived_credits: 1.5, kept_credits: 0.5,
        charged_credits: 2, wasted_requests: 6, total_requests: 8 });
      const n = prompt(h, 'chat-w', 'loop please');
      const end = await terminal(h, 'chat-w');
      assert.equal(end.type, 'done', JSON.stringify(end));
      // The waiver runs on a task of its own from the stop, so it may reach the desktop before "done".
      const waiver = await h.ws.next((m) => m.session_id === 'chat-w' && m.type === 'loop_waiver', 30000);
      const content = typeof waiver.content === 'string' ? JSON.parse(waiver.content) : waiver.content;
      assert.equal(content.turn_id, `chat-w:${n}`);
      assert.equal(content.waived_credits, 1.5);
      await h.ws.next((m) => m.session_id === 'chat-w' && m.type === 'kavrino_credits_cost' && m.content.credits_charged === -1.5, 30000);

      assert.equal(gateway.waivers.length, 1);
      const [w] = gateway.waivers;
      assert.equal(w.headers['x-kavrino-api-key'], KEY);
      assert.equal(w.body.turn_id, `chat-w:${n}`);
      assert.equal(w.body.guard, 'repeat_cycle');
      assert.ok(w.body.cutoff_ms > 0, JSON.stringify(w.body));
    } finally {
      await h.close();
    }
  });
});
