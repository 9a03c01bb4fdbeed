// A Claude turn over the desktop WebSocket against the built binary, with the scripted fake
// CLI standing in for Claude Code. Each chat runs in its own project folder; the wrapper the
// server launches as Claude picks up that folder's script and records there what it saw.
// Chats share nothing, so the tests on one server run side by side.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { readFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { startServer, makeTempDir } from './lib/server.mjs';
import { connect, attached } from './lib/desktop.mjs';

const FAKE = process.env.FAKE_CLAUDE_BIN;
if (!FAKE) throw new Error('FAKE_CLAUDE_BIN must name the built fake_claude binary');

const TERMINAL = ['done', 'error', 'stopped'];
const SETTLE_MS = 400;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const ANSWER = [
  '@input',
  'out {"type":"assistant","uuid":"u-{n}","message":{"content":[{"type":"text","text":"answer {n}"}]}}',
  'out {"type":"result","subtype":"success","num_turns":1,"result":"answer {n}"}',
];

// Reads the fake's record file: [{kind, value}], one per launch line and stdin line.
function readRecord(file) {
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => {
    const i = l.indexOf('\t');
    const raw = l.slice(i + 1);
    const value = raw.replace(/\\(.)/g, (_, c) => (c === 't' ? '\t' : c === 'n' ? '\n' : c));
    return { kind: l.slice(0, i), value };
  });
}

// The launches in a record: each with its pid, args and the stdin lines it read.
function launches(file) {
  const out = [];
  for (const r of readRecord(file)) {
    if (r.kind === 'pid') out.push({ pid: r.value, args: [], input: [] });
    else if (r.kind === 'arg') out.at(-1).args.push(r.value);
    else if (r.kind === 'in') out.at(-1).input.push(JSON.parse(r.value));
  }
  return out;
}

// Waits and the terminal wait below guard against a hang only: a rig run (twelve tests at
// once on two loaded cores) has needed more than 10 s for a child to read its prompt.
async function until(fn, timeoutMs = 60000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error('condition not met in time');
    await sleep(25);
  }
}

let chatSeq = 0;

// A chat with its own project folder and fake script.
async function makeChat(root, script, relaunchScript) {
  const id = `chat-${process.pid}-${++chatSeq}`;
  const dir = path.join(root, id);
  await fs.mkdir(dir);
  await fs.writeFile(path.join(dir, '.fake-script'), script.join('\n') + '\n');
  if (relaunchScript) await fs.writeFile(path.join(dir, '.fake-script-relaunch'), relaunchScript.join('\n') + '\n');
  return { id, dir, record: path.join(dir, '.fake-record') };
}

async function startWithFake(env = {}) {
  const userData = await makeTempDir();
  const projects = await makeTempDir();
  await fs.mkdir(path.join(userData, 'claude'));
  // The child's working folder is the chat's project folder.
  await fs.writeFile(path.join(userData, 'claude', 'claude'),
    // A chat may give a later launch a script of its own (.fake-script-relaunch). Runs
    // outside a chat's folder (a version probe) get the bare fake and leave no files.
    '#!/bin/sh\n'
    + `[ -e "$PWD/.fake-script" ] || exec "${FAKE}" "$@"\n`
    + 'S="$PWD/.fake-script"\n'
    + 'if [ -e "$PWD/.fake-launched" ] && [ -e "$PWD/.fake-script-relaunch" ]; then S="$PWD/.fake-script-relaunch"; fi\n'
    + ': > "$PWD/.fake-launched"\n'
    + `FAKE_CLAUDE_SCRIPT="$S" FAKE_CLAUDE_RECORD="$PWD/.fake-record" exec "${FAKE}" "$@"\n`,
    { mode: 0o755 });
  let server;
  let ws;
  try {
    server = await startServer({ userData, env: { KAVRINO_SERVICE_URL: 'http://127.0.0.1:9', ...env } });
    await server.claudeCheckDone();
    ws = await attached(server, connect(server));
  } catch (err) {
    await server?.close();
    await fs.rm(userData, { recursive: true, force: true });
    await fs.rm(projects, { recursive: true, force: true });
    throw err;
  }
  return {
    server, ws, projects,
    async close() {
      ws.close();
      await server.close();
      await fs.rm(userData, { recursive: true, force: true });
      await fs.rm(projects, { recursive: true, force: true });
    },
  };
}

