// A Codex chat's context across compaction, rewinds and restarts, with the real Codex CLI
// against the mock Responses API: what the model is sent on the fresh thread (the turns
// placed into it, the images brought back from the chat's store) is read from the mock.
// Each test has its own server and model mock, so they run side by side.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import { startWithOwnModel, codexMissing, startFakeService } from './lib/codex.mjs';
import { encodePNG } from './lib/png.mjs';

const KEY = 'kavrino_test_e2eCodexKey0123456789';
const PREAMBLE = '[Earlier turns of this conversation were restored from saved chat history into a new session.';

// The message items of a model request, in order: role, texts and image addresses.
function messages(req) {
  return (req.body.input ?? []).filter((i) => i.type === 'message').map((i) => ({
    role: i.role,
    texts: (Array.isArray(i.content) ? i.content : []).filter((c) => typeof c.text === 'string').map((c) => c.text),
    images: (Array.isArray(i.content) ? i.content : []).filter((c) => c.type === 'input_image').map((c) => c.image_url),
  }));
}
const allText = (req) => messages(req).flatMap((m) => m.texts).join('\n');
const restored = (req) => messages(req).some((m) => m.texts.some((t) => t.startsWith(PREAMBLE)));

// A chat of n earlier turns as the desktop sends it: "note uNN" answered by "ack aNN".
const pad = (i) => String(i).padStart(2, '0');
function chatOf(n) {
  const out = [];
  for (let i = 1; i <= n; i++) out.push({ role: 'user', content: `note u${pad(i)}` }, { role: 'assistant', content: `ack a${pad(i)}` });
  return out;
}
// The earlier user turns a request carries, in order, without the prompt being sent.
const userTurnsIn = (req, current) =>
  [...new Set([...allText(req).matchAll(/note (u\d\d)/g)].map((m) => m[1]))].filter((t) => t !== current);

