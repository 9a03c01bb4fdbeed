// A Codex turn's script edits saved at turn end: the real Codex app-server, against the
// mock Responses API, loads a script from the fake place through the product's `mcp`
// subcommand, patches its mirror file with apply_patch and answers; the server then
// commits the edit to the place itself and tells the desktop and the next prompt.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { startMockResponsesAPI, lastUserText } from './lib/mock_responses_api.mjs';
import { startWithCodex, codexMissing } from './lib/codex.mjs';
import { startFakePlace } from './lib/fake_place.mjs';

const KEY = 'kavrino_test_e2eSaveKey0123456789';
const DOOR = 'game.Workspace.Door';
const NOT_CHECKED = "Kavrino couldn't check this turn's script edits before finishing, so any unsaved edits were not saved to Studio. Send a message asking to save the changes.";
// The place's Studio tools as Codex lists them.
const TOOLS = ['kavrino_sourcecontrol_requestscript', 'kavrino_sourcecontrol_commitscript']
  .map((name) => ({ name, description: name, inputSchema: { type: 'object', properties: { path: { type: 'string' } } } }));

// The output text of every tool call the model was sent back, in order.
const toolOutputs = (req) => (req.input ?? []).filter((i) => /_call_output$/.test(i.type ?? ''))
  .map((i) => (Array.isArray(i.output) ? i.output.map((c) => c.text ?? '').join('\n') : String(i.output)));