function prompt(ws, chat, text, extra = {}) {
  ws.send(JSON.stringify({ type: 'prompt', provider: 'claude', session_id: chat.id, project_dir: chat.dir, prompt: text, ...extra }));
}

// Waits for the chat's terminal message, then for a settle time, and checks it came once.
async function terminal(ws, chat, timeoutMs = 60000) {
  const m = await ws.next((x) => x.session_id === chat.id && TERMINAL.includes(x.type), timeoutMs);
  await sleep(SETTLE_MS);
  const more = ws.all.filter((x) => x.session_id === chat.id && TERMINAL.includes(x.type));
  return { m, count: more.length };
}


const userLines = (l) => l.input.filter((x) => x.type === 'user');
const promptTexts = (l) => userLines(l).map((x) => (typeof x.message.content === 'string' ? x.message.content : JSON.stringify(x.message.content)));
const argAfter = (l, flag) => { const i = l.args.indexOf(flag); return i < 0 ? undefined : l.args[i + 1]; };

const ASK = JSON.stringify({ type: 'assistant', uuid: 'u-q', message: { content: [{ type: 'tool_use', id: 'toolu_ask', name: 'AskUserQuestion', input: { questions: [{ question: 'Which roof colour?', header: 'Roof', options: [{ label: 'Red' }, { label: 'Blue' }], multiSelect: false }] } }] } });
const EXIT_PLAN = JSON.stringify({ type: 'assistant', uuid: 'u-p', message: { content: [{ type: 'tool_use', id: 'toolu_plan', name: 'ExitPlanMode', input: { plan: '1. Build walls\n2. Add roof' } }] } });
const ENTER_PLAN = JSON.stringify({ type: 'assistant', uuid: 'u-e', message: { content: [{ type: 'tool_use', id: 'toolu_enter', name: 'EnterPlanMode', input: {} }] } });
const RESULT = 'out {"type":"result","subtype":"success","num_turns":1,"result":"ok"}';

