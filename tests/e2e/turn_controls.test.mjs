// The desktop's turn controls (stop, steer, compact, release of a background wait) over
// /ws, with the scripted fake Claude CLI as Claude Code: each test runs its own server whose
// Claude binary is the fake, reading the script file the test writes (the fake reads it at
// its start, so a later child can get another script).
import { describe, test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { closed } from './lib/desktop.mjs';
import { Rig, SETTLE_MS, sleep, assistant, result, ANSWER, HANGS, chatID, terminalOnce, ofChat } from './lib/fake_claude_rig.mjs';

describe('stop', { concurrency: true }, () => {
  beforeEach(async (t) => { t.rig = await Rig.start(); });
  afterEach(async (t) => { await t.rig?.close(); });

  test('ends a running turn with one "stopped", and the chat then runs its next prompt', async ({ rig }) => {
    const chat = chatID('stop');
    await rig.script(HANGS);
    rig.prompt(chat, 'build a tower');
    await rig.ws.next((m) => m.session_id === chat && m.type === 'agent_text');
    const sentAt = Date.now();
    rig.send({ type: 'stop', session_id: chat });
    const { first, all } = await terminalOnce(chat, [rig.ws], 3000);
    assert.equal(first.type, 'stopped');
    assert.ok(Date.now() - sentAt < 3000 + SETTLE_MS);
    assert.deepEqual(all.map((m) => m.type), ['stopped']);

    await rig.script(ANSWER);
    rig.prompt(chat, 'again');
    const next = await terminalOnce(chat, [rig.ws]);
    assert.equal(next.first.type, 'done');
    assert.deepEqual(next.all.map((m) => m.type), ['stopped', 'done']);
  });

  test('an idle chat answers "stopped" at once, and only once', async ({ rig }) => {
    const chat = chatID('idle');
    rig.send({ type: 'stop', session_id: chat });
    const { first, all } = await terminalOnce(chat, [rig.ws], 2000);
    assert.deepEqual(first, { type: 'stopped', session_id: chat });
    assert.equal(all.length, 1);
  });

  // The application reconnected: the turn's task still writes to the connection that
  // started it, so the stopping connection gets its own "stopped" once the turn has ended.
  test('a stop sent on a newer connection stops the turn started on the older one', async ({ rig }) => {
    for (const olderCloses of [false, true]) {
      const chat = chatID('stop2');
      await rig.script(HANGS);
      const older = rig.ws;
      rig.prompt(chat, 'build a tower', older);
      await older.next((m) => m.session_id === chat && m.type === 'agent_text');
      const newer = await rig.connect();
      rig.ws = newer;
      if (olderCloses) {
        older.close();
        await closed(older);
      }
      rig.send({ type: 'stop', session_id: chat }, newer);
      const { first, all } = await terminalOnce(chat, [newer], 3000);
      assert.deepEqual(first, { type: 'stopped', session_id: chat }, `older closes: ${olderCloses}`);
      assert.equal(all.length, 1);
      await rig.server.waitForLog(`[STOP] RunPrompt interrupted for session: ${chat}`);
      if (!olderCloses) {
        assert.deepEqual(ofChat(older, chat, 'stopped').map((m) => m.type), ['stopped']);
        older.close();
        await closed(older);
      }
    }
  });
});

describe('steering', { concurrency: true }, () => {
  // The trace lines tell when a steer has left the queue to wait for its turn.
  beforeEach(async (t) => { t.rig = await Rig.start({ env: { KAVRINO_DEBUG: '1' } }); });
  afterEach(async (t) => { await t.rig?.close(); });

  test('a steer during a turn reaches the CLI as a further user line and the turn ends once', async ({ rig }) => {
    const chat = chatID('steer');
    // The first part waits until the steer is accepted, so the steer always meets a running
    // turn; it then reaches the CLI as the next line.
    const gate = `${rig.work}/.steer-accepted`;
    await rig.script(['@input 1', assistant('working on it'), `waitfile ${gate}`, result('first part'),
      '@input', assistant('steered: {text}'), result('steered: {text}')].join('\n'));
    rig.prompt(chat, 'build a tower');
    await rig.ws.next((m) => m.session_id === chat && m.type === 'agent_text');
    rig.send({ type: 'steer', session_id: chat, prompt: 'make it red', steer_rejection_supported: true, request_id: 'r1', client_sent_at_ms: 1700000000123 });
    assert.deepEqual(await rig.ws.next((m) => m.type.startsWith('steer_')), {
      type: 'steer_accepted', session_id: chat, client_sent_at_ms: 1700000000123, request_id: 'r1', session_processing: true,
    });
    await fs.writeFile(gate, '');
    const { first, all } = await terminalOnce(chat, [rig.ws]);
    assert.equal(first.type, 'done');
    assert.equal(all.length, 1);
    assert.ok(ofChat(rig.ws, chat, 'agent_text').some((m) => m.content.text === 'steered: make it red'));
    const lines = await rig.inputs();
    assert.equal(lines.length, 2);
    assert.deepEqual(lines[1].message, { content: 'make it red', role: 'user' });
    assert.equal(lines[1].type, 'user');
  });

  test('an idle chat refuses a steer: a rejection when the app supports one, else an error', async ({ rig }) => {
    const chat = chatID('steer-idle');
    rig.send({ type: 'steer', session_id: chat, prompt: 'make it red', steer_rejection_supported: true, request_id: 'r2' });
    assert.deepEqual(await rig.ws.next((m) => m.session_id === chat), {
      type: 'steer_rejected', session_id: chat, error: 'No active session for steering', reason: 'no_active_parent_turn',
      request_id: 'r2', queue_for_next_turn: true, session_processing: false,
    });
    rig.send({ type: 'steer', session_id: chat, prompt: 'make it red' });
    assert.deepEqual(await rig.ws.next((m) => m.session_id === chat), {
      type: 'error', session_id: chat, error: 'No active session for steering',
    });
  });

  // A compaction keeps the chat busy without a turn to steer: steers wait in the queue.
  // The chat's worker takes the first steer off the queue and retries it; until it has, that
  // steer still holds one of the queue's places, so the steers after it are sent only then.
  async function busyWithoutTurn(rig, chat) {
    await rig.script('hang');
    rig.send({ type: 'compact', session_id: chat, provider: 'claude', project_dir: rig.work });
    await rig.ws.next((m) => m.session_id === chat && m.type === 'working_hint');
    rig.send({ type: 'steer', session_id: chat, prompt: 'steer 0', steer_rejection_supported: true, request_id: 's0' });
    await rig.server.waitForLog(`[STEER] Steer for session ${chat} waits for its turn to get ready`, 30000);
  }

  test('a full queue answers the extra steers with "steer_queue_full"', async ({ rig }) => {
    const chat = chatID('steer-full');
    await busyWithoutTurn(rig, chat);
    for (let i = 1; i <= 11; i++) {
      rig.send({ type: 'steer', session_id: chat, prompt: `steer ${i}`, steer_rejection_supported: true, request_id: `s${i}` });
    }
    rig.send({ type: 'stop', session_id: chat });
    assert.equal((await terminalOnce(chat, [rig.ws])).first.type, 'stopped');
    const want = Array.from({ length: 12 }, (_, i) => [`s${i}`, i <= 8 ? 'no_active_parent_turn' : 'steer_queue_full']);
    // The worker answers in queue order: the last steer's answer comes last.
    await rig.ws.next((m) => m.session_id === chat && m.type === 'steer_rejected' && m.request_id === 's11', 30000);
    const got = ofChat(rig.ws, chat, 'steer_rejected');
    assert.deepEqual(got.map((m) => [m.request_id, m.reason]), want);
    const full = got.at(-1);
    assert.equal(full.error, 'steering queue is full');
    assert.equal(full.queue_for_next_turn, true);
    assert.equal(ofChat(rig.ws, chat, 'steer_accepted').length, 0);
  });

  test('a queue that overflows closes the connection', async ({ rig }) => {
    const chat = chatID('steer-over');
    await busyWithoutTurn(rig, chat);
    for (let i = 1; i <= 129; i++) rig.send({ type: 'steer', session_id: chat, prompt: `steer ${i}`, steer_rejection_supported: true });
    await closed(rig.ws);
    await rig.server.waitForLog(`[STEER] Closing overloaded connection: session ${chat} has 128 queued steering requests`);
    await rig.server.waitForLog('[DISCONNECT] Active desktop WebSocket disconnected - cleaning up sessions');
    assert.equal(ofChat(rig.ws, chat, 'steer_rejected').length, 0);
    // The server serves the next connection.
    rig.ws = await rig.connect();
    rig.send({ type: 'stop', session_id: chatID('after') });
    assert.equal((await rig.ws.next()).type, 'stopped');
  });
});

describe('compaction', { concurrency: true }, () => {
  beforeEach(async (t) => { t.rig = await Rig.start(); });
  afterEach(async (t) => { await t.rig?.close(); });

  const compact = (rig, chat) => rig.send({ type: 'compact', session_id: chat, provider: 'claude', project_dir: rig.work });

  test('a native boundary ends in "done" with the conversation state', async ({ rig }) => {
    const chat = chatID('compact');
    await rig.script(['out {"type":"system","subtype":"compact_boundary","session_id":"{session}"}', 'exit 0'].join('\n'));
    compact(rig, chat);
    const { first, all } = await terminalOnce(chat, [rig.ws]);
    assert.equal(all.length, 1);
    assert.equal(first.type, 'done');
    assert.match(first.claude_session_id, /^[0-9a-f-]{36}$/);
    assert.equal(first.has_history, true);
    assert.ok(!('context_reset' in first));
    assert.ok(ofChat(rig.ws, chat, 'working_hint').length >= 1);
    assert.equal(ofChat(rig.ws, chat, 'claude_session_notice').length, 0);
    // The child was asked to compact that conversation.
    const record = await fs.readFile(rig.recordPath, 'utf8');
    assert.ok(record.includes('arg\t/compact\n'));
    assert.ok(record.includes(`arg\t${first.claude_session_id}\n`));
  });

  test('a conversation the CLI does not know starts fresh from the chat history', async ({ rig }) => {
    const chat = chatID('compact-nf');
    await rig.script(['err No conversation found with session ID: {session}', 'exit 1'].join('\n'));
    compact(rig, chat);
    const { first, all } = await terminalOnce(chat, [rig.ws]);
    assert.equal(all.length, 1);
    assert.equal(first.type, 'done');
    assert.deepEqual(ofChat(rig.ws, chat, 'claude_session_notice').map((m) => m.content), [{ reason: 'claude_session_not_found' }]);
  });

  test('a native failure with no history to trim ends in an error', async ({ rig }) => {
    const chat = chatID('compact-fail');
    await rig.script(['err model overloaded', 'exit 2'].join('\n'));
    compact(rig, chat);
    const { first, all } = await terminalOnce(chat, [rig.ws]);
    assert.equal(all.length, 1);
    assert.equal(first.type, 'error');
    assert.match(first.error, /model overloaded/);
    assert.deepEqual(ofChat(rig.ws, chat, 'claude_session_notice').map((m) => m.content), [{ reason: 'claude_compact_failed' }]);
  });
});

describe('background-wait release', { concurrency: true }, () => {
  beforeEach(async (t) => { t.rig = await Rig.start(); });
  afterEach(async (t) => { await t.rig?.close(); });

  const toolUse = (id, name) => `out {"type":"assistant","uuid":"t-${id}","message":{"content":[{"type":"tool_use","id":"${id}","name":"${name}","input":{}}]}}`;
  const toolResult = (id) => `out {"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"${id}","content":"Async agent launched"}]}}`;
  // A Task sub-agent started in the background, whose tool use returned at once.
  const BACKGROUND_AGENT = [
    toolUse('task_a', 'Task'),
    'out {"type":"system","subtype":"task_started","tool_use_id":"task_a","task_id":"k1","subagent_type":"general","is_backgrounded":true}',
    toolResult('task_a'),
  ];
  const release = (rig, chat) => rig.send({ type: 'release_background_wait', session_id: chat });
  const releaseReply = async (rig, chat) => (await rig.ws.next((m) => m.session_id === chat && m.type === 'background_wait_release_result')).content;

  test('a turn held open by a background agent is released and ends once', async ({ rig }) => {
    const chat = chatID('bg');
    await rig.script(['@input', ...BACKGROUND_AGENT, result('started the scan'), 'hang'].join('\n'));
    rig.prompt(chat, 'scan the map');
    await rig.ws.next((m) => m.session_id === chat && m.type === 'working_hint' && m.content.label === 'Waiting for background agents');
    release(rig, chat);
    assert.deepEqual(await releaseReply(rig, chat), { reason: '', released: true });
    const { first, all } = await terminalOnce(chat, [rig.ws]);
    assert.equal(first.type, 'done');
    assert.equal(all.length, 1);
    release(rig, chat);
    assert.deepEqual(await releaseReply(rig, chat), { reason: 'no prompt running', released: false });
  });

  test('refusals', async ({ rig }) => {
    const cases = [
      { name: 'unknown chat', reason: 'no Claude session' },
      { name: 'parent still working', script: ['@input', assistant('thinking'), 'hang'], reason: 'the parent is still working (continuation in progress)' },
      { name: 'parent tool open', script: ['@input', ...BACKGROUND_AGENT, toolUse('read_1', 'Read'), result('reading'), 'hang'],
        hint: 'Waiting for background agents', reason: 'the parent has 1 tool call(s) open' },
      // An empty result before any output is a queued notification's turn, not the end.
      { name: 'not held', script: ['@input', 'out {"type":"result","subtype":"success","result":""}', 'hang'],
        log: 'Ignoring empty/synthetic result', reason: 'turn not held for background agents' },
    ];
    for (const c of cases) {
      const chat = chatID('bg-refuse');
      if (c.script) {
        await rig.script(c.script.join('\n'));
        rig.prompt(chat, 'scan the map');
        if (c.hint) await rig.ws.next((m) => m.session_id === chat && m.type === 'working_hint' && m.content.label === c.hint);
        else if (c.log) await waitStdout(rig.server, c.log);
        else await rig.ws.next((m) => m.session_id === chat && m.type === 'agent_text');
      }
      release(rig, chat);
      assert.deepEqual(await releaseReply(rig, chat), { reason: c.reason, released: false }, c.name);
      if (c.script) {
        // The refused turn still runs; a stop ends it.
        assert.equal(ofChat(rig.ws, chat, 'done').length, 0, c.name);
        rig.send({ type: 'stop', session_id: chat });
        assert.equal((await terminalOnce(chat, [rig.ws])).first.type, 'stopped', c.name);
      }
    }
  });
});

// The driver's event lines go to standard output.
async function waitStdout(server, needle, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (!server.state.stdout.includes(needle)) {
    if (Date.now() > deadline) throw new Error(`no ${needle} in stdout\n${server.state.stdout}`);
    await sleep(25);
  }
}
