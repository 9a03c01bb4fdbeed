// Credits chats through the turn proxy: the built server runs the real Codex app-server
// with its model provider pointed at the chat's proxy, which forwards to the fake AI
// gateway with the billing turn id of each message.
// Each test has its own server and gateway, so they run side by side.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startMockResponsesAPI } from './lib/mock_responses_api.mjs';
import { startWithCodex, codexMissing, startFakeService } from './lib/codex.mjs';
import { fakeGateway } from './lib/fake_gateway.mjs';

const KEY = 'kavrino_test_e2eProxyKey0123456789';

describe('Codex credits turns through the turn proxy', { skip: codexMissing(), concurrency: true }, () => {
  const cleanups = [];
  let api;
  let service;
  before(async () => {
    // Own-key turns would use this; credits turns never reach it.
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
    const h = await startWithCodex(api, {
      service: service.url,
      env: { KAVRINO_CODEX_AI_API_BASE_URL: gateway.aiBase, ...env },
    });
    return { h, gateway };
  }
  let index = 0;
  function prompt(h, chat, text, extra = {}) {
    index += 1;
    h.ws.send(JSON.stringify({ type: 'prompt', provider: 'codex', session_id: chat, api_key: KEY, project_dir: h.project,
      prompt: text, model: 'gpt-5.4', message_index: index, use_kavrino_credits: true,
      kavrino_credit_route_priority: 'priority', ...extra }));
    return index;
  }
  const terminal = (h, chat, timeoutMs = 90000) =>
    h.ws.next((m) => m.session_id === chat && ['done', 'error', 'stopped'].includes(m.type), timeoutMs);

  test('each message is billed to its own turn by one app-server; only the engine may use the proxy', async () => {
    const { h, gateway } = await start();
    try {
      const first = prompt(h, 'chat-p', 'first question');
      const a = await terminal(h, 'chat-p');
      assert.equal(a.type, 'done', JSON.stringify(a));
      const second = prompt(h, 'chat-p', 'second question', { codex_thread_id: a.codex_thread_id, has_history: true });
      const b = await terminal(h, 'chat-p');
      assert.equal(b.type, 'done', JSON.stringify(b));
      assert.equal(h.appServers().length, 1);

      const posts = gateway.responses.filter((r) => r.method === 'POST');
      assert.ok(posts.length >= 2, JSON.stringify(posts.map((r) => r.url)));
      const turns = new Set(posts.map((r) => new URLSearchParams(r.query).get('turn_id')));
      assert.deepEqual([...turns], [`chat-p:${first}`, `chat-p:${second}`]);
      for (const r of posts) {
        const keys = [...new URLSearchParams(r.query).keys()];
        assert.deepEqual(keys, [...keys].sort(), r.query);
        assert.equal(r.headers['x-kavrino-api-key'], KEY);
        assert.ok(r.headers['session_id'] || r.headers['session-id'], JSON.stringify(r.headers));
        for (const hop of ['te', 'upgrade', 'proxy-connection', 'keep-alive', 'trailer']) assert.equal(r.headers[hop], undefined);
      }
      assert.ok(posts.some((r) => JSON.stringify(r).includes('priority')), 'the routing mode reaches the gateway');

      const base = h.server.stderr.match(/\[CODEX\]\[TURN-PROXY\] listening session=chat-p base_url=(\S+)/)[1];
      const seen = gateway.responses.length;
      for (const headers of [{}, { 'X-Kavrino-API-Key': 'kavrino_other' }, { 'X-Kavrino-API-Key': KEY, Origin: 'http://evil.test' }]) {
        const r = await fetch(`${base}/responses`, { method: 'POST', headers: { 'Content-Type': 'application/json', ...headers }, body: '{}' });
        assert.equal(r.status, 403);
        assert.equal(await r.text(), 'kavrino turn proxy: forbidden\n');
      }
      assert.equal(gateway.responses.length, seen);
      assert.doesNotMatch(h.server.stderr, new RegExp(KEY));

      // An own-key message closes the chat's proxy.
      h.ws.send(JSON.stringify({ type: 'prompt', provider: 'codex', session_id: 'chat-p', api_key: KEY, project_dir: h.project,
        prompt: 'own key now', model: 'gpt-5.4', message_index: ++index, use_kavrino_credits: false }));
      await terminal(h, 'chat-p');
      await h.server.waitForLog('[CODEX][TURN-PROXY] closing session=chat-p');
    } finally {
      await h.close();
    }
  });

  test('with the timeline switched on each credits prompt sends one timeline event', async () => {
    const { h, gateway } = await start({ KAVRINO_HELPER_FIRST_OUTPUT_DISABLED: '' });
    try {
      const n = prompt(h, 'chat-t', 'time me');
      const t = await terminal(h, 'chat-t');
      assert.equal(t.type, 'done', JSON.stringify(t));
      const e = await gateway.event('done');
      assert.equal(e.key, KEY);
      assert.equal(e.body.event_type, 'helper_turn_timeline');
      assert.equal(e.body.turn_id, `chat-t:${n}`);
      const stamps = Object.entries(e.body.timeline.at_ms);
      const order = ['app_server', 'thread', 'mcp_ready', 'turn_start', 'await_dispatch', 'model_request', 'first_output'];
      assert.deepEqual(stamps.map(([k]) => k), order.filter((k) => k in e.body.timeline.at_ms));
      assert.ok('model_request' in e.body.timeline.at_ms, JSON.stringify(e.body.timeline));
      const parents = gateway.responses.filter((r) => r.method === 'POST' && !r.headers['x-openai-subagent']).length;
      assert.equal(e.body.timeline.parent_requests, parents);
      assert.match(h.server.stderr, /\[CODEX\]\[TIMELINE\] session=chat-t outcome=done timeline=\{/);
    } finally {
      await h.close();
    }
  });

  test('a rejection with its error header and body reaches the engine whole', async () => {
    const { h, gateway } = await start();
    try {
      gateway.state.respond = () => ({ status: 403, aiError: 'credits_exhausted', body: JSON.stringify({ error: { message: 'Out of credits' }, pad: 'x'.repeat(40 * 1024) }) });
      prompt(h, 'chat-r', 'anything');
      const t = await terminal(h, 'chat-r');
      assert.equal(t.type, 'error', JSON.stringify(t));
      assert.ok(gateway.responses.length >= 1);
    } finally {
      await h.close();
    }
  });

  test('with the proxy switched off the app-server restarts per message', async () => {
    const { h, gateway } = await start({ KAVRINO_CODEX_DISABLE_TURN_PROXY: ' YES ' });
    try {
      const first = prompt(h, 'chat-d', 'one');
      const a = await terminal(h, 'chat-d');
      assert.equal(a.type, 'done', JSON.stringify(a));
      const second = prompt(h, 'chat-d', 'two', { codex_thread_id: a.codex_thread_id, has_history: true });
      const b = await terminal(h, 'chat-d');
      assert.equal(b.type, 'done', JSON.stringify(b));
      assert.match(h.server.stderr, /\[CODEX\]\[TURN-PROXY\] DEGRADED session=chat-d proxy_up=false turn_state_up=true/);
      assert.equal(h.appServers().length, 2);
      const turns = new Set(gateway.responses.map((r) => new URLSearchParams(r.query).get('turn_id')));
      assert.deepEqual([...turns], [`chat-d:${first}`, `chat-d:${second}`]);
    } finally {
      await h.close();
    }
  });
});
