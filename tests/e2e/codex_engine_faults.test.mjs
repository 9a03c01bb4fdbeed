// Faults of the Codex engine that the real app-server cannot be made to show, with the
// scripted fake (tests/fakes/fake_codex.cpp): an output line cut off mid-object, a line
// past the reader's cap and an engine killed mid-turn each end the turn with a sentence,
// and the chat's next prompt runs on a new engine; a write that holds the engine's input
// makes further steers be refused at once; and what the engine prints on its error
// stream reaches the logs without the user's paths, quoted values or colour codes.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { startWithCodex, startFakeService } from './lib/codex.mjs';
import { makeTempDir, DEBUG_LOG } from './lib/server.mjs';

const FAKE = process.env.FAKE_CODEX_BIN;
const KEY = 'kavrino_test_e2eCodexKey0123456789';
const ENGINE_ENDED = /^The AI engine stopped unexpectedly\./;
const notify = (method, params) => `notify ${method} ${JSON.stringify(params)}`;
const parent = { threadId: 'fake-thread-1', turnId: 'fake-turn-1' };
const started = notify('turn/started', { threadId: 'fake-thread-1', turn: { id: 'fake-turn-1' } });
const answer = [
  notify('item/completed', { ...parent, item: { type: 'agentMessage', id: 'm1', text: 'All done.' } }),
  notify('turn/completed', { threadId: 'fake-thread-1', turn: { id: 'fake-turn-1', status: 'completed', items: [] } }),
];

describe('Codex engine faults', { skip: FAKE ? undefined : 'FAKE_CODEX_BIN not set', concurrency: true }, () => {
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

  // A server whose Codex runs the given lines for every turn/start, after its answer.
  async function start(name, turnScript, startScript = []) {
    const script = path.join(work, `${name}.script`);
    await fs.writeFile(script, `${startScript.join('\n')}\n@request turn/start\ndefault\n${turnScript.join('\n')}\n`);
    return startWithCodex(null, {
      codexBinary: FAKE, service: service.url,
      env: { FAKE_CODEX_SCRIPT: script, FAKE_CODEX_RECORD: path.join(work, `${name}.record`) },
    });
  }
  let index = 0;
  function prompt(h, chat, text, extra = {}) {
    index += 1;
    h.ws.send(JSON.stringify({ type: 'prompt', provider: 'codex', session_id: chat, api_key: KEY, project_dir: h.project,
      prompt: text, model: 'gpt-5.4', message_index: index, ...extra }));
  }
  const terminal = (h, chat, timeoutMs = 30000) =>
    h.ws.next((m) => m.session_id === chat && ['done', 'error', 'stopped'].includes(m.type), timeoutMs);

  // The fault hits the first engine only; the engine that replaces it answers.
  const FAULTS = {
    'an output line cut off mid-object': 'firstonly out {"method":"item/agentMessage/delta","params":{"threadId":"fake-thr',
    'an output line past the 64 MiB cap (100 MiB)': 'firstonly longline 100',
    'an engine killed mid-turn': 'firstonly die 9',
  };
  for (const [fault, line] of Object.entries(FAULTS)) {
    test(`${fault}: the turn ends with a sentence and the next prompt runs on a new engine`, async () => {
      const h = await start(fault.replace(/\W+/g, '-'), [started, line, ...answer]);
      try {
        prompt(h, 'chat-fault', 'first');
        // A guard against a hang: reading 64 MiB of one line in a sanitizer build on a
        // loaded machine has taken more than 30 s.
        const first = await terminal(h, 'chat-fault', 120000);
        assert.equal(first.type, 'error', JSON.stringify(first));
        assert.match(first.error, ENGINE_ENDED);
        assert.doesNotMatch(first.error, /signal|invalid JSON|output read failed/);

        // Waited on, not timed: the engine nobody reads would hold this past 20 s.
        prompt(h, 'chat-fault', 'again', first.codex_thread_id ? { codex_thread_id: first.codex_thread_id, has_history: true } : {});
        const next = await terminal(h, 'chat-fault', 15000);
        assert.equal(next.type, 'done', `${JSON.stringify(next)}\n${h.server.stderr.slice(-3000)}`);
        assert.equal(h.appServers().length, 2, 'the broken engine was replaced, not reused');
      } finally {
        await h.close();
      }
    });
  }

  test('while a write holds the engine input, a second steer is refused at once', async () => {
    // The engine stops reading once the turn runs: a large steer fills the pipe and holds.
    const h = await start('wedged', [started, 'stopread']);
    try {
      prompt(h, 'chat-wedged', 'go');
      await h.server.waitForLog(/request response ok id="\d+" method="turn\/start"/);
      const steer = (text) => h.ws.send(JSON.stringify({ type: 'steer', session_id: 'chat-wedged', prompt: text,
        provider: 'codex', steer_rejection_supported: true }));
      steer('x'.repeat(512 * 1024));
      await h.server.waitForLog('stdin write held for');
      steer('and this too');
      // The held write gives up only after 15 s; the refusal must not wait for it.
      const answered = await h.ws.next((m) => m.session_id === 'chat-wedged' && /^steer_/.test(m.type), 5000);
      assert.equal(answered.type, 'steer_rejected', JSON.stringify(answered));
      assert.equal(answered.queue_for_next_turn, true, JSON.stringify(answered));
      h.ws.send(JSON.stringify({ type: 'stop', session_id: 'chat-wedged' }));
      await terminal(h, 'chat-wedged');
    } finally {
      await h.close();
    }
  });

  test('the engine error stream reaches the logs without paths, quoted values or colour codes', async () => {
    const secretPath = '/home/alice/projects/secret-game/place.rbxl';
    const h = await start('stderr', [started, ...answer], [
      `err \x1b[31mERROR\x1b[0m codex_core: failed to open ${secretPath}: permission denied`,
      'err WARN token value "hunter2-quoted-value" rejected',
    ]);
    try {
      prompt(h, 'chat-stderr', 'go');
      const end = await terminal(h, 'chat-stderr');
      assert.equal(end.type, 'done', JSON.stringify(end));
      await h.server.sync();
      const debug = await fs.readFile(path.join(h.userData, DEBUG_LOG), 'utf8').catch(() => '');
      for (const [where, text] of [['stderr', h.server.stderr], ['debug log', debug]]) {
        assert.match(text, /\[CODEX\]\[APP-SERVER\]\[STDERR\]/, `${where}: the engine's lines are logged`);
        for (const leak of [secretPath, 'secret-game', 'hunter2-quoted-value', '\x1b[']) {
          assert.ok(!text.includes(leak), `${where} holds ${JSON.stringify(leak)}`);
        }
      }
    } finally {
      await h.close();
    }
  });
});
