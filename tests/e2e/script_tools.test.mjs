// The script and playtest steps of the agents' MCP server against the built binary: the
// `mcp` subcommand (MCP SDK client) posts through the real server to the `ws` desktop,
// with a fake service answering the Studio tools.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { startServer, makeTempDir } from './lib/server.mjs';
import { connect as connectDesktop, attached } from './lib/desktop.mjs';
import { KEY, initializeAnswer, mcpKit } from './lib/mcp.mjs';
import { startFakePlace } from './lib/fake_place.mjs';

const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});
const { fakeService, connect } = mcpKit(cleanups);
const text = (r) => r.content.map((c) => c.text).join('\n');

// One server with its desktop; each test gets its own mcp process, chat and folder.
let server;
let ws;
let chats = 0;
before(async () => {
  const home = await makeTempDir();
  cleanups.push(() => fs.rm(home, { recursive: true, force: true }));
  server = await startServer({ env: { HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), CODEX_HOME: path.join(home, '.codex') } });
  cleanups.push(() => server.close());
  ws = await attached(server, connectDesktop(server));
  cleanups.push(() => ws.close());
});

async function chatFolder() {
  const top = await makeTempDir();
  cleanups.push(() => fs.rm(top, { recursive: true, force: true }));
  const session = `chat-${++chats}`;
  const keyFile = path.join(top, 'session-key.json');
  await fs.writeFile(keyFile, JSON.stringify({ apiKey: KEY }), { mode: 0o600 });
  await fs.writeFile(path.join(top, `kavrino-auto-playtest-${session}.json`), '{"auto_playtest":true}');
  return { top, session, userData: server.userData, keyFile, log: path.join(top, 'mcp.log') };
}

// The mcp process of one chat (its own folder as work folder and TMPDIR), posting to the
// shared server. stateFile starts it from saved state.
async function mcpFor(dirs, serviceURL, { stateFile = '' } = {}) {
  return connect(dirs, serviceURL, {
    sessionArgs: false,
    args: [dirs.top, dirs.session, '2', stateFile, dirs.log],
    env: { PORT: String(server.port), HOME: dirs.top },
  });
}

async function agent(behave) {
  const dirs = await chatFolder();
  const svc = await fakeService((rpc) => (rpc.method === 'initialize' ? initializeAnswer(rpc) : behave(rpc)));
  const client = await mcpFor(dirs, svc.url);
  return { client, svc, session: dirs.session, dirs };
}

// A chat at a fake place 42 whose tool list has been read, so its work folder is the
// place's mirror.
async function placeAgent(scripts, { placeId = '42' } = {}) {
  const place = await startFakePlace({ placeId, scripts });
  cleanups.push(() => place.close());
  const dirs = await chatFolder();
  const client = await mcpFor(dirs, place.url);
  await client.listTools();
  const mirror = path.join(dirs.top, 'kavrino-src', placeId);
  const mine = (type, pred = () => true) => (m) => m.type === type && m.session_id === dirs.session && pred(m);
  return { client, place, dirs, mirror, mine };
}

const DOOR = { 'game.Workspace.Door': { source: 'print("door")', className: 'Script' } };

