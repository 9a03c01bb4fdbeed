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

async function agent(behave) {
  const top = await makeTempDir();
  cleanups.push(() => fs.rm(top, { recursive: true, force: true }));
  const session = `chat-${++chats}`;
  const keyFile = path.join(top, 'session-key.json');
  await fs.writeFile(keyFile, JSON.stringify({ apiKey: KEY }), { mode: 0o600 });
  await fs.writeFile(path.join(top, `kavrino-auto-playtest-${session}.json`), '{"auto_playtest":true}');
  const dirs = { top, userData: server.userData, keyFile, log: path.join(top, 'mcp.log') };
  const svc = await fakeService((rpc) => (rpc.method === 'initialize' ? initializeAnswer(rpc) : behave(rpc)));
  const client = await connect(dirs, svc.url, {
    sessionArgs: false,
    args: [top, session, '2', '', dirs.log],
    env: { PORT: String(server.port), HOME: top },
  });
  return { client, svc, session, dirs };
}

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
