// The server's diff routes against the built binary: /diff forwards script diffs to the
// desktop (once, as the change since the last one shown), /add-diff-history and
// /debug/diffs keep the history, /rollback restores scripts at a fake Studio place behind
// a fake service edge and rewinds the Claude transcript of the scripted fake CLI.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { startServer, makeTempDir } from './lib/server.mjs';
import { connect, attached } from './lib/desktop.mjs';
import { startFakePlace } from './lib/fake_place.mjs';

const FAKE = process.env.FAKE_CLAUDE_BIN;
if (!FAKE) throw new Error('FAKE_CLAUDE_BIN must name the built fake_claude binary');

const KEY = 'kavrino_rollbacktestkey1234';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(fn, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error('condition not met in time');
    await sleep(25);
  }
}

const diffBody = (over = {}) => ({
  type: 'script_diff', session_id: 'chat-diff', messageId: 'msg_1_1', chatMessageIndex: 0,
  path: 'game.Workspace.A', fileName: 'A', scriptType: 'Script', isFileSync: false,
  diff: [{ type: 'removed', content: 'a', lineNum: 0 }, { type: 'added', content: 'b', lineNum: 1 }],
  originalContent: 'a', editedContent: 'b', ...over,
});

const ANSWER = [
  '@input',
  'out {"type":"assistant","uuid":"u-{n}","message":{"content":[{"type":"text","text":"answer {n}"}]}}',
  'out {"type":"result","subtype":"success","num_turns":1,"result":"answer {n}"}',
];

function launches(file) {
  if (!existsSync(file)) return [];
  const out = [];
  for (const l of readFileSync(file, 'utf8').split('\n').filter(Boolean)) {
    const i = l.indexOf('\t');
    const value = l.slice(i + 1).replace(/\\(.)/g, (_, c) => (c === 't' ? '\t' : c === 'n' ? '\n' : c));
    const kind = l.slice(0, i);
    if (kind === 'pid') out.push({ pid: value, args: [] });
    else if (kind === 'arg') out.at(-1).args.push(value);
  }
  return out;
}

