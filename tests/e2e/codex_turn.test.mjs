// A Codex prompt end to end: the built server drives the real Codex app-server against
// the mock Responses API, with the product's `mcp` subcommand against a fake service.
// Each test has its own server and model mock, so they run side by side.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { lastUserText } from './lib/mock_responses_api.mjs';
import { startWithOwnModel, codexMissing, processesNaming, startFakeService } from './lib/codex.mjs';
import { until } from './lib/server.mjs';
import fs from 'node:fs/promises';
import path from 'node:path';

const KEY = 'kavrino_test_e2eCodexKey0123456789';

// The whole text the model was sent in one request.
const inputText = (r) => JSON.stringify(r.body.input ?? []);

describe('Codex prompt with the real Codex CLI', { skip: codexMissing(), concurrency: 4 }, () => {
  let service;
  before(async () => { service = await startFakeService(); });
  after(async () => { await service?.close(); });

  // A server with the real Codex and a model mock of its own.
  const start = (respond, opts = {}) => startWithOwnModel(respond, { service: service.url, ...opts });

  let index = 0;
  function prompt(h, chat, text, extra = {}) {
    index += 1;
    h.ws.send(JSON.stringify({ type: 'prompt', provider: 'codex', session_id: chat, api_key: KEY, project_dir: h.project,
      prompt: text, model: 'gpt-5.4', message_index: index, ...extra }));
  }
  const terminal = (h, chat, timeoutMs = 90000) =>
    h.ws.next((m) => m.session_id === chat && ['done', 'error', 'stopped'].includes(m.type), timeoutMs);
  const ofChat = (h, chat, type) => h.ws.all.filter((m) => m.session_id === chat && m.type === type);

  test('two prompts share one app-server and one thread; the second request holds the first exchange', async () => {
    const h = await start();
    try {
      const before = h.api.requests.length;
      prompt(h, 'chat-two', 'first question');
      const first = await terminal(h, 'chat-two');
      assert.equal(first.type, 'done', JSON.stringify(first));
      prompt(h, 'chat-two', 'second question', { codex_thread_id: first.codex_thread_id, has_history: true });
      const second = await terminal(h, 'chat-two');
      assert.equal(second.type, 'done', JSON.stringify(second));
      assert.equal(h.appServers().length, 1);
      assert.ok(first.codex_thread_id);
      assert.equal(second.codex_thread_id, first.codex_thread_id);
      assert.equal(first.has_history, true);
      assert.equal(second.has_history, true);
      const texts = ofChat(h, 'chat-two', 'agent_text').map((m) => m.content.text);
      assert.deepEqual(texts, ['pong first question', 'pong second question']);
      const mine = h.api.requests.slice(before);
      assert.match(inputText(mine.at(-1)), /pong first question/);
      assert.equal(ofChat(h, 'chat-two', 'done').length, 2);
    } finally {
      await h.close();
    }
  });

  test('a prewarmed chat uses the parked thread for the prewarm model, and starts its own for another', async () => {
    const h = await start();
    try {
      for (const [chat, model, reused] of [['chat-pw-same', 'gpt-5.4', true], ['chat-pw-other', 'gpt-5.5', false]]) {
        h.ws.send(JSON.stringify({ type: 'prewarm', provider: 'codex', session_id: chat, api_key: KEY, project_dir: h.project, model: 'gpt-5.4' }));
        await h.server.waitForLog(new RegExp(`\\[PREWARM\\] Codex session ${chat} warm in`), 90000);
        prompt(h, chat, 'hello', { model });
        const end = await terminal(h, chat);
        assert.equal(end.type, 'done', JSON.stringify(end));
        const lines = h.server.stderr.split('\n');
        const reuse = lines.filter((l) => l.includes('[PREWARM] Reusing live prewarmed thread'));
        assert.equal(reuse.length, 1, `${chat}: ${reuse.join('\n')}`);
        if (reused) assert.ok(reuse[0].includes(end.codex_thread_id));
        assert.doesNotMatch(h.server.stderr, /\[CODEX\]\[RESUME\]/);
      }
    } finally {
      await h.close();
    }
  });

  test('a shell command and a product tool call give their hints in order, then one answer', async () => {
    const respond = (req, n) => {
      const calls = (req.input ?? []).filter((i) => i.type === 'function_call').length;
      if (lastUserText(req) !== 'inspect the place') return undefined;
      if (calls === 0) return { calls: [{ name: 'exec_command', args: { cmd: 'ls -la', workdir: '.' } }] };
      if (calls === 1) return { calls: [{ namespace: 'kavrino', name: 'kavrino_listchildren', args: { path: 'game' } }] };
      return { text: 'The place holds Workspace and Lighting.' };
    };
    const h = await start(respond);
    try {
      prompt(h, 'chat-tools', 'inspect the place');
      const end = await terminal(h, 'chat-tools');
      assert.equal(end.type, 'done', JSON.stringify(end));
      const hints = ofChat(h, 'chat-tools', 'working_hint').map((m) => m.content);
      assert.equal(hints[0].label, 'Thinking');
      const keys = hints.map((c) => JSON.stringify(c));
      for (let i = 1; i < keys.length; i++) assert.notEqual(keys[i], keys[i - 1], `repeated hint ${keys[i]}`);
      const shell = hints.findIndex((c) => /ls/.test(`${c.label} ${c.detail}`) || c.label === 'Running command' || c.label === 'Listing files');
      const tool = hints.findIndex((c) => c.label === 'Exploring');
      assert.ok(shell > 0, JSON.stringify(hints));
      assert.ok(tool > shell, JSON.stringify(hints));
      const answers = ofChat(h, 'chat-tools', 'agent_text');
      assert.deepEqual(answers.map((m) => m.content.text), ['The place holds Workspace and Lighting.']);
    } finally {
      await h.close();
    }
  });

  test('a steer reaches a stalled turn; a steer after the turn gets the finished-turn error', async () => {
    // The model request is held unanswered until the steer was accepted.
    let release;
    const held = new Promise((r) => { release = r; });
    let reached = false;
    const respond = async (req) => {
      if (lastUserText(req) === 'take your time' && !reached) {
        reached = true;
        await held;
      }
      return undefined;
    };
    const h = await start(respond);
    try {
      const before = h.api.requests.length;
      prompt(h, 'chat-steer', 'take your time');
      while (!reached) await new Promise((r) => setTimeout(r, 50));
      h.ws.send(JSON.stringify({ type: 'steer', provider: 'codex', session_id: 'chat-steer', prompt: 'also mention the sky', steer_rejection_supported: true }));
      const ack = await h.ws.next((m) => m.session_id === 'chat-steer' && /^steer_/.test(m.type), 30000);
      assert.equal(ack.type, 'steer_accepted', JSON.stringify(ack));
      release();
      const end = await terminal(h, 'chat-steer');
      assert.equal(end.type, 'done', JSON.stringify(end));
      assert.equal(ofChat(h, 'chat-steer', 'done').length, 1);
      assert.ok(h.api.requests.slice(before).some((r) => inputText(r).includes('also mention the sky')));

      h.ws.send(JSON.stringify({ type: 'steer', provider: 'codex', session_id: 'chat-steer', prompt: 'too late' }));
      const refused = await h.ws.next((m) => m.session_id === 'chat-steer' && m.type === 'error', 20000);
      assert.match(JSON.stringify(refused), /no active turn to steer: the previous turn already finished/);
    } finally {
      release();
      await h.close();
    }
  });

  test('stop during a stalled stream: one stopped, no app-server left; the next prompt resumes the thread', async () => {
    let stalls = 0;
    const respond = (req) => {
      if (lastUserText(req) === 'hang here') {
        stalls += 1;
        return 'stall';
      }
      return undefined;
    };
    const h = await start(respond);
    try {
      prompt(h, 'chat-stop', 'warm up');
      const warm = await terminal(h, 'chat-stop');
      assert.equal(warm.type, 'done');
      prompt(h, 'chat-stop', 'hang here', { codex_thread_id: warm.codex_thread_id, has_history: true });
      while (stalls === 0) await new Promise((r) => setTimeout(r, 50));
      await h.server.waitForLog('[CODEX][APP-SERVER] stdout method="item/started"', 30000);
      h.ws.send(JSON.stringify({ type: 'stop', session_id: 'chat-stop' }));
      const stopped = await terminal(h, 'chat-stop');
      assert.equal(stopped.type, 'stopped', JSON.stringify(stopped));
      assert.deepEqual(await processesNaming(h.project), [], 'no app-server after the stop');
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(ofChat(h, 'chat-stop', 'stopped').length, 1);
      assert.equal(ofChat(h, 'chat-stop', 'error').length, 0);

      prompt(h, 'chat-stop', 'are you back', { codex_thread_id: warm.codex_thread_id, has_history: true });
      const back = await terminal(h, 'chat-stop');
      assert.equal(back.type, 'done', JSON.stringify(back));
      assert.equal(back.codex_thread_id, warm.codex_thread_id);
      assert.equal(h.appServers().length, 2);
      assert.match(h.server.stderr, /\[CODEX\]\[RESUME\] ok thread=/);
    } finally {
      await h.close();
    }
  });

  // The CLI snapshots the shell per thread in its home and removes the snapshot only when it
  // ends on its own; every later start reads the rollout of each snapshot it finds.
  test("a chat's shell snapshots go with its engine on a delete or a stop; a live engine's stay", async () => {
    const respond = (req) => (lastUserText(req) === 'hang here' ? 'stall' : undefined);
    const h = await start(respond);
    const folder = path.join(h.codexHome, 'shell_snapshots');
    const snapshotsOf = async (thread) => (await fs.readdir(folder).catch(() => [])).filter((n) => n.startsWith(`${thread}.`));
    const threadOf = {};
    try {
      for (const chat of ['chat-snap-stop', 'chat-snap-delete']) {
        prompt(h, chat, 'warm up');
        const warm = await terminal(h, chat);
        assert.equal(warm.type, 'done', JSON.stringify(warm));
        threadOf[chat] = warm.codex_thread_id;
        await until(async () => (await snapshotsOf(warm.codex_thread_id)).some((n) => n.endsWith('.sh')),
          `the engine's shell snapshot of ${chat}`, 60000);
      }
      h.ws.send(JSON.stringify({ type: 'delete_session', session_id: 'chat-snap-delete' }));
      await until(async () => (await snapshotsOf(threadOf['chat-snap-delete'])).length === 0,
        'no shell snapshot of the deleted chat', 20000);
      assert.equal((await snapshotsOf(threadOf['chat-snap-stop'])).length, 1, "the other chat's engine still runs");

      const held = h.api.requests.length;
      prompt(h, 'chat-snap-stop', 'hang here', { codex_thread_id: threadOf['chat-snap-stop'], has_history: true });
      await until(() => h.api.requests.length > held, 'the held answer', 60000);
      h.ws.send(JSON.stringify({ type: 'stop', session_id: 'chat-snap-stop' }));
      assert.equal((await terminal(h, 'chat-snap-stop')).type, 'stopped');
      await until(async () => (await snapshotsOf(threadOf['chat-snap-stop'])).length === 0,
        'no shell snapshot of the stopped chat', 20000);
    } finally {
      await h.close();
    }
  });

  test('a model refused for a ChatGPT account falls back to GPT 5.6 Terra; when every model is refused the error says so', async () => {
    const refuse = (model) => ({ status: 400, body: { detail: `The '${model}' model is not supported when using Codex with a ChatGPT account.` } });
    const respond = (req) => {
      if (req.model === 'gpt-6-luna') return refuse(req.model);
      if (lastUserText(req) === 'refuse all') return refuse(req.model);
      return undefined;
    };
    const h = await start(respond);
    try {
      prompt(h, 'chat-luna', 'hi there', { model: 'gpt-6-luna' });
      const end = await terminal(h, 'chat-luna');
      assert.equal(end.type, 'done', JSON.stringify(end));
      assert.ok(h.api.requests.some((r) => r.body.model === 'gpt-5.6-terra' && lastUserText(r.body) === 'hi there'));
      assert.deepEqual(ofChat(h, 'chat-luna', 'agent_text').map((m) => m.content.text), ['pong hi there']);

      prompt(h, 'chat-refused', 'refuse all', { model: 'gpt-6-luna' });
      const refused = await terminal(h, 'chat-refused');
      assert.equal(refused.type, 'error');
      assert.equal(refused.error, "GPT 5.6 Terra isn't available in Codex when you're signed in with a ChatGPT account. Choose another Codex model and try again.");
    } finally {
      await h.close();
    }
  });

  test('an unknown thread on a chat with history starts a fresh thread with the conversation rebuilt', async () => {
    const h = await start();
    try {
      const before = h.api.requests.length;
      prompt(h, 'chat-lost', 'what did I ask', {
        codex_thread_id: '019a0000-0000-7000-8000-000000000000',
        has_history: true,
        messages: [
          { role: 'user', content: 'remember the word tangerine' },
          { role: 'assistant', content: 'I will remember tangerine.' },
          { role: 'user', content: 'what did I ask' },
        ],
      });
      const end = await terminal(h, 'chat-lost');
      assert.equal(end.type, 'done', JSON.stringify(end));
      assert.notEqual(end.codex_thread_id, '019a0000-0000-7000-8000-000000000000');
      assert.equal(h.server.stderr.split('\n').filter((l) => l.includes('[CODEX][RESUME] RECONSTRUCTING')).length, 1);
      assert.doesNotMatch(h.server.stderr, /relaunching app-server before final resume attempt/);
      assert.equal(h.appServers().length, 1);
      assert.match(inputText(h.api.requests.at(-1)), /tangerine/);
      assert.ok(h.api.requests.length > before);
    } finally {
      await h.close();
    }
  });

  test('plan mode: an exit directive gives one plan_mode_exit and stays out of the answer; off, directives are removed', async () => {
    const answer = 'Here is my plan.\nKAVRINO_PLAN_MODE_EXIT {"plan_text":"1. Build a tower"}';
    const respond = (req) => (lastUserText(req) === 'plan a tower' ? { text: answer } : undefined);
    for (const [env, chat] of [[{ KAVRINO_ENABLE_PLAN_MODE: '1' }, 'chat-plan-on'], [{}, 'chat-plan-off']]) {
      const h = await start(respond, { env });
      try {
        prompt(h, chat, 'plan a tower');
        const end = await terminal(h, chat);
        assert.equal(end.type, 'done', JSON.stringify(end));
        const texts = ofChat(h, chat, 'agent_text').map((m) => m.content.text);
        assert.ok(texts.includes('Here is my plan.'), JSON.stringify(texts));
        assert.ok(texts.every((t) => !t.includes('KAVRINO_PLAN_MODE_EXIT')), JSON.stringify(texts));
        assert.equal(ofChat(h, chat, 'plan_mode_exit').length, env.KAVRINO_ENABLE_PLAN_MODE ? 1 : 0);
      } finally {
        await h.close();
      }
    }
  });
});
