// Codex script edits in credits chats, with the real Codex app-server driven through the
// chat's turn proxy to the fake AI gateway and a fake place: the agent is shown the mirror
// file the server reads (never a path below the machine's shared /tmp), its edits through
// apply_patch and the shell are saved at turn end, and a parent whose patches keep being
// refused is stopped, with its wasted credits asked back.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { lstatSync } from 'node:fs';
import path from 'node:path';
import { startWithCodex, codexMissing } from './lib/codex.mjs';
import { startFakePlace } from './lib/fake_place.mjs';
import { fakeGateway } from './lib/fake_gateway.mjs';
import { makeTempDir } from './lib/server.mjs';

const KEY = 'kavrino_test_e2ePatchKey0123456789';
const DOOR = 'game.Workspace.Door';
const THRASH = 'I stopped this turn after three apply_patch refusals. These happen when a patch would change nothing, when the same patch content is repeated, or when too many consecutive edits land on one script. Earlier edits in this turn may have changed files and nothing was rolled back — please check the affected scripts and tell me what to adjust.';
const TOOLS = ['kavrino_sourcecontrol_requestscript', 'kavrino_sourcecontrol_commitscript']
  .map((name) => ({ name, description: name, inputSchema: { type: 'object', properties: { path: { type: 'string' } } } }));
// The shared name the agent must never be sent to.
const SHARED = '/tmp/kavrino-src';

const toolOutputs = (req) => (req.input ?? []).filter((i) => /_call_output$/.test(i.type ?? ''))
  .map((i) => (Array.isArray(i.output) ? i.output.map((c) => c.text ?? '').join('\n') : String(i.output)));
const patchOf = (file, from, to) => `*** Begin Patch\n*** Update File: ${file}\n@@\n-${from}\n+${to}\n*** End Patch\n`;