describe('playtest and command output', () => {
  test('Lua test scripts, their output, screenshots of later tools and playtest starts and stops reach the desktop', async () => {
    const long = 'x'.repeat(16385);
    const { client, session } = await agent((rpc) => {
      const { name, arguments: args } = rpc.params;
      const reply = (t, isError = false) => ({ result: { content: [{ type: 'text', text: t }], isError } });
      if (name === 'kavrino_test_run_server_lua') return reply(args.script === 'long()' ? long : 'printed');
      if (name === 'kavrino_test_run_client_lua') return reply('ran\nScreenshot saved to: /shots/a.png', true);
      if (name === 'kavrino_search') return reply('Screenshot saved to: /shots/b.png\nScreenshot saved to: /shots/b.png');
      return reply(`done ${name}`);
    });
    const mine = (type) => (m) => m.type === type && m.session_id === session;

    // `script` wins over `code`; the output beyond 16,384 bytes is cut with a mark.
    assert.equal(text(await client.callTool({ name: 'kavrino_test_run_server_lua', arguments: { script: 'long()', code: 'other()' } })), long);
    const first = await ws.next(mine('playtest_script'));
    assert.equal(typeof first.timestamp, 'number');
    assert.match(first.scriptId, /^playtest-script-\d{18,}$/);
    assert.equal(first.runContext, 'server');
    assert.equal(first.code, 'long()');
    const out = await ws.next(mine('command_output'));
    assert.equal(out.command, 'long()');
    assert.equal(out.output, `${'x'.repeat(16384)}\n… (output truncated)`);

    // A number in `script` falls back to `code`; an isError result still shows its output.
    await client.callTool({ name: 'kavrino_test_run_client_lua', arguments: { script: 5, code: '  shoot()  ' } });
    const second = await ws.next(mine('playtest_script'));
    assert.equal(second.runContext, 'client');
    assert.equal(second.code, '  shoot()  ');
    assert.deepEqual(await ws.next(mine('command_output')),
      { command: 'shoot()', output: 'ran\nScreenshot saved to: /shots/a.png', session_id: session, type: 'command_output' });
    const update = await ws.next(mine('playtest_script_update'));
    assert.deepEqual(update, { type: 'playtest_script_update', session_id: session, scriptId: second.scriptId, screenshots: [{ filename: 'a.png', path: '/shots/a.png' }] });

    // Any later tool's screenshots attach to the last script, once per path.
    await client.callTool({ name: 'kavrino_search', arguments: {} });
    const later = await ws.next(mine('playtest_script_update'));
    assert.equal(later.scriptId, second.scriptId);
    assert.deepEqual(later.screenshots, [{ filename: 'b.png', path: '/shots/b.png' }]);

    await client.callTool({ name: 'kavrino_test_start_playtest', arguments: {} });
    await client.callTool({ name: 'kavrino_test_stop_playtest', arguments: {} });
    for (const event of ['start', 'stop']) {
      const e = await ws.next(mine('playtest_event'));
      assert.equal(e.event, event);
      assert.equal(typeof e.timestamp, 'number');
      assert.equal('message' in e, false);
    }

    // No source: no script, no output. Proven by a marker call that posts after it.
    await client.callTool({ name: 'kavrino_test_run_server_lua', arguments: { script: 7 } });
    await client.callTool({ name: 'kavrino_test_run_server_lua', arguments: { code: 'marker()' } });
    assert.equal((await ws.next(mine('playtest_script'))).code, 'marker()');
    assert.equal((await ws.next(mine('command_output'))).command, 'marker()');
    assert.equal(ws.all.filter(mine('playtest_script')).length, 3);
    assert.equal(ws.all.filter(mine('command_output')).length, 3);
  });
});