describe('Codex context with the real Codex CLI', { skip: codexMissing(), concurrency: 3 }, () => {
  let service;
  before(async () => { service = await startFakeService(); });
  after(async () => { await service?.close(); });

  const start = (respond, opts = {}) => startWithOwnModel(respond, { service: service.url, ...opts });
  // A prompt has no type on the wire.
  function prompt(h, chat, text, extra = {}) {
    h.ws.send(JSON.stringify({ provider: 'codex', session_id: chat, api_key: KEY, project_dir: h.project,
      prompt: text, model: 'gpt-5.4', ...extra }));
  }
  async function turn(h, chat, text, extra = {}) {
    const before = h.api.requests.length;
    prompt(h, chat, text, extra);
    const end = await h.ws.next((m) => m.session_id === chat && ['done', 'error', 'stopped'].includes(m.type), 120000);
    assert.equal(end.type, 'done', JSON.stringify(end));
    // The first model request of the turn: what the fresh or resumed thread held.
    const req = h.api.requests.slice(before).find((r) => messages(r).some((m) => m.role === 'user' && m.texts.some((t) => t.includes(text))));
    assert.ok(req, `no model request for ${text}`);
    return { end, req };
  }

  test('compact keeps the 12 most recent user turns; the next prompt rebuilds them into a fresh thread', async () => {
    const h = await start();
    try {
      const chat = 'chat-compact';
      // A restored chat of 16 turns: its 17th prompt rebuilds all of them.
      const first = await turn(h, chat, 'note u17', { message_index: 17, messages: [...chatOf(16), { role: 'user', content: 'note u17' }] });
      assert.ok(restored(first.req));
      assert.deepEqual(userTurnsIn(first.req, 'u17'), chatOf(16).filter((m) => m.role === 'user').map((m) => m.content.slice(5)));
      await h.server.waitForLog(/\[CODEX\]\[RECONSTRUCT\] restored \d+ history items into thread="[^"]+" via thread\/inject_items/);

      h.ws.send(JSON.stringify({ type: 'compact', provider: 'codex', session_id: chat, project_dir: h.project }));
      const compacted = await h.ws.next((m) => m.session_id === chat && ['done', 'error'].includes(m.type), 30000);
      assert.equal(compacted.type, 'done', JSON.stringify(compacted));
      assert.equal(compacted.context_reset, true);

      // The desktop still sends the whole chat and the old thread: neither comes back.
      const whole = [...chatOf(17), { role: 'user', content: 'note u18' }];
      const next = await turn(h, chat, 'note u18', {
        message_index: 18, has_history: true, codex_thread_id: first.end.codex_thread_id, messages: whole,
      });
      assert.ok(next.end.codex_thread_id && next.end.codex_thread_id !== first.end.codex_thread_id, `${JSON.stringify([first.end, next.end])}\n${h.server.stderr.split('\n').filter((l) => /CODEX|RESTORE|REWIND|COMPACT/.test(l)).join('\n')}`);
      assert.ok(restored(next.req));
      const kept = [];
      for (let i = 6; i <= 17; i++) kept.push(`u${pad(i)}`);
      assert.deepEqual(userTurnsIn(next.req, 'u18'), kept);
      assert.match(h.server.stderr, /\[CODEX\]\[COMPACT\] Bounded frontend context from 35 to 25 messages/);
      assert.doesNotMatch(h.server.stderr, new RegExp(`\\[CODEX\\]\\[RESUME\\] ok thread=${first.end.codex_thread_id}`));
    } finally {
      await h.close();
    }
  });

  test('a rewind past message 1 rebuilds the turns before it on a fresh thread; a rewind to message 1 starts empty', async () => {
    const h = await start();
    try {
      const chat = 'chat-rewind';
      const one = await turn(h, chat, 'alpha', { message_index: 1 });
      const two = await turn(h, chat, 'bravo', { message_index: 2, has_history: true, codex_thread_id: one.end.codex_thread_id });
      assert.equal(two.end.codex_thread_id, one.end.codex_thread_id);
      assert.match(allText(two.req), /alpha/);

      // Message 2 edited: the first exchange is placed into a new thread, the undone one is gone.
      const edited = await turn(h, chat, 'charlie', {
        message_index: 2, rewind: true, has_history: true, codex_thread_id: one.end.codex_thread_id,
        messages: [{ role: 'user', content: 'alpha' }, { role: 'assistant', content: 'pong alpha' }, { role: 'user', content: 'charlie' }],
      });
      assert.ok(![one.end.codex_thread_id, undefined].includes(edited.end.codex_thread_id));
      assert.ok(restored(edited.req));
      const text = allText(edited.req);
      assert.match(text, /alpha/);
      assert.match(text, /pong alpha/);
      assert.doesNotMatch(text, /bravo/);

      // Message 1 edited: nothing earlier exists, so nothing is rebuilt.
      const fresh = await turn(h, chat, 'delta', {
        message_index: 1, rewind: true, messages: [{ role: 'user', content: 'delta' }],
      });
      assert.ok(![one.end.codex_thread_id, edited.end.codex_thread_id, undefined].includes(fresh.end.codex_thread_id));
      assert.ok(!restored(fresh.req));
      assert.doesNotMatch(allText(fresh.req), /alpha|bravo|charlie/);
    } finally {
      await h.close();
    }
  });

  test('after a restart: a thread resumes, prompt images come back from the store, an own-key prompt never resumes a credits thread', async () => {
    const h = await start();
    try {
      const red = encodePNG(2, 2, () => [255, 0, 0, 255]).toString('base64');
      const blue = encodePNG(2, 2, () => [0, 0, 255, 255]).toString('base64');
      const png = (data) => ({ mime_type: 'image/png', data });
      // Three chats before the restart, side by side.
      const [resumed, pictured, credits] = await Promise.all([
        turn(h, 'chat-resume', 'echo one', { message_index: 1 }),
        turn(h, 'chat-images', 'what is in these pictures', { message_index: 1, images: [png(red), png(blue)] }),
        turn(h, 'chat-credits', 'echo credits', { message_index: 1 }),
      ]);
      const store = path.join(h.userData, 'restore-images', 'chat-images');
      assert.equal(JSON.parse(await fs.readFile(path.join(store, 'index.json'), 'utf8'))[0].images.length, 2);

      // While the server is down, the credits chat's thread becomes one made on Kavrino
      // Credits, as its rollout records it.
      await h.restart({
        beforeStart: async () => {
          const rollout = await findRollout(h.codexHome, credits.end.codex_thread_id);
          const [head, ...rest] = (await fs.readFile(rollout, 'utf8')).split('\n');
          const meta = JSON.parse(head);
          assert.equal(meta.type, 'session_meta');
          meta.payload.model_provider = 'kavrino';
          await fs.writeFile(rollout, [JSON.stringify(meta), ...rest].join('\n'));
        },
      });

      const [again, rebuilt, ownKey] = await Promise.all([
        turn(h, 'chat-resume', 'echo two', {
          message_index: 2, has_history: true, codex_thread_id: resumed.end.codex_thread_id,
          messages: [{ role: 'user', content: 'echo one' }, { role: 'assistant', content: 'pong echo one' }, { role: 'user', content: 'echo two' }],
        }),
        // The desktop lost the thread: the chat is rebuilt, with the first prompt's images
        // from the store, but not the one this prompt attaches again.
        turn(h, 'chat-images', 'and now', {
          message_index: 2, has_history: true, images: [png(blue)],
          messages: [{ role: 'user', content: 'what is in these pictures' }, { role: 'assistant', content: 'two squares' }, { role: 'user', content: 'and now' }],
        }),
        turn(h, 'chat-credits', 'echo own key', {
          message_index: 2, has_history: true, codex_thread_id: credits.end.codex_thread_id,
          messages: [{ role: 'user', content: 'echo credits' }, { role: 'assistant', content: 'pong echo credits' }, { role: 'user', content: 'echo own key' }],
        }),
      ]);

      // The own-key thread resumes where it was, with the earlier exchange from Codex itself.
      assert.equal(again.end.codex_thread_id, resumed.end.codex_thread_id,
        h.server.stderr.split('\n').filter((l) => /\[CODEX\]\[(RESUME|RECONSTRUCT|APP-SERVER)\]|chat-resume/.test(l)).join('\n'));
      assert.ok(!restored(again.req));
      assert.match(allText(again.req), /echo one/);

      // Restored images: the red one as an image item of the rebuilt turn, the blue one by
      // name only, since the prompt carries it.
      assert.ok(restored(rebuilt.req));
      const earlier = messages(rebuilt.req).find((m) => m.role === 'user' && m.texts.some((t) => t.includes('what is in these pictures')));
      assert.ok(earlier, JSON.stringify(messages(rebuilt.req)));
      assert.deepEqual(earlier.images, [`data:image/png;base64,${red}`]);
      const blueName = `attachment-${sha256(Buffer.from(blue, 'base64')).slice(0, 16)}.png`;
      assert.ok(earlier.texts.join('\n').includes(
        `[image omitted on session restore: ${blueName}; the same image is attached to the current message]`), earlier.texts.join('\n'));
      await h.server.waitForLog('[CODEX][RECONSTRUCT] restored images session=chat-images attached=1 omitted=1');

      // A credits thread is never resumed for an own-key prompt: a new thread gets the chat.
      assert.ok(![credits.end.codex_thread_id, undefined].includes(ownKey.end.codex_thread_id));
      assert.ok(h.server.stderr.includes(`[CODEX][MCP] Clearing Codex thread "${credits.end.codex_thread_id}" before prompt: own-key request cannot reuse a restored Codex thread created on Kavrino Credits`));
      assert.ok(restored(ownKey.req));
      assert.match(allText(ownKey.req), /pong echo credits/);
    } finally {
      await h.close();
    }
  });
});

function sha256(bytes) {
  return createHash('sha256').update(bytes).digest('hex');
}

// The rollout file Codex wrote for a thread, below its home's sessions folder.
async function findRollout(codexHome, threadID) {
  const files = await fs.readdir(path.join(codexHome, 'sessions'), { recursive: true });
  const name = files.find((f) => path.basename(f).startsWith('rollout-') && f.endsWith(`${threadID}.jsonl`));
  assert.ok(name, `no rollout for ${threadID} in ${files.join(', ')}`);
  return path.join(codexHome, 'sessions', name);
}