describe('Claude turn over the desktop socket', { concurrency: true }, () => {
  let env;
  before(async () => { env = await startWithFake(); });
  after(async () => { await env.close(); });

  test('a prompt streams agent text, ends in one done with the session state, and reuses the child', async () => {
    const { ws } = env;
    const chat = await makeChat(env.projects, ANSWER);
    prompt(ws, chat, 'build a tower', { message_index: 0 });
    const first = await terminal(ws, chat);
    assert.equal(first.m.type, 'done');
    assert.equal(first.count, 1);
    const text = ws.all.filter((x) => x.session_id === chat.id && x.type === 'agent_text');
    assert.deepEqual(text.map((x) => x.content.text), ['answer 1']);
    assert.match(first.m.claude_session_id, /^[0-9a-f-]{36}$/);
    assert.equal(first.m.has_history, true);

    const [launch] = launches(chat.record);
    assert.equal(argAfter(launch, '--session-id'), first.m.claude_session_id);
    assert.deepEqual(userLines(launch)[0], {
      message: { content: 'build a tower', role: 'user' }, session_id: first.m.claude_session_id, type: 'user',
    });

    // The next prompt goes to the same child; its done names the first turn's last event
    // as the checkpoint of this message.
    prompt(ws, chat, 'and a moat', { message_index: 2, claude_session_id: first.m.claude_session_id, has_history: true });
    const second = await terminal(ws, chat);
    assert.equal(second.m.type, 'done');
    assert.equal(second.count, 2);
    assert.equal(second.m.claude_session_id, first.m.claude_session_id);
    assert.deepEqual(second.m.turn_checkpoints, { 2: 'u-1' });
    const all = launches(chat.record);
    assert.equal(all.length, 1, 'one child for both prompts');
    assert.deepEqual(promptTexts(all[0]), ['build a tower', 'and a moat']);
  });

  test('a second prompt while the first runs is refused as busy; the first ends once', async () => {
    const { ws } = env;
    // The child holds its answer until the test has seen the refusal (the fake runs in the
    // chat's folder), so the second prompt always meets a running turn.
    const chat = await makeChat(env.projects, ['@input', 'waitfile .answer-now', ...ANSWER.slice(1)]);
    prompt(ws, chat, 'slow one');
    await until(() => launches(chat.record)[0]?.input.length);
    prompt(ws, chat, 'impatient');
    const busy = await ws.next((x) => x.session_id === chat.id && x.type === 'error');
    assert.equal(busy.error, 'Session is already processing a request. Please wait or stop the current request.');
    await fs.writeFile(path.join(chat.dir, '.answer-now'), '');
    const { m } = await terminal(ws, chat);
    assert.equal(m.type, 'done');
    await sleep(SETTLE_MS);
    assert.equal(ws.all.filter((x) => x.session_id === chat.id && x.type === 'done').length, 1);
    assert.deepEqual(promptTexts(launches(chat.record)[0]), ['slow one']);
  });

  test('a rewind deletes the Blender scene checkpoints of the undone turns', async () => {
    const { ws, server } = env;
    const chat = await makeChat(env.projects, ANSWER);
    const dir = path.join(server.userData, 'blender', 'checkpoints', chat.id);
    await fs.mkdir(dir, { recursive: true });
    for (const n of [3, 5, 9]) await fs.writeFile(path.join(dir, `turn-${n}.blend`), 'BLENDER');
    // No Blender runs: the undone turns' files go without reopening anything.
    prompt(ws, chat, 'redo the roof', {
      message_index: 4, rewind: true,
      messages: [{ role: 'user', content: 'roof' }, { role: 'assistant', content: 'done' },
        { role: 'user', content: 'door' }, { role: 'assistant', content: 'done' }],
    });
    const t = await terminal(ws, chat);
    assert.equal(t.m.type, 'done');
    // The turn's note for its first Blender call stays beside the kept checkpoint.
    assert.deepEqual((await fs.readdir(dir)).sort(), ['current-turn', 'turn-3.blend']);
  });

  test('rewind resumes at the checkpoint when there is one, else replays the earlier messages', async () => {
    const { ws } = env;
    const chat = await makeChat(env.projects, ANSWER);
    prompt(ws, chat, 'first', { message_index: 0 });
    const a = await terminal(ws, chat);
    prompt(ws, chat, 'second', { message_index: 2, claude_session_id: a.m.claude_session_id, has_history: true });
    const b = await terminal(ws, chat);
    const checkpoints = b.m.turn_checkpoints;
    assert.equal(checkpoints[2], 'u-1');

    prompt(ws, chat, 'second, again', {
      message_index: 2, rewind: true, claude_session_id: b.m.claude_session_id, has_history: true,
      turn_checkpoints: checkpoints,
      messages: [{ role: 'user', content: 'first' }, { role: 'assistant', content: 'answer 1' }],
    });
    const c = await terminal(ws, chat);
    assert.equal(c.m.type, 'done');
    const after = launches(chat.record);
    assert.equal(after.length, 2, 'rewind starts a new child');
    assert.equal(argAfter(after[1], '--resume-session-at'), 'u-1');
    assert.deepEqual(promptTexts(after[1]), ['second, again']);

    // No checkpoint for the message: the earlier messages go to a fresh conversation.
    const chat2 = await makeChat(env.projects, ANSWER);
    prompt(ws, chat2, 'try the blue roof', {
      message_index: 4, rewind: true,
      messages: [{ role: 'user', content: 'paint the roof' }, { role: 'assistant', content: 'painted it red' },
        { role: 'user', content: 'bigger door' }, { role: 'assistant', content: 'door enlarged' }],
    });
    const d = await terminal(ws, chat2);
    assert.equal(d.m.type, 'done');
    const [l2] = launches(chat2.record);
    assert.equal(argAfter(l2, '--resume-session-at'), undefined);
    const sent = promptTexts(l2).join('\n');
    for (const t of ['paint the roof', 'painted it red', 'bigger door', 'door enlarged', 'try the blue roof']) {
      assert.ok(sent.includes(t), `${t} in ${sent}`);
    }
  });

  test('a child that closes its input is relaunched once with a reconnecting hint', async () => {
    const { ws } = env;
    // The first child answers, then closes its input and lingers, so the next prompt's
    // write fails (closing at start would race the server's first write).
    const chat = await makeChat(env.projects, ['@input 1', ...ANSWER.slice(1), 'closein', 'sleep 5000'], ANSWER);
    prompt(ws, chat, 'hello', { message_index: 0 });
    assert.equal((await terminal(ws, chat)).m.type, 'done');
    prompt(ws, chat, 'hello again', { message_index: 2 });
    const { m, count } = await terminal(ws, chat);
    assert.equal(m.type, 'done', JSON.stringify(m));
    assert.equal(count, 2);
    const hints = ws.all.filter((x) => x.session_id === chat.id && x.type === 'working_hint'
      && JSON.stringify(x.content).includes('Reconnecting Claude'));
    assert.equal(hints.length, 1, JSON.stringify(ws.all.filter((x) => x.session_id === chat.id)));
    const all = launches(chat.record);
    assert.equal(all.length, 2);
    assert.ok(promptTexts(all[1]).at(-1).includes('hello again'), JSON.stringify(promptTexts(all[1])));
  });

  // The server recovers inside the turn: the desktop hears claude_session_not_found as a
  // notice and the turn goes on in a fresh conversation.
  test('a lost conversation is reported as claude_session_not_found and continues fresh', async () => {
    const { ws } = env;
    const chat = await makeChat(env.projects, ['@input', 'err No conversation found with session ID: {session}', 'exit 1'], ANSWER);
    const gone = '0b6e4f52-3a57-4f0e-9a35-5d1f8a0e7c11';
    prompt(ws, chat, 'where were we', { claude_session_id: gone, has_history: true, message_index: 4 });
    const { m, count } = await terminal(ws, chat);
    assert.equal(m.type, 'done', JSON.stringify(m));
    assert.equal(count, 1);
    const notice = ws.all.find((x) => x.session_id === chat.id && x.type === 'claude_session_notice');
    assert.equal(notice?.content?.reason, 'claude_session_not_found');
    const [first, fresh] = launches(chat.record);
    assert.equal(argAfter(first, '--resume'), gone);
    assert.equal(fresh.args.includes('--resume'), false, fresh.args.join(' '));
    assert.equal(argAfter(fresh, '--session-id'), m.claude_session_id);
    assert.notEqual(m.claude_session_id, gone);
    assert.deepEqual(promptTexts(fresh), ['where were we']);
  });

  // After the child already worked, the turn is not replayed: it fails, and the chat's
  // next prompt starts a fresh conversation instead of resuming the lost one.
  test('a conversation lost after work ends the turn and the next prompt starts fresh', async () => {
    const { ws } = env;
    const gone = '5a1c9e0d-7b44-4c2e-8f13-2d6b9a4e0f77';
    const chat = await makeChat(env.projects, ['@input',
      'out {"type":"assistant","uuid":"u-1","message":{"content":[{"type":"text","text":"looking"}]}}',
      'err No conversation found with session ID: {session}', 'exit 1']);
    prompt(ws, chat, 'carry on', { claude_session_id: gone, has_history: true, message_index: 4 });
    const { m, count } = await terminal(ws, chat);
    assert.equal(m.type, 'error', JSON.stringify(m));
    assert.equal(count, 1);
    assert.equal(launches(chat.record).length, 1);
    // The error already names the fresh conversation; the desktop sends back what it got.
    assert.notEqual(m.claude_session_id, gone);
    assert.notEqual(m.has_history, true);

    await fs.writeFile(path.join(chat.dir, '.fake-script'), ANSWER.join('\n') + '\n');
    prompt(ws, chat, 'start over', { claude_session_id: m.claude_session_id, has_history: m.has_history ?? false, message_index: 6 });
    const next = await terminal(ws, chat);
    assert.equal(next.m.type, 'done', JSON.stringify(next.m));
    const last = launches(chat.record).at(-1);
    assert.equal(last.args.includes('--resume'), false, last.args.join(' ').slice(-200));
    assert.ok(argAfter(last, '--session-id'));
    assert.notEqual(argAfter(last, '--session-id'), gone);
    assert.equal(next.m.claude_session_id, argAfter(last, '--session-id'));
  });

  // Plan mode is off in this server: the question never reaches the desktop and the child
  // is told to go on without it.
  test('with plan mode off, a question is answered for the user with a refusal', async () => {
    const { ws } = env;
    const chat = await makeChat(env.projects, ['@input 1', `out ${ASK}`, '@input', ...ANSWER.slice(1)]);
    prompt(ws, chat, 'make a shed');
    const { m, count } = await terminal(ws, chat);
    assert.equal(m.type, 'done', JSON.stringify(m));
    assert.equal(count, 1);
    assert.equal(ws.all.some((x) => x.session_id === chat.id && x.type === 'ask_user_question'), false);
    const results = launches(chat.record)[0].input.flatMap((x) => (Array.isArray(x.message?.content) ? x.message.content : []))
      .filter((c) => c.type === 'tool_result');
    assert.equal(results.length, 1);
    assert.equal(results[0].tool_use_id, 'toolu_ask');
    assert.match(JSON.stringify(results[0].content), /Plan mode is disabled/);
  });

  // Each case upsets the first turn one way; it ends in exactly one terminal message and
  // the chat's next prompt works.
  const BIG = 'x'.repeat(300 << 10); // longer than the reader's 256 KiB buffer: read whole
  const failures = [
    { name: 'child crash mid-turn', expect: 'error', error: /Claude process died unexpectedly[\s\S]*signal: killed/,
      script: ['@input', 'out {"type":"assistant","uuid":"u-1","message":{"content":[{"type":"text","text":"half"}]}}', 'die 9'] },
    { name: 'bad JSON line', expect: 'done',
      script: ['@input', 'out {"type":"assistant", not json', 'out {"type":"result","subtype":"success","num_turns":1,"result":"ok"}'] },
    { name: 'line longer than the read buffer', expect: 'done', text: BIG,
      script: ['@input', `out {"type":"assistant","uuid":"u-1","message":{"content":[{"type":"text","text":"${BIG}"}]}}`, 'out {"type":"result","subtype":"success","num_turns":1,"result":"ok"}'] },
    { name: 'write failure on every launch', expect: 'error', error: /Claude process died unexpectedly/,
      script: ['closein', 'sleep 3000'] },
  ];
  for (const f of failures) {
    test(`one terminal message and a usable chat after: ${f.name}`, async () => {
      const { ws } = env;
      const chat = await makeChat(env.projects, f.script);
      prompt(ws, chat, 'try');
      const { m, count } = await terminal(ws, chat);
      assert.equal(m.type, f.expect, JSON.stringify(m).slice(0, 500));
      assert.equal(count, 1);
      if (f.error) assert.match(m.error, f.error);
      if (f.text) assert.ok(ws.all.some((x) => x.session_id === chat.id && x.type === 'agent_text' && x.content.text === f.text));
      await fs.writeFile(path.join(chat.dir, '.fake-script'), ANSWER.join('\n') + '\n');
      prompt(ws, chat, 'again');
      const next = await terminal(ws, chat);
      assert.equal(next.m.type, 'done', JSON.stringify(next.m));
      assert.equal(next.count, 2);
      assert.ok(promptTexts(launches(chat.record).at(-1)).some((t) => t.includes('again')));
    });
  }
});