describe('source-control tools', { concurrency: true }, () => {
  test('requestscript places Studio text for editing; commit sends the mirror text against its baseline', async () => {
    const { client, place, dirs, mirror, mine } = await placeAgent(DOOR);
    const file = path.join(mirror, 'src', 'Workspace', 'Door.server.lua');
    const answer = text(await client.callTool({ name: 'kavrino_sourcecontrol_requestscript', arguments: { path: 'game.Workspace.Door' } }));
    assert.ok(answer.startsWith('Script saved for editing.\nStudio path: game.Workspace.Door\n'), answer);
    assert.ok(answer.includes(`\nLocal file: ${file}\n`), answer);
    assert.ok(answer.includes(`\nRead command: sed -n '1,220p' '${file}'`), answer);
    assert.ok(answer.endsWith('\nAfter editing, call kavrino_sourcecontrol_commitscript with path: "game.Workspace.Door"'), answer);
    assert.equal(await fs.readFile(file, 'utf8'), 'print("door")');
    const baselines = path.join(dirs.top, 'kavrino-src-baselines');
    const records = await Promise.all((await fs.readdir(baselines)).map(async (f) => JSON.parse(await fs.readFile(path.join(baselines, f), 'utf8'))));
    assert.deepEqual(records.map((r) => [r.scriptPath, r.baseline]), [['game.Workspace.Door', 'print("door")']]);
    assert.equal((await ws.next(mine('path_mapping'))).localPath, file);
    const upsert = await ws.next(mine('sourcecontrol_state'));
    assert.equal(upsert.action, 'upsert');
    assert.equal(upsert.mapping.placeId, '42');

    // The commit's content is the mirror file, its oldContent the baseline; the diff is shown first.
    await fs.writeFile(file, '-- New script created by Kavrino\n-- Replace this with your code\nprint("open")');
    const committed = await client.callTool({ name: 'kavrino_sourcecontrol_commitscript', arguments: { path: 'game.Workspace.Door', content: 'ignored' } });
    assert.equal(text(committed), 'Committed game.Workspace.Door');
    const sent = place.calls.filter((c) => c.name === 'kavrino_sourcecontrol_commitscript').at(-1);
    assert.equal(sent.content, 'print("open")');
    assert.equal(sent.oldContent, 'print("door")');
    const diff = await ws.next(mine('script_diff'));
    assert.equal(diff.editedContent, 'print("open")');

    // Nothing changed since: content and oldContent agree, and no diff is shown (the next
    // diff the desktop gets is the conflicting commit's below).
    await client.callTool({ name: 'kavrino_sourcecontrol_commitscript', arguments: { path: 'game.Workspace.Door' } });
    const same = place.calls.filter((c) => c.name === 'kavrino_sourcecontrol_commitscript').at(-1);
    assert.equal(same.content, 'print("open")');
    assert.equal(same.oldContent, 'print("open")');

    // Someone changes the script in Studio: the conflict leaves the baseline where it was.
    place.place.scripts.get('game.Workspace.Door').source = 'print("theirs")';
    await fs.writeFile(file, 'print("mine")');
    const conflict = await client.callTool({ name: 'kavrino_sourcecontrol_commitscript', arguments: { path: 'game.Workspace.Door' } });
    assert.equal(conflict.isError, true);
    assert.equal((await ws.next(mine('script_diff'))).editedContent, 'print("mine")');
    await client.callTool({ name: 'kavrino_sourcecontrol_commitscript', arguments: { path: 'game.Workspace.Door' } });
    const [a, b] = place.calls.filter((c) => c.name === 'kavrino_sourcecontrol_commitscript').slice(-2);
    assert.equal(a.oldContent, 'print("open")');
    assert.equal(b.oldContent, 'print("open")');
  });

  test('unsaved edits are kept once, then backed up; links are never read or written through', async () => {
    const { client, place, dirs, mirror } = await placeAgent(DOOR);
    const file = path.join(mirror, 'src', 'Workspace', 'Door.server.lua');
    const request = async () => text(await client.callTool({ name: 'kavrino_sourcecontrol_requestscript', arguments: { path: 'game.Workspace.Door' } }));
    await request();
    await fs.writeFile(file, 'print("edit 1")');
    assert.ok((await request()).startsWith('Script kept for editing: the Local file still holds your unsaved edits'));
    const reloaded = await request();
    assert.ok(reloaded.startsWith("Script saved for editing.\nThis Local file differed from Studio's current version"), reloaded);
    assert.equal(await fs.readFile(file, 'utf8'), 'print("door")');
    const stamps = await fs.readdir(path.join(mirror, 'unsaved-edits'));
    assert.equal(stamps.length, 1);
    assert.equal(await fs.readFile(path.join(mirror, 'unsaved-edits', stamps[0], 'Workspace', 'Door.server.lua'), 'utf8'), 'print("edit 1")');
    await fs.writeFile(file, 'print("edit 2")');
    assert.ok((await request()).startsWith('Script kept for editing:'));

    // A link at the mirror file: replaced by a regular file, its target untouched.
    const target = path.join(dirs.top, 'target.txt');
    await fs.writeFile(target, 'not for Studio');
    await fs.rm(file);
    await fs.symlink(target, file);
    assert.ok((await request()).startsWith('Script saved for editing.'));
    assert.equal((await fs.lstat(file)).isFile(), true);
    assert.equal(await fs.readFile(target, 'utf8'), 'not for Studio');

    // A linked backup folder: nothing is written outside, the file stays.
    const outside = path.join(dirs.top, 'outside');
    await fs.mkdir(outside);
    await fs.rm(path.join(mirror, 'unsaved-edits'), { recursive: true });
    await fs.symlink(outside, path.join(mirror, 'unsaved-edits'));
    place.place.scripts.get('game.Workspace.Door').source = 'print("changed in Studio")';
    await fs.writeFile(file, 'print("local work")');
    assert.ok((await request()).startsWith('Script NOT reloaded: the Local file differs from Studio'));
    assert.equal(await fs.readFile(file, 'utf8'), 'print("local work")');
    assert.deepEqual(await fs.readdir(outside), []);
  });

  test('concurrent requestscripts of one script leave the file equal to its baseline', async () => {
    const { client, place, dirs, mirror } = await placeAgent(DOOR);
    let n = 0;
    place.hooks.requestSource = () => `print(${++n})`;
    await Promise.all(Array.from({ length: 16 }, () => client.callTool({ name: 'kavrino_sourcecontrol_requestscript', arguments: { path: 'game.Workspace.Door' } })));
    const file = path.join(mirror, 'src', 'Workspace', 'Door.server.lua');
    const baselines = path.join(dirs.top, 'kavrino-src-baselines');
    const [record] = await fs.readdir(baselines);
    assert.equal(JSON.parse(await fs.readFile(path.join(baselines, record), 'utf8')).baseline, await fs.readFile(file, 'utf8'));
  });

  test('createscript keeps earlier code; movescript carries a folder of scripts and their files', async () => {
    const scripts = {
      'game.Workspace.Tools.A': { source: 'a', className: 'Script' },
      'game.Workspace.Tools.B': { source: 'b', className: 'LocalScript' },
      'game.Workspace.Tools.C': { source: 'c', className: 'ModuleScript' },
    };
    const { client, mirror, mine } = await placeAgent(scripts);
    const created = path.join(mirror, 'src', 'Workspace', 'New.server.lua');
    const create = () => client.callTool({ name: 'kavrino_sourcecontrol_createscript', arguments: { path: 'game.Workspace.New', scriptType: 'server script' } });
    const first = text(await create());
    assert.ok(first.startsWith('Created script for editing. The Local file holds only a 2-line placeholder comment'), first);
    for (const code of ['one', 'two']) {
      await fs.writeFile(created, code);
      assert.ok(text(await create()).includes('A previous local copy of this script had code; it was saved to '));
    }
    const copies = (await fs.readdir(path.dirname(created))).filter((f) => f.includes('.previous-'));
    const kept = await Promise.all(copies.map((f) => fs.readFile(path.join(path.dirname(created), f), 'utf8')));
    assert.deepEqual(kept.sort(), ['one', 'two']);

    for (const p of Object.keys(scripts)) await client.callTool({ name: 'kavrino_sourcecontrol_requestscript', arguments: { path: p } });
    const moved = text(await client.callTool({ name: 'kavrino_sourcecontrol_movescript', arguments: { path: 'game.Workspace.Tools', newPath: 'game.ReplicatedStorage.Tools' } }));
    const lines = moved.split('\n').filter((l) => l.startsWith('- '));
    assert.deepEqual(lines, [
      `- game.ReplicatedStorage.Tools.A -> Local file: ${path.join(mirror, 'src', 'ReplicatedStorage', 'Tools', 'A.server.lua')}`,
      `- game.ReplicatedStorage.Tools.B -> Local file: ${path.join(mirror, 'src', 'ReplicatedStorage', 'Tools', 'B.client.lua')}`,
      `- game.ReplicatedStorage.Tools.C -> Local file: ${path.join(mirror, 'src', 'ReplicatedStorage', 'Tools', 'C.lua')}`,
    ]);
    assert.equal(await fs.readFile(path.join(mirror, 'src', 'ReplicatedStorage', 'Tools', 'B.client.lua'), 'utf8'), 'b');
    await assert.rejects(fs.access(path.join(mirror, 'src', 'Workspace', 'Tools', 'A.server.lua')));
    const move = await ws.next(mine('sourcecontrol_state', (m) => m.action === 'move'));
    assert.equal(move.newPath, 'game.ReplicatedStorage.Tools');
  });

  test('edit-context Lua: the agent sees the plain output, the desktop a diff per changed script and the output', async () => {
    const { client, place, mine } = await placeAgent({
      'game.Workspace.A': { source: 'a1', className: 'Script' },
      'game.Workspace.B': { source: 'b1', className: 'ModuleScript' },
    });
    place.hooks.editCtx = (p) => {
      p.scripts.get('game.Workspace.A').source = 'a2';
      p.scripts.get('game.Workspace.B').source = 'b2';
    };
    const lua = 'workspace.A.Source = "a2"';
    const r = await client.callTool({ name: 'kavrino_edit_ctx_run_command', arguments: { lua } });
    assert.deepEqual(r.content, [{ type: 'text', text: 'Script completed.' }]);
    const sentLua = place.calls.find((c) => c.name === 'kavrino_edit_ctx_run_command').lua;
    assert.ok(sentLua.includes(lua) && sentLua.includes('__kavrino_snapshot'));
    const diffs = [await ws.next(mine('script_diff')), await ws.next(mine('script_diff'))];
    assert.deepEqual(diffs.map((d) => d.path).sort(), ['game.Workspace.A', 'game.Workspace.B']);
    assert.notEqual(diffs[0].messageId, diffs[1].messageId);
    assert.deepEqual(await ws.next(mine('command_output')), { command: lua, output: 'Script completed.', session_id: diffs[0].session_id, type: 'command_output' });

    // Only spaces: forwarded as sent, nothing reported.
    await client.callTool({ name: 'kavrino_edit_ctx_run_command', arguments: { lua: '   ' } });
    assert.equal(place.calls.at(-1).lua, '   ');
  });

  test('a new mcp process commits from saved state; a mirror of another place is refused unforwarded', async () => {
    const { dirs, mirror, place } = await placeAgent(DOOR);
    const file = path.join(mirror, 'src', 'Workspace', 'Door.server.lua');
    await fs.mkdir(path.dirname(file), { recursive: true });
    await fs.writeFile(file, 'print("restored edit")');
    const stateFile = path.join(dirs.top, 'state.json');
    const state = (placeId) => JSON.stringify({ 'Workspace.Door': { localPath: file, scriptType: 'Script', originalContent: 'print("door")', placeId } });
    await fs.writeFile(stateFile, state('42'));
    const fresh = await mcpFor(dirs, place.url, { stateFile });
    assert.equal(text(await fresh.callTool({ name: 'kavrino_sourcecontrol_commitscript', arguments: { path: 'game.Workspace.Door' } })), 'Committed game.Workspace.Door');
    assert.equal(place.source('game.Workspace.Door'), 'print("restored edit")');

    await fs.writeFile(stateFile, state('7'));
    const other = await mcpFor(dirs, place.url, { stateFile });
    const before = place.calls.filter((c) => c.name === 'kavrino_sourcecontrol_commitscript').length;
    const refused = await other.callTool({ name: 'kavrino_sourcecontrol_commitscript', arguments: { path: 'game.Workspace.Door' } });
    assert.equal(refused.isError, true);
    assert.equal(text(refused), 'Error: game.Workspace.Door was not saved: it belongs to a different place than the one open in Studio (mirror of another place). Studio was not changed. Call kavrino_sourcecontrol_requestscript with path="game.Workspace.Door" to load it from the place open in Studio, re-apply your change to the Local file it returns, then commit again.');
    assert.equal(place.calls.filter((c) => c.name === 'kavrino_sourcecontrol_commitscript').length, before);
  });

  test('the server takes posted moves in without renaming a project file', async () => {
    const dirs = await chatFolder();
    const project = path.join(dirs.top, 'project', 'src', 'Workspace', 'Tool.server.lua');
    await fs.mkdir(path.dirname(project), { recursive: true });
    await fs.writeFile(project, 'tool');
    const post = (body) => server.request({ method: 'POST', path: '/sourcecontrol-state', headers: ['Content-Type', 'application/json', 'X-Kavrino-Local-Token', server.token()], body: JSON.stringify(body) });
    const upsert = await post({ type: 'sourcecontrol_state', session_id: dirs.session, action: 'upsert', scriptPath: 'game.Workspace.Tool', mapping: { localPath: project, scriptType: 'Script', originalContent: 'tool' } });
    assert.equal(upsert.status, 200);
    await post({ type: 'sourcecontrol_state', session_id: dirs.session, action: 'move', scriptPath: 'game.Workspace.Tool', newPath: 'game.ReplicatedStorage.Tool' });
    const forwarded = await ws.next((m) => m.type === 'sourcecontrol_state' && m.session_id === dirs.session && m.action === 'move');
    assert.equal(forwarded.newPath, 'game.ReplicatedStorage.Tool');
    assert.equal(await fs.readFile(project, 'utf8'), 'tool');
    const unknown = await post({ type: 'sourcecontrol_state', session_id: dirs.session, action: 'rename', scriptPath: 'x' });
    assert.equal(unknown.status, 200);
  });
});