describe('diff routes', () => {
  let place;
  let server;
  let ws;
  let top;
  let project;
  let post;
  before(async () => {
    place = await startFakePlace({
      scripts: {
        'game.Workspace.Three': { source: 'three-b', className: 'Script' },
        'game.Workspace.Five': { source: 'five-b', className: 'Script' },
        'game.Workspace.Seven': { source: 'seven-b', className: 'Script' },
        'game.Workspace.Busy': { source: 'someone else edited', className: 'Script' },
        'game.Workspace.Down': { source: 'down-b', className: 'Script' },
      },
    });
    top = await makeTempDir();
    const userData = path.join(top, 'userdata');
    project = path.join(top, 'project');
    await fs.mkdir(path.join(userData, 'claude'), { recursive: true });
    await fs.mkdir(project);
    await fs.writeFile(path.join(project, '.fake-script'), ANSWER.join('\n') + '\n');
    await fs.writeFile(path.join(userData, 'claude', 'claude'),
      '#!/bin/sh\n'
      + `[ -e "$PWD/.fake-script" ] || exec "${FAKE}" "$@"\n`
      + `FAKE_CLAUDE_SCRIPT="$PWD/.fake-script" FAKE_CLAUDE_RECORD="$PWD/.fake-record" exec "${FAKE}" "$@"\n`,
      { mode: 0o755 });
    for (const d of ['home', 'config', 'codex']) await fs.mkdir(path.join(top, d));
    server = await startServer({
      userData,
      env: { KAVRINO_SERVICE_URL: place.url, HOME: path.join(top, 'home'), XDG_CONFIG_HOME: path.join(top, 'config'), CODEX_HOME: path.join(top, 'codex') },
    });
    const headers = ['X-Kavrino-Local-Token', server.token(), 'Content-Type', 'application/json'];
    post = (p, body) => server.request({ method: 'POST', path: p, headers, body: typeof body === 'string' ? body : JSON.stringify(body) });
  });
  after(async () => {
    ws?.close();
    await server?.close();
    await place?.close();
    if (top) await fs.rm(top, { recursive: true, force: true });
  });

  test('without a desktop /diff answers 503; the history starts empty', async () => {
    const res = await post('/diff', diffBody({ session_id: 'chat-none' }));
    assert.equal(res.status, 503);
    assert.equal(res.body, 'no active WebSocket connection\n');
    const debug = await server.request({ path: '/debug/diffs', headers: ['X-Kavrino-Local-Token', server.token()] });
    assert.equal(debug.status, 200);
    assert.equal(debug.body, '{"count":0,"diffs":[]}\n');
    ws = await attached(server, connect(server));
  });

  test('the same diff twice is forwarded once; a later edit shows as the change since the last one shown', async () => {
    assert.equal((await post('/diff', diffBody())).status, 200);
    const first = await ws.next((m) => m.type === 'script_diff' && m.session_id === 'chat-diff');
    assert.equal(first.editedContent, 'b');
    assert.equal((await post('/diff', diffBody())).status, 200);
    await server.waitForLog('Suppressed duplicate script_diff for game.Workspace.A (content already shown)');

    // A poster that still holds baseline a sends a→c: the desktop sees b→c.
    assert.equal((await post('/diff', diffBody({ messageId: 'msg_1_2', editedContent: 'c', diff: null }))).status, 200);
    const second = await ws.next((m) => m.type === 'script_diff' && m.messageId === 'msg_1_2');
    assert.equal(second.originalContent, 'b');
    assert.deepEqual(second.diff, [{ type: 'removed', content: 'b', lineNum: 0 }, { type: 'added', content: 'c', lineNum: 1 }]);
    assert.equal(ws.all.filter((m) => m.type === 'script_diff' && m.session_id === 'chat-diff').length, 2);

    // The same path and text in another chat is its own diff.
    assert.equal((await post('/diff', diffBody({ session_id: 'chat-other' }))).status, 200);
    await ws.next((m) => m.type === 'script_diff' && m.session_id === 'chat-other');
  });

  test('a diff without a session is forwarded byte for byte', async () => {
    const raw = '{ "type":"script_diff", "session_id":"", "extra": [1, 2], "path":"p","editedContent":"x" }';
    const before = ws.all.length;
    const raws = [];
    const onRaw = (data) => raws.push(data.toString());
    ws.on('message', onRaw);
    assert.equal((await post('/diff', raw)).status, 200);
    await until(() => ws.all.length > before);
    ws.off('message', onRaw);
    assert.deepEqual(raws, [raw]);
  });

  test('an 8 MiB body of line feeds is answered within the diff line limit', async () => {
    await post('/diff', diffBody({ session_id: 'chat-big', editedContent: 'shown' }));
    await ws.next((m) => m.session_id === 'chat-big');
    const res = await post('/diff', diffBody({ session_id: 'chat-big', originalContent: 'old', editedContent: '\n'.repeat(8 << 20) }));
    assert.equal(res.status, 200);
    const big = await ws.next((m) => m.session_id === 'chat-big', 60000);
    assert.equal(big.diff, null);
    assert.equal(big.originalContent, 'shown');
    await server.waitForLog('exceed the diff limit of 400000; no diff');
  });

  test('/add-diff-history counts entries and refuses a plain-date timestamp', async () => {
    const bad = await post('/add-diff-history', { sessionId: 'chat-x', timestamp: '2025-01-02' });
    assert.equal(bad.status, 400);
    assert.equal(bad.body, 'Invalid JSON\n');
    await server.waitForLog('[ADD_DIFF_HISTORY] Failed to parse:');
    const good = await post('/add-diff-history', { sessionId: 'chat-x', messageId: 'm', chatMessageIndex: 1, scriptPath: 'game.Workspace.X', fileName: 'X', originalContent: 'ab', editedContent: 'abc', timestamp: '2025-01-02T03:04:05.123Z' });
    assert.equal(good.status, 200);
    assert.match(good.body, /^\{"success":true,"total_diffs":\d+\}$/);
    const debug = JSON.parse((await server.request({ path: '/debug/diffs', headers: ['X-Kavrino-Local-Token', server.token()] })).body);
    const row = debug.diffs.find((d) => d.sessionId === 'chat-x');
    assert.equal(row.originalLen, 2);
    assert.equal(row.editedLen, 3);
    assert.match(row.timestamp, /^\d{2}:\d{2}:\d{2}$/);
  });

  const history = async (session) => JSON.parse((await server.request({ path: '/debug/diffs', headers: ['X-Kavrino-Local-Token', server.token()] })).body)
    .diffs.filter((d) => d.sessionId === session);
  const addEdit = (session, index, name, before, after) => post('/add-diff-history', {
    sessionId: session, messageId: `m${index}`, chatMessageIndex: index, scriptPath: `game.Workspace.${name}`, fileName: name, originalContent: before, editedContent: after,
  });

  test('a rollback to message 5 restores the edits of 7 and then 5 and keeps 3', async () => {
    await addEdit('chat-rb', 3, 'Three', 'three-a', 'three-b');
    await addEdit('chat-rb', 5, 'Five', 'five-a', 'five-b');
    await addEdit('chat-rb', 7, 'Seven', 'seven-a', 'seven-b');
    const calls = place.calls.length;
    const res = await post('/rollback', { session_id: 'chat-rb', message_index: 5, api_key: KEY });
    assert.equal(res.status, 200);
    assert.deepEqual(JSON.parse(res.body), { success: true, rolled_back: 2, script_paths: ['game.Workspace.Seven', 'game.Workspace.Five'] });
    assert.deepEqual(place.calls.slice(calls).map((c) => [c.path, c.content, c.oldContent, c.key]),
      [['game.Workspace.Seven', 'seven-a', 'seven-b', KEY], ['game.Workspace.Five', 'five-a', 'five-b', KEY]]);
    assert.equal(place.source('game.Workspace.Seven'), 'seven-a');
    assert.deepEqual((await history('chat-rb')).map((d) => d.chatMessageIndex), [3]);
    // Nothing left to restore from message 5 on.
    const again = await post('/rollback', { session_id: 'chat-rb', message_index: 5, api_key: KEY });
    assert.deepEqual(JSON.parse(again.body), { success: true, rolled_back: 0, script_paths: null });
  });

  test('a service error and a Studio conflict fail their scripts, which stay in the history', async () => {
    await addEdit('chat-fail', 1, 'Down', 'down-a', 'down-b');
    await addEdit('chat-fail', 2, 'Busy', 'busy-a', 'busy-b');
    await addEdit('chat-fail', 3, 'Three', 'three-a', 'three-b');
    place.statusFor('game.Workspace.Down', 500, 'edge exploded');
    const res = JSON.parse((await post('/rollback', { session_id: 'chat-fail', message_index: 1, api_key: KEY })).body);
    assert.equal(res.success, false);
    assert.equal(res.rolled_back, 1);
    assert.deepEqual(res.script_paths, ['game.Workspace.Three']);
    assert.match(res.error, /^Some rollbacks failed: /);
    assert.ok(res.error.includes('game.Workspace.Busy: MCP error: Script game.Workspace.Busy changed in Studio after it was requested'), res.error);
    assert.ok(res.error.includes('game.Workspace.Down: edge server error 500: edge exploded'), res.error);
    assert.deepEqual((await history('chat-fail')).map((d) => d.chatMessageIndex), [1, 2]);
  });

  test('without an API key every script counts as rolled back and none is restored', async () => {
    await addEdit('chat-nokey', 1, 'Nope', 'a', 'b');
    const calls = place.calls.length;
    const res = JSON.parse((await post('/rollback', { session_id: 'chat-nokey', message_index: 0, api_key: '' })).body);
    assert.deepEqual(res, { success: true, rolled_back: 1, script_paths: ['game.Workspace.Nope'] });
    assert.equal(place.calls.length, calls);
    await server.waitForLog('[ROLLBACK] no API key; 1 script(s) not restored in Studio');
  });

  test('a rollback with a checkpoint kills the Claude child and the next launch resumes there', async () => {
    const chat = 'chat-rewind';
    const record = path.join(project, '.fake-record');
    const promptTurn = async (index, text) => {
      ws.send(JSON.stringify({ type: 'prompt', provider: 'claude', session_id: chat, project_dir: project, prompt: text, message_index: index }));
      await ws.next((m) => m.session_id === chat && m.type === 'done', 20000);
      await sleep(400);  // the chat takes the next prompt once the turn has wound down
    };
    await promptTurn(0, 'first');
    await promptTurn(1, 'second');
    const [child] = launches(record);
    assert.equal(launches(record).length, 1);
    // A diff posted for this chat is filed under its current message.
    await post('/diff', diffBody({ session_id: chat, chatMessageIndex: 0, editedContent: 'z' }));
    const patched = await ws.next((m) => m.session_id === chat && m.type === 'script_diff');
    assert.equal(patched.chatMessageIndex, 1);
    await server.waitForLog('[DIFF PATCH] session="chat-rewind": patching chatMessageIndex 0 -> 1');
    await post('/diff', diffBody({ session_id: chat, chatMessageIndex: 0, editedContent: 'zz', turnIndexFixed: true }));
    const fixed = await ws.next((m) => m.session_id === chat && m.type === 'script_diff');
    assert.equal(fixed.chatMessageIndex, 0);
    assert.equal(fixed.turnIndexFixed, true);

    await addEdit(chat, 1, 'Five', 'five-0', 'five-a');
    const res = JSON.parse((await post('/rollback', { session_id: chat, message_index: 1, api_key: KEY })).body);
    assert.equal(res.success, true, JSON.stringify(res));
    await server.waitForLog('[ROLLBACK] Rewinding Claude session chat-rewind to UUID u-1 (messageIndex=1)');
    await until(() => { try { process.kill(Number(child.pid), 0); return false; } catch { return true; } });

    await promptTurn(1, 'again');
    const relaunch = launches(record).at(-1);
    assert.notEqual(relaunch.pid, child.pid);
    const at = relaunch.args.indexOf('--resume-session-at');
    assert.ok(at >= 0, JSON.stringify(relaunch.args));
    assert.equal(relaunch.args[at + 1], 'u-1');
  });

  test('a prompt carrying saved script state restores it into the server, one record per script', async () => {
    const chat = 'chat-restore';
    const sourcecontrol_state = {
      'Workspace.A': { localPath: path.join(project, 'A.server.lua'), originalContent: 'a', updatedAt: 5 },
      'game.Workspace.A': { localPath: path.join(project, 'A.server.lua'), originalContent: 'a', updatedAt: 5 },
      'game.Workspace.NoFile': { originalContent: 'x' },
    };
    ws.send(JSON.stringify({ type: 'prompt', provider: 'claude', session_id: chat, project_dir: project, prompt: 'hi', message_index: 0, sourcecontrol_state }));
    await ws.next((m) => m.session_id === chat && m.type === 'done', 20000);
    await server.waitForLog('[SOURCECONTROL] restored 1 script mapping(s) from chat state into the parent session=chat-restore');
  });

  test('the key appears in no answer and no log line', async () => {
    await server.sync();
    assert.ok(!server.stderr.includes(KEY), 'key in the log');
    assert.ok(!server.state.stdout.includes(KEY), 'key in the output');
  });
});