describe('Codex script edits in credits chats with the real Codex CLI', { skip: codexMissing(), concurrency: 1 }, () => {
  const cleanups = [];
  // A link planted at the shared name, to a folder of the test's own with one sentinel file:
  // nothing may be written through it. Left alone (and the check skipped) when the name is
  // already taken by something this test did not make.
  let trap;
  before(async () => {
    const dir = await makeTempDir();
    let taken = true;
    try { lstatSync(SHARED); } catch { taken = false; }
    if (taken) {
      console.log(`# ${SHARED} exists already: the planted-link check is skipped`);
      return;
    }
    await fs.writeFile(path.join(dir, 'sentinel'), 'keep');
    try {
      await fs.symlink(dir, SHARED);
      trap = dir;
    } catch {}
  });
  after(async () => {
    for (const c of cleanups.reverse()) await c();
    if (trap) {
      await fs.rm(SHARED, { force: true });
      await fs.rm(trap, { recursive: true, force: true });
    }
  });

  async function start(env = {}) {
    const gateway = await fakeGateway(cleanups);
    // With TMPDIR unset the mirror is the user's private temporary folder, which another
    // run of these tests on the machine shares: a place of this process's own keeps apart.
    const place = await startFakePlace({ placeId: String(process.pid), tools: TOOLS,
      scripts: { [DOOR]: { source: 'print("door")', className: 'Script' } } });
    cleanups.push(() => place.close());
    const h = await startWithCodex(null, { service: place.url, env: { KAVRINO_CODEX_AI_API_BASE_URL: gateway.aiBase, ...env } });
    return { h, gateway, place };
  }
  let index = 0;
  function prompt(h, chat, text) {
    index += 1;
    h.ws.send(JSON.stringify({ type: 'prompt', provider: 'codex', session_id: chat, api_key: KEY, project_dir: h.project,
      prompt: text, model: 'gpt-5.4', message_index: index, use_kavrino_credits: true }));
    return index;
  }
  const terminal = (h, chat, timeoutMs = 120000) =>
    h.ws.next((m) => m.session_id === chat && ['done', 'error', 'stopped'].includes(m.type), timeoutMs);
  const commits = (place) => place.calls.filter((c) => c.name === 'kavrino_sourcecontrol_commitscript');
  async function trapUntouched() {
    if (!trap) return;
    assert.ok(lstatSync(SHARED).isSymbolicLink(), 'the planted link is still a link');
    assert.deepEqual(await fs.readdir(trap), ['sentinel']);
    assert.equal(await fs.readFile(path.join(trap, 'sentinel'), 'utf8'), 'keep');
  }

  // Each row: the server's temporary folder given, and unset (its default private folder).
  for (const row of [{ name: 'TMPDIR given', env: {} }, { name: 'TMPDIR unset', env: { TMPDIR: undefined } }]) {
    test(`the agent edits the mirror the server saves from (${row.name})`, async () => {
      const { h, gateway, place } = await start(row.env);
      try {
        const file = {};
        gateway.state.respond = (req) => {
          const outputs = toolOutputs(req);
          if (outputs.length === 0) return { calls: [{ namespace: 'kavrino', name: 'kavrino_sourcecontrol_requestscript', args: { path: DOOR } }] };
          if (outputs.length === 1) {
            file.first = outputs[0];
            file.path = /\nLocal file: (.+)\n/.exec(outputs[0])?.[1];
            if (!file.path) return { text: `no local file in ${outputs[0]}` };
            // Codex's own apply_patch, run from the shell.
            return { calls: [{ name: 'exec_command', args: { cmd: `apply_patch <<'EOF'\n${patchOf(file.path, 'print("door")', 'print("open")')}EOF\n`, workdir: '.' } }] };
          }
          if (outputs.length === 2) {
            // A plain shell write to the same file.
            return { calls: [{ name: 'exec_command', args: { cmd: `printf 'print("open")\\nprint("wide")\\n' > '${file.path}'`, workdir: '.' } }] };
          }
          return { text: 'The door opens wide.' };
        };
        // The chat's temporary files (its MCP key among them) are named by the chat in that
        // shared folder too, and a run that ends its chat removes them.
        const chat = `chat-mirror-${process.pid}`;
        prompt(h, chat, 'open the door wide');
        const end = await terminal(h, chat);
        assert.equal(end.type, 'done', JSON.stringify(end));
        assert.ok(file.path, `the script was loaded; the tool answered: ${file.first}\n${h.server.stderr}`);
        assert.ok(!file.path.startsWith(`${SHARED}/`), `the agent was shown ${file.path}`);
        if (row.env.TMPDIR === undefined && 'TMPDIR' in row.env) {
          assert.ok(file.path.startsWith(`/tmp/kavrino-${process.getuid()}/kavrino-src/`), file.path);
        } else {
          assert.ok(file.path.startsWith(path.join(h.tmp, 'kavrino-src') + '/'), file.path);
        }
        assert.equal(await fs.readFile(file.path, 'utf8'), 'print("open")\nprint("wide")\n');
        const sent = commits(place);
        assert.equal(sent.length, 1, JSON.stringify(sent));
        assert.equal(sent[0].oldContent, 'print("door")');
        assert.equal(sent[0].content, 'print("open")\nprint("wide")\n');
        assert.equal(place.source(DOOR), 'print("open")\nprint("wide")\n');
        await trapUntouched();
      } finally {
        await h.close();
      }
    });
  }

  test('a parent whose patches are refused three times is stopped, and its credits are asked back', async () => {
    const { h, gateway } = await start();
    try {
      const file = {};
      gateway.state.credits = () => ({ found: true, credits_charged: 2 });
      gateway.state.waive = (body) => ({ ok: true, turn_id: body.turn_id, guard: body.guard, waived_credits: 1.25, kept_credits: 0.75,
        charged_credits: 2, wasted_requests: 3, total_requests: 5 });
      gateway.state.respond = (req) => {
        const outputs = toolOutputs(req);
        if (outputs.length === 0) return { calls: [{ namespace: 'kavrino', name: 'kavrino_sourcecontrol_requestscript', args: { path: DOOR } }] };
        file.path ??= /\nLocal file: (.+)\n/.exec(outputs[0])?.[1];
        if (!file.path) return { text: `no local file in ${outputs[0]}` };
        // A patch that changes nothing, again and again.
        if (outputs.length <= 4) return { calls: [{ name: 'apply_patch', args: { input: patchOf(file.path, 'print("door")', 'print("door")') } }] };
        return { text: 'Still trying.' };
      };
      const n = prompt(h, 'chat-thrash', 'fix the door');
      const end = await terminal(h, 'chat-thrash');
      assert.equal(end.type, 'done', JSON.stringify(end));
      await h.server.waitForLog(/\[CODEX\]\[DEGEN\] guard=apply_patch_thrash refusals=3 thread="[^"]+" turn="[^"]*"; interrupting turn \(thread kept\)/);
      const texts = h.ws.all.filter((m) => m.session_id === 'chat-thrash' && m.type === 'agent_text').map((m) => m.content?.text ?? m.content);
      assert.ok(texts.some((t) => JSON.stringify(t).includes('I stopped this turn after three apply_patch refusals.')), JSON.stringify(texts));
      assert.ok(!texts.some((t) => JSON.stringify(t).includes('Still trying.')), 'the turn ended at the third refusal');

      const waiver = await h.ws.next((m) => m.session_id === 'chat-thrash' && m.type === 'loop_waiver', 30000);
      const content = typeof waiver.content === 'string' ? JSON.parse(waiver.content) : waiver.content;
      assert.equal(content.turn_id, `chat-thrash:${n}`);
      assert.equal(content.waived_credits, 1.25);
      await h.ws.next((m) => m.session_id === 'chat-thrash' && m.type === 'kavrino_credits_cost' && m.content.credits_charged === -1.25, 30000);
      assert.equal(gateway.waivers.length, 1);
      assert.equal(gateway.waivers[0].body.guard, 'apply_patch_thrash');
      assert.equal(gateway.waivers[0].body.turn_id, `chat-thrash:${n}`);
      assert.ok(gateway.waivers[0].body.cutoff_ms > 0);
      assert.equal(await fs.readFile(file.path, 'utf8'), 'print("door")');
      await trapUntouched();
    } finally {
      await h.close();
    }
  });
});
