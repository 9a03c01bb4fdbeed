// Codex turns with the scripted fake app-server (tests/fakes/fake_codex.cpp) for what the
// real engine will not do on demand, the `ws` client as the desktop: an answer whose
// directive line arrives one byte at a time, and a Stop on an idle chat sent on a new
// desktop connection while a child agent's card still runs. The real multi-agent Codex is
// in codex_agents.test.mjs.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { startWithCodex, startFakeService } from './lib/codex.mjs';
import { makeTempDir } from './lib/server.mjs';
import { connect, attached } from './lib/desktop.mjs';

const FAKE = process.env.FAKE_CODEX_BIN;
const KEY = 'kavrino_test_e2eCodexKey0123456789';
const notify = (method, params) => `notify ${method} ${JSON.stringify(params)}`;
const parent = { threadId: 'fake-thread-1', turnId: 'fake-turn-1' };
const completed = notify('turn/completed', { threadId: 'fake-thread-1', turn: { id: 'fake-turn-1', status: 'completed', items: [] } });

describe('Codex turns the fake engine scripts', { skip: FAKE ? undefined : 'FAKE_CODEX_BIN not set', concurrency: true }, () => {
  let service;
  let work;
  before(async () => {
    service = await startFakeService();
    work = await makeTempDir();
  });
  after(async () => {
    await service?.close();
    if (work) await fs.rm(work, { recursive: true, force: true });
  });

  // A server whose Codex runs the given script for its turn/start.
  async function start(name, turnScript, env = {}) {
    const script = path.join(work, `${name}.script`);
    await fs.writeFile(script, `@request turn/start\ndefault\n${turnScript.join('\n')}\n`);
    return startWithCodex(null, {
      codexBinary: FAKE, service: service.url,
      env: { FAKE_CODEX_SCRIPT: script, FAKE_CODEX_RECORD: path.join(work, `${name}.record`), ...env },
    });
  }
  async function run(h, chat, extra = {}) {
    const from = h.ws.all.length;
    h.ws.send(JSON.stringify({ type: 'prompt', provider: 'codex', session_id: chat, api_key: KEY, project_dir: h.project,
      prompt: 'go', model: 'gpt-5.4', message_index: 1, ...extra }));
    const end = await h.ws.next((m) => m.session_id === chat && ['done', 'error'].includes(m.type), 20000);
    assert.equal(end.type, 'done', JSON.stringify(end));
    return h.ws.all.slice(from).filter((m) => m.session_id === chat);
  }

  test('a directive line split at every byte never streams, nor does what follows it', async () => {
    const text = 'Fixed the door.\nKAVRINO_PLAN_MODE_EXIT {"plan":"x"}\nMore after it.';
    const deltas = [...text].map((c) => notify('item/agentMessage/delta', { ...parent, itemId: 'm1', delta: c }));
    const h = await start('split', [
      ...deltas,
      notify('item/completed', { ...parent, item: { type: 'agentMessage', id: 'm1', text } }),
      completed,
    ], { KAVRINO_HELPER_FIRST_OUTPUT_DISABLED: '' });
    try {
      const frames = await run(h, 'chat-split', { agent_text_stream: true });
      const streamed = frames.filter((m) => m.type === 'agent_text_delta').map((m) => m.content);
      assert.ok(streamed.length >= 1, JSON.stringify(frames.map((m) => m.type)));
      assert.equal(streamed.map((d) => d.delta).join(''), 'Fixed the door.\n');
      const final = frames.filter((m) => m.type === 'agent_text');
      assert.equal(final.length, 1);
      assert.equal(final[0].content.stream_id, streamed[0].stream_id);
      assert.doesNotMatch(final[0].content.text, /KAVRINO_PLAN_MODE_EXIT/);
    } finally {
      await h.close();
    }
  });

  test('Stop on an idle chat after a reconnect stops the running cards on the new connection', async () => {
    // The child's card runs on when the parent's turn ends: it never started a turn the
    // parent waits for.
    const h = await start('reconnect', [
      notify('thread/started', { thread: { id: 'child-1', parentThreadId: 'fake-thread-1', agentRole: 'worker', preview: 'Fix the door' } }),
      notify('item/completed', { ...parent, item: { type: 'agentMessage', id: 'm1', text: 'Started a helper.' } }),
      completed,
    ]);
    try {
      const frames = await run(h, 'chat-bg');
      const cards = frames.filter((m) => m.type === 'subagent_update' && m.content.agent_id === 'child-1');
      assert.equal(cards.at(-1)?.content.state, 'running', JSON.stringify(cards));

      // The application reconnects: the new connection becomes the active one while the
      // old one, which the card's own emitter names, is not closed yet (closing it ends
      // the chats it started).
      const ws = await attached(h.server, connect(h.server));
      try {
        ws.send(JSON.stringify({ type: 'stop', session_id: 'chat-bg' }));
        const card = await ws.next((m) => m.type === 'subagent_update' && m.content.agent_id === 'child-1', 10000);
        assert.equal(card.content.state, 'stopped');
        assert.equal(card.session_id, 'chat-bg');
        const stopped = await ws.next((m) => m.type === 'stopped' && m.session_id === 'chat-bg', 10000);
        assert.ok(ws.all.indexOf(card) < ws.all.indexOf(stopped), 'the card stops before the chat is answered');
        await h.server.waitForLog('not processing but has running agents; stopping the engine', 10000);
      } finally {
        ws.close();
      }
    } finally {
      await h.close();
    }
  });
});