describe('Claude turn without a Claude binary', () => {
  let env;
  before(async () => {
    // No claude on PATH here; the managed copy is removed below.
    env = await startWithFake();
  });
  after(async () => { await env.close(); });

  test('the turn ends in one error and the chat takes the next prompt', async () => {
    const { ws } = env;
    await fs.rm(path.join(env.server.userData, 'claude', 'claude'));
    const chat = await makeChat(env.projects, ANSWER);
    prompt(ws, chat, 'anyone there');
    const { m, count } = await terminal(ws, chat);
    assert.equal(m.type, 'error');
    assert.match(m.error, /^claude CLI not found\. Install from: https:\/\//);
    assert.equal(count, 1);
    prompt(ws, chat, 'still nobody');
    const next = await terminal(ws, chat);
    assert.equal(next.m.type, 'error');
    assert.equal(next.count, 2);
  });
});

describe('Claude turn with plan mode and questions', { concurrency: true }, () => {
  let env;
  before(async () => { env = await startWithFake({ KAVRINO_ENABLE_PLAN_MODE: '1' }); });
  after(async () => { await env.close(); });

  test('a question reaches the desktop and the answer reaches the child as a continuation', async () => {
    const { ws } = env;
    const chat = await makeChat(env.projects, ['@input 1', `out ${ASK}`, '@input', ...ANSWER.slice(1)]);
    prompt(ws, chat, 'make a house');
    const q = await ws.next((x) => x.session_id === chat.id && x.type === 'ask_user_question');
    assert.equal(q.tool_use_id, 'toolu_ask');
    assert.equal(q.content.questions[0].question, 'Which roof colour?');
    ws.send(JSON.stringify({ type: 'ask_user_answer', session_id: chat.id, tool_use_id: 'toolu_ask', answers: { 'Which roof colour?': 'Blue' } }));
    const { m, count } = await terminal(ws, chat);
    assert.equal(m.type, 'done', JSON.stringify(m));
    assert.equal(count, 1);
    const sent = promptTexts(launches(chat.record)[0]);
    assert.equal(sent.length, 2);
    assert.ok(sent[1].includes('Which roof colour?') && sent[1].includes('Blue'), sent[1]);
  });

  test('plan mode enter and exit reach the desktop and the review answer goes back as the tool result', async () => {
    const { ws } = env;
    const chat = await makeChat(env.projects, ['@input 1', `out ${ENTER_PLAN}`, `out ${EXIT_PLAN}`, '@input', ...ANSWER.slice(1)]);
    prompt(ws, chat, 'plan a castle');
    await ws.next((x) => x.session_id === chat.id && x.type === 'plan_mode_enter');
    const exit = await ws.next((x) => x.session_id === chat.id && x.type === 'plan_mode_exit');
    assert.ok(JSON.stringify(exit.content).includes('Build walls'), JSON.stringify(exit));
    ws.send(JSON.stringify({ type: 'plan_mode_response', session_id: chat.id, action: 'approve' }));
    const { m, count } = await terminal(ws, chat);
    assert.equal(m.type, 'done', JSON.stringify(m));
    assert.equal(count, 1);
    const lines = launches(chat.record)[0].input;
    const results = lines.flatMap((x) => (Array.isArray(x.message?.content) ? x.message.content : []))
      .filter((c) => c.type === 'tool_result');
    assert.ok(results.some((r) => r.tool_use_id === 'toolu_plan' && JSON.stringify(r.content).includes('approve')), JSON.stringify(lines));
  });
});