describe('turn-end save of Codex script edits with the real Codex CLI', { skip: codexMissing(), concurrency: true }, () => {
  let api;
  // Each test's model, by the prompt that starts its turn; other requests get "pong".
  const models = new Map();
  const silent = new Set();
  before(async () => {
    // A chat listed in silent gets no text for any request its own model does not answer.
    api = await startMockResponsesAPI({
      respond: (req) => models.get(lastUserText(req))?.(req)
        ?? ([...silent].some((t) => JSON.stringify(req.input ?? []).includes(t)) ? { text: '' } : undefined),
    });
  });
  after(async () => {
    await api?.close();
  });

  let index = 0;
  function prompt(h, chat, text, extra = {}) {
    index += 1;
    h.ws.send(JSON.stringify({ type: 'prompt', provider: 'codex', session_id: chat, api_key: KEY, project_dir: h.project,
      prompt: text, model: 'gpt-5.4', message_index: index, ...extra }));
  }
  const terminal = (h, chat, timeoutMs = 120000) =>
    h.ws.next((m) => m.session_id === chat && ['done', 'error', 'stopped'].includes(m.type), timeoutMs);
  const commits = (place) => place.calls.filter((c) => c.name === 'kavrino_sourcecontrol_commitscript');
  // Where the first message of the chat carrying text lies among its messages, or -1.
  const indexOfText = (h, chat, text) => h.ws.all.filter((m) => m.session_id === chat).findIndex((m) => JSON.stringify(m).includes(text));
  const indexOfType = (h, chat, type) => h.ws.all.filter((m) => m.session_id === chat).findIndex((m) => m.type === type);
  const startPlace = () => startFakePlace({ tools: TOOLS, scripts: { [DOOR]: { source: 'print("door")', className: 'Script' } } });

  // The model of the prompt text: load the script, patch its local file, answer.
  // onLoaded runs once the script is loaded, before the patch.
  function editingModel(text, file, onLoaded = () => {}) {
    models.set(text, (req) => {
      const outputs = toolOutputs(req);
      if (outputs.length === 0) {
        return { calls: [{ namespace: 'kavrino', name: 'kavrino_sourcecontrol_requestscript', args: { path: DOOR } }] };
      }
      if (outputs.length === 1) {
        file.path = /\nLocal file: (.+)\n/.exec(outputs[0])?.[1];
        if (!file.path) return { text: `no local file in ${outputs[0]}` };
        onLoaded();
        const patch = `*** Begin Patch\n*** Update File: ${file.path}\n@@\n-print("door")\n+print("open")\n*** End Patch\n`;
        return { calls: [{ name: 'exec_command', args: { cmd: `apply_patch <<'EOF'\n${patch}EOF\n`, workdir: '.' } }] };
      }
      return { text: silent.has(text) ? '' : 'The door now opens.' };
    });
  }
  // The model input of the request that carried the prompt text.
  const sentWith = (text) => lastUserText(api.requests.find((r) => lastUserText(r.body).includes(text)).body);

  test('an edited mirror script is committed at turn end, the user is told, and the next prompt is noted', async () => {
    const place = await startPlace();
    const h = await startWithCodex(api, { service: place.url });
    try {
      const file = {};
      editingModel('open the door', file);
      prompt(h, 'chat-save', 'open the door');
      const end = await terminal(h, 'chat-save');
      assert.equal(end.type, 'done', JSON.stringify(end));
      assert.ok(file.path, 'the script was loaded into the mirror');
      assert.equal(await fs.readFile(file.path, 'utf8'), 'print("open")\n', 'Codex patched the mirror file');

      // The server itself committed the edit against the Studio text it was loaded from.
      const sentCommits = commits(place);
      assert.equal(sentCommits.length, 1, JSON.stringify(sentCommits));
      assert.equal(sentCommits[0].path, DOOR);
      assert.equal(sentCommits[0].oldContent, 'print("door")');
      assert.equal(sentCommits[0].content, 'print("open")\n');
      assert.equal(sentCommits[0].key, KEY);
      assert.equal(place.source(DOOR), 'print("open")\n');

      // The save notice reaches the desktop before "done".
      const notice = indexOfText(h, 'chat-save', 'Kavrino saved your edited script to Studio: Door.');
      assert.ok(notice >= 0, JSON.stringify(h.ws.all.map((m) => m.type)));
      assert.ok(notice < indexOfType(h, 'chat-save', 'done'));

      // The next prompt's model input opens with the note of what was saved.
      prompt(h, 'chat-save', 'thanks for saving', { codex_thread_id: end.codex_thread_id, has_history: true });
      const next = await terminal(h, 'chat-save');
      assert.equal(next.type, 'done', JSON.stringify(next));
      const sent = sentWith('thanks for saving');
      assert.ok(sent.startsWith('[Kavrino note] At the end of your previous turn, Kavrino saved '), sent);
      assert.ok(sent.includes(DOOR), sent);
      assert.equal(commits(place).length, 1, 'nothing saved twice');
    } finally {
      await h.close();
      await place.close();
    }
  });

  test('a turn that ends without any assistant text still saves its edits, and its error follows the notice', async () => {
    const place = await startPlace();
    const h = await startWithCodex(api, { service: place.url });
    try {
      silent.add('open the door quietly');
      editingModel('open the door quietly', {});
      prompt(h, 'chat-quiet', 'open the door quietly');
      const end = await terminal(h, 'chat-quiet');
      assert.equal(end.type, 'error', JSON.stringify(end));
      assert.match(end.error, /without returning any assistant text/);
      assert.equal(commits(place).length, 1);
      assert.equal(place.source(DOOR), 'print("open")\n');
      const notice = indexOfText(h, 'chat-quiet', 'Kavrino saved your edited script to Studio: Door.');
      assert.ok(notice >= 0, JSON.stringify(h.ws.all.filter((m) => m.session_id === 'chat-quiet').map((m) => m.type)));
      assert.ok(notice < indexOfType(h, 'chat-quiet', 'error'));
    } finally {
      await h.close();
      await place.close();
    }
  });

  test('a commit Studio refuses gives the not-saved notice before "done", and the next prompt is told', async () => {
    const place = await startPlace();
    const h = await startWithCodex(api, { service: place.url });
    try {
      editingModel('open the door, Studio refuses', {}, () => place.statusFor(DOOR, 404, 'no such place'));
      prompt(h, 'chat-fail', 'open the door, Studio refuses');
      const end = await terminal(h, 'chat-fail');
      assert.equal(end.type, 'done', JSON.stringify(end));
      assert.equal(commits(place).length, 1);
      assert.equal(place.source(DOOR), 'print("door")');
      const notice = h.ws.all.find((m) => m.session_id === 'chat-fail' && JSON.stringify(m).includes('not saved to Studio'));
      const text = JSON.stringify(notice);
      assert.match(text, /1 script was edited but not saved to Studio: Door \(/, text);
      assert.match(text, /Send a message asking to save the changes again\./, text);
      assert.ok(indexOfText(h, 'chat-fail', 'not saved to Studio') < indexOfType(h, 'chat-fail', 'done'));

      prompt(h, 'chat-fail', 'thanks anyway', { codex_thread_id: end.codex_thread_id, has_history: true });
      assert.equal((await terminal(h, 'chat-fail')).type, 'done');
      const sent = sentWith('thanks anyway');
      assert.ok(sent.startsWith("[Kavrino note] Your previous turn's edits to these scripts were NOT saved to Roblox Studio: "), sent);
      assert.ok(sent.includes(DOOR), sent);
    } finally {
      await h.close();
      await place.close();
    }
  });

  test('a commit held past the post-turn window: "done" comes first, the saved notice once Studio answers', async () => {
    const place = await startPlace();
    const h = await startWithCodex(api, { service: place.url, env: { KAVRINO_CODEX_POST_TURN_WINDOW_FOR_TESTING: '3000' } });
    let release;
    const held = new Promise((r) => { release = r; });
    try {
      place.hooks.hold = (name) => (name === 'kavrino_sourcecontrol_commitscript' ? held : undefined);
      editingModel('open the door, Studio holds', {});
      prompt(h, 'chat-held', 'open the door, Studio holds');
      const end = await terminal(h, 'chat-held');
      assert.equal(end.type, 'done', JSON.stringify(end));
      assert.equal(commits(place).length, 1, 'the commit is held at the place');
      assert.equal(indexOfText(h, 'chat-held', 'Kavrino saved your edited script'), -1);
      await h.server.waitForLog('turn-end save still running after the post-turn deadline');

      // A second turn while the first one's save still holds the slot cannot check its edits.
      prompt(h, 'chat-held', 'anything else?', { codex_thread_id: end.codex_thread_id, has_history: true });
      assert.equal((await terminal(h, 'chat-held')).type, 'done');
      assert.ok(h.ws.all.some((m) => m.session_id === 'chat-held' && JSON.stringify(m).includes(NOT_CHECKED)));
      assert.equal(indexOfText(h, 'chat-held', 'Kavrino saved your edited script'), -1);

      release();
      const notice = await h.ws.next((m) => m.session_id === 'chat-held' && JSON.stringify(m).includes('Kavrino saved your edited script to Studio: Door.'), 30000);
      assert.ok(notice);
      assert.equal(place.source(DOOR), 'print("open")\n');
    } finally {
      release();
      await h.close();
      await place.close();
    }
  });
});
