// Codex answers while they are written: live agent text, reasoning summaries and the
// first-output switch, with the built server driving the real Codex app-server against
// the mock Responses API; the site's runtime configuration comes from a fake gateway.
// Each test has its own server and model mock, so they run side by side.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { startWithOwnModel, codexMissing, startFakeService } from './lib/codex.mjs';
import { fakeGateway } from './lib/fake_gateway.mjs';

const KEY = 'kavrino_test_e2eCodexKey0123456789';
const codePoints = (s) => [...s].length;

describe('Codex output while it is written', { skip: codexMissing(), concurrency: true }, () => {
  let service;
  const cleanups = [];
  before(async () => { service = await startFakeService(); });
  after(async () => {
    await service?.close();
    for (const c of cleanups.reverse()) await c();
  });

  // A server with a model mock of its own, which answers what the test last put in
  // h.answer (undefined: the default answer).
  async function start(env) {
    let h;
    h = await startWithOwnModel(() => h?.answer, { service: service.url, env });
    return h;
  }

  let index = 0;
  function prompt(h, chat, text, extra = {}) {
    index += 1;
    h.ws.send(JSON.stringify({ type: 'prompt', provider: 'codex', session_id: chat, api_key: KEY, project_dir: h.project,
      prompt: text, model: 'gpt-5.4', message_index: index, ...extra }));
  }
  async function run(h, chat, text, extra) {
    const from = h.ws.all.length;
    prompt(h, chat, text, extra);
    const end = await h.ws.next((m) => m.session_id === chat && ['done', 'error'].includes(m.type), 90000);
    assert.equal(end.type, 'done', JSON.stringify(end));
    return h.ws.all.slice(from).filter((m) => m.session_id === chat);
  }

  test('answer text streams as deltas the final text replaces; directive lines never stream', async () => {
    const h = await start({ KAVRINO_HELPER_FIRST_OUTPUT_DISABLED: '' });
    try {
      h.answer = { deltas: ['Héllo ', 'wörld, ', 'here is more\n', 'KAVRINO_PLAN_', 'MODE_EXIT {"plan":"x"}\n', 'tail'] };
      const frames = await run(h, 'chat-live', 'stream please', { agent_text_stream: true });
      const deltas = frames.filter((m) => m.type === 'agent_text_delta');
      assert.ok(deltas.length >= 1, JSON.stringify(frames.map((m) => m.type)));
      const streamID = deltas[0].content.stream_id;
      assert.match(streamID, /^f\d+:.+/);
      let shown = '';
      for (const d of deltas) {
        assert.equal(d.content.stream_id, streamID);
        assert.equal(d.content.offset, codePoints(shown));
        shown += d.content.delta;
      }
      assert.equal(shown, 'Héllo wörld, here is more\n');
      const final = frames.filter((m) => m.type === 'agent_text');
      assert.equal(final.length, 1);
      assert.equal(final[0].content.stream_id, streamID);
      const at = frames.indexOf(final[0]);
      assert.ok(frames.slice(at).every((m) => m.type !== 'agent_text_delta'), 'no delta after the final text');

      h.answer = { deltas: ['no ', 'stream ', 'here'] };
      const quiet = await run(h, 'chat-live', 'do not stream', { agent_text_stream: false });
      assert.equal(quiet.filter((m) => m.type === 'agent_text_delta').length, 0);
      assert.equal(quiet.find((m) => m.type === 'agent_text').content.stream_id, undefined);
    } finally {
      await h.close();
    }
  });

  test('reasoning summaries arrive as coalesced thinking frames, then the completed summary', async () => {
    const h = await start({ KAVRINO_HELPER_FIRST_OUTPUT_DISABLED: '' });
    try {
      h.answer = { reasoning: [['Plan', 'ning ', 'the door']], text: 'ok' };
      const frames = await run(h, 'chat-think', 'think first');
      const thinking = frames.filter((m) => m.type === 'thinking').map((m) => m.content);
      const live = thinking.filter((t) => !t.completed);
      assert.ok(live.length >= 1, JSON.stringify(frames.map((m) => m.type)));
      for (const t of live) assert.deepEqual(Object.keys(t), ['item_id', 'summary_index', 'text', 'delta', 'completed']);
      assert.equal(live.map((t) => t.delta).join(''), 'Planning the door');
      const done = thinking.filter((t) => t.completed);
      assert.equal(done.length, 1);
      assert.deepEqual(done[0], { item_id: live[0].item_id, summary_index: 0, text: 'Planning the door', delta: '', completed: true });
      const types = frames.map((m) => m.type);
      assert.ok(types.lastIndexOf('thinking') < types.indexOf('agent_text'));
    } finally {
      await h.close();
    }
  });

  test('the site switches live text off; its answer is cached for restarts', async () => {
    const gateway = await fakeGateway(cleanups, { runtimeConfig: { helper_first_output_disabled: 'Stream' } });
    const h = await start({ KAVRINO_CODEX_AI_API_BASE_URL: gateway.aiBase });
    try {
      h.answer = { deltas: ['one ', 'two'] };
      // The first prompt starts the site's refresher and does not wait for it: all off.
      const first = await run(h, 'chat-site', 'hello', { agent_text_stream: true });
      assert.equal(first.filter((m) => m.type === 'agent_text_delta').length, 0);
      await h.server.waitForLog(/\[FIRST-OUTPUT\] switch from site: disabled="Stream"/, 30000);
      const second = await run(h, 'chat-site', 'again', { agent_text_stream: true });
      assert.equal(second.filter((m) => m.type === 'agent_text_delta').length, 0);

      const cache = path.join(h.userData, 'state', 'helper-first-output-switch.json');
      const st = await fs.stat(cache);
      assert.equal(st.mode & 0o777, 0o600);
      const record = JSON.parse(await fs.readFile(cache, 'utf8'));
      assert.equal(record.base, `${gateway.url}/api`);
      assert.equal(record.disabled, 'Stream');
      assert.ok(!Number.isNaN(Date.parse(record.at)));
    } finally {
      await h.close();
    }
  });

  test('a site that disables nothing lets the text stream once it confirmed', async () => {
    const gateway = await fakeGateway(cleanups, { runtimeConfig: {} });
    const h = await start({ KAVRINO_CODEX_AI_API_BASE_URL: gateway.aiBase });
    try {
      h.answer = { deltas: ['one ', 'two'] };
      await run(h, 'chat-site-on', 'hello', { agent_text_stream: true });
      await h.server.waitForLog(/\[FIRST-OUTPUT\] switch from site: disabled=""/, 30000);
      const second = await run(h, 'chat-site-on', 'again', { agent_text_stream: true });
      assert.ok(second.some((m) => m.type === 'agent_text_delta'), JSON.stringify(second.map((m) => m.type)));
    } finally {
      await h.close();
    }
  });
});
