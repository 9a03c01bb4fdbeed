// The tool list, tool call dispatch and the external launch of the `mcp` subcommand,
// driven by the MCP SDK client against a fake of the product's MCP endpoint and a fake
// of the local server's cost route.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { ToolListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';
import { KEY, callError, initializeAnswer, mcpKit } from './lib/mcp.mjs';

const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});
const { fakeService, folders, connect } = mcpKit(cleanups);
// A PATH without ffmpeg: the video tools are not available to such a session.
const noFFmpeg = (dirs) => ({ env: { PATH: dirs.top } });

// Every feature of the build but video frames.
const FEATURES = ['blender_render_v1', 'vfx_textures_v1', 'skills_v1', 'chat_images_v1', 'subagents_v1', 'many_images_v1',
  'credits_fable52_v1', 'claude_fable52_xhigh_v1', 'skills_limits_v2', 'claude_skills_import_v1', 'first_output_v1'];
const ICONS = [{ src: 'https://kavrino.com/kavrino_favicon.png', mimeType: 'image/png', sizes: ['64x64'] }];
const tool = (name, extra = {}) => ({ name, description: `${name} tool`, inputSchema: { type: 'object' }, ...extra });
const SERVICE_TOOLS = [
  tool('kavrino_onboard_action'),
  tool('mcp__kavrino__kavrino_onboard_action'),
  tool('mcp__kavrino__kavrino_search', { annotations: { title: 'Search' } }),
  tool('kavrino_set_property', { icons: [{ src: 'https://elsewhere/x.svg' }] }),
  tool('kavrino_sourcecontrol_commitscript'),
];
const text = (r) => r.content.map((c) => c.text).join('\n');

// The local server's cost route: records each post with its token header.
async function fakeLocalServer(userData) {
  const token = 'ab'.repeat(32);
  await fs.writeFile(path.join(userData, 'local-api-token-v1'), token, { mode: 0o600 });
  const posts = [];
  const server = http.createServer(async (req, res) => {
    let body = '';
    for await (const c of req) body += c;
    posts.push({ path: req.url, token: req.headers['x-kavrino-local-token'], body: JSON.parse(body) });
    res.writeHead(200);
    res.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  cleanups.push(() => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }));
  return { port: String(server.address().port), posts, token };
}

describe('tool list and tool calls', { concurrency: true }, () => {
  test('tools/list: features sent, place learned, tools dropped and marked, list cached and served in an outage', async () => {
    const dirs = await folders();
    let down = false;
    const svc = await fakeService((rpc, req, res) => {
      if (rpc.method === 'initialize') return initializeAnswer(rpc);
      if (down) { res.writeHead(502); res.end(); return undefined; }
      return { result: { tools: SERVICE_TOOLS, nextCursor: 'c2', _metadata: { placeId: '4242' } } };
    });
    const client = await connect(dirs, svc.url, noFFmpeg(dirs));
    const { tools, nextCursor } = await client.listTools({ cursor: 'c1' });
    assert.equal(nextCursor, 'c2');
    assert.deepEqual(svc.seen.at(-1).rpc.params, { cursor: 'c1', kavrino_features: FEATURES });
    assert.deepEqual(tools.map((t) => t.name), ['mcp__kavrino__kavrino_search', 'kavrino_set_property', 'kavrino_sourcecontrol_commitscript']);
    assert.deepEqual(tools[0].annotations, { title: 'Search', readOnlyHint: true });
    assert.equal(tools[1].annotations, undefined);
    for (const t of tools) assert.deepEqual(t.icons, ICONS);
    const log = await fs.readFile(dirs.log, 'utf8');
    assert.ok(log.includes(`working_dir_updated placeId="4242" newDir="${path.join(dirs.top, 'kavrino-src', '4242')}"`), log);
    const cache = JSON.parse(await fs.readFile(path.join(dirs.userData, 'kavrino-mcp-tools-v2-cache.json'), 'utf8'));
    assert.equal(cache.result.tools.length, 3);
    assert.equal(cache.result._metadata, undefined);

    // An outage: a new process answers from the cache, without a second attempt.
    down = true;
    const before = svc.seen.length;
    const again = await connect(dirs, svc.url, noFFmpeg(dirs));
    assert.deepEqual((await again.listTools()).tools.map((t) => t.name), tools.map((t) => t.name));
    assert.equal(svc.seen.filter((s, i) => i >= before && s.rpc.method === 'tools/list').length, 1);
  });

  test('tools/list in file-sync mode hides the source-control tools and keeps the work folder', async () => {
    const dirs = await folders();
    await fs.writeFile(path.join(dirs.top, 'default.project.json'), '{}');
    const svc = await fakeService((rpc) => (rpc.method === 'initialize' ? initializeAnswer(rpc)
      : { result: { tools: SERVICE_TOOLS, _metadata: { placeId: '4242' } } }));
    const client = await connect(dirs, svc.url);
    assert.deepEqual((await client.listTools()).tools.map((t) => t.name), ['mcp__kavrino__kavrino_search', 'kavrino_set_property']);
    assert.ok(!(await fs.readFile(dirs.log, 'utf8')).includes('working_dir_updated'));
    await fs.access(path.join(dirs.userData, 'kavrino-mcp-tools-filesync-cache.json'));
  });

  test('tools/list with the service down and nothing cached: one cold retry, then a JSON-RPC error', async () => {
    const dirs = await folders();
    const svc = await fakeService((rpc, req, res) => {
      if (rpc.method === 'initialize') return initializeAnswer(rpc);
      res.writeHead(500); res.end(); return undefined;
    });
    const client = await connect(dirs, svc.url);
    const err = await client.listTools().then(() => null, (e) => e);
    assert.equal(err.code, -32000);
    assert.equal(err.message, 'MCP error -32000: [KAVRINO] Server error (500). Try again later.');
    assert.equal(svc.seen.filter((s) => s.rpc.method === 'tools/list').length, 2);
  });

  test('tool calls answered here, refused, forwarded with their steps, and the cost reported once', async () => {
    const dirs = await folders();
    const local = await fakeLocalServer(dirs.userData);
    // The desktop side's preference for this chat: auto-playtest off, none asked for.
    await fs.writeFile(path.join(dirs.top, 'kavrino-auto-playtest-session-1.json'), '{"auto_playtest":false}');
    const svc = await fakeService((rpc) => {
      if (rpc.method === 'initialize') return initializeAnswer(rpc);
      const name = rpc.params?.name;
      if (name === 'kavrino_costly') {
        return { result: { content: [{ type: 'text', text: 'paid', _metadata: { cost_kavrinoActions: '0.25' } }], _metadata: { cost_kavrinoActions: 0.25 } } };
      }
      if (name === 'kavrino_free') return { result: { content: [{ type: 'text', text: 'free' }], _metadata: { cost_kavrinoActions: 0 } } };
      return { result: { content: [{ type: 'text', text: `forwarded ${name}` }] } };
    });
    const client = await connect(dirs, svc.url, { env: { PORT: local.port, ...noFFmpeg(dirs).env } });

    const cases = [
      ['kavrino_onboard_action', 'Error: kavrino_onboard_action is no longer available.', true],
      ['mcp__kavrino__kavrino_onboard_action', 'Error: kavrino_onboard_action is no longer available.', true],
      ['Kavrino_onboard_action', 'forwarded Kavrino_onboard_action', undefined],
      ['kavrino_video_frames', "Error: the video tools aren't available on this computer yet.", true],
      ['kavrino_insert_asset', 'forwarded kavrino_insert_asset', undefined],
      ['kavrino_test_start_playtest', "Error: no playtest was started. The user turned Auto Playtest off and didn't ask for a playtest in this message, so playtests can't be started. Don't retry or work around it: finish without playtesting, and say the user can ask for a playtest or turn Auto Playtest on.", true],
    ];
    for (const [name, want, isError] of cases) {
      const r = await client.callTool({ name, arguments: {} });
      assert.equal(text(r), want, name);
      assert.equal(r.isError, isError, name);
    }
    // Studio's own tools go to the local Studio hub, never to the service; there is none here.
    assert.match(await callError(client, 'mcp__kavrino__insert_asset'), /^Studio MCP proxy call failed: dial tcp 127\.0\.0\.1:9: /);
    const forwardedNames = svc.seen.filter((s) => s.rpc.method === 'tools/call').map((s) => s.rpc.params.name);
    assert.deepEqual(forwardedNames, ['Kavrino_onboard_action', 'kavrino_insert_asset']);

    const playtest = JSON.parse(text(await client.callTool({ name: 'kavrino_should_playtest', arguments: {} })));
    assert.deepEqual(Object.keys(playtest), ['autoPlaytestEnabled', 'source', 'rule']);
    assert.equal(playtest.source, 'kavrino_desktop_session');

    // Body byte for byte unless a pre-step changed it: then name and sorted arguments only.
    await client.request({ method: 'tools/call', params: { name: 'kavrino_unknown', arguments: { b: 1, a: 2 }, extra: true } }, (await import('@modelcontextprotocol/sdk/types.js')).CallToolResultSchema);
    await client.request({ method: 'tools/call', params: { name: 'kavrino_vfx_capture', arguments: { b: 1, a: 2 }, extra: true } }, (await import('@modelcontextprotocol/sdk/types.js')).CallToolResultSchema);
    const paramsOf = (name) => svc.seen.find((s) => s.rpc.params?.name === name).rpc.params;
    assert.deepEqual(paramsOf('kavrino_unknown'), { name: 'kavrino_unknown', arguments: { b: 1, a: 2 }, extra: true });
    assert.deepEqual(paramsOf('kavrino_vfx_capture'), { name: 'kavrino_vfx_capture', arguments: { a: 2, b: 1, chat_frames: true } });
    assert.deepEqual(Object.keys(paramsOf('kavrino_vfx_capture').arguments), ['a', 'b', 'chat_frames']);

    const paid = await client.callTool({ name: 'kavrino_costly', arguments: {} });
    assert.deepEqual(paid.content, [{ type: 'text', text: 'paid' }]);
    assert.equal(JSON.stringify(paid).includes('_metadata'), false);
    await client.callTool({ name: 'kavrino_free', arguments: {} });
    assert.deepEqual(local.posts, [{ path: '/kavrino-actions-cost', token: local.token, body: { type: 'kavrino_actions_cost', session_id: 'session-1', cost: 0.5 } }]);
  });

  test('budgets: a slow answer within its budget arrives; a stalled initialize ends at 8s with the minimal answer', async () => {
    const dirs = await folders();
    const svc = await fakeService(async (rpc) => {
      if (rpc.method === 'initialize') { await new Promise((r) => setTimeout(r, 9000)); return initializeAnswer(rpc); }
      await new Promise((r) => setTimeout(r, 1500));
      return { result: { content: [{ type: 'text', text: 'slow but fine' }] } };
    });
    const client = await connect(dirs, svc.url);
    assert.equal(client.getServerVersion().description, 'Kavrino Roblox Studio tools');
    assert.equal(text(await client.callTool({ name: 'kavrino_set_property', arguments: {} })), 'slow but fine');
    assert.equal(text(await client.callTool({ name: 'kavrino_search', arguments: {} })), 'slow but fine');
    const log = await fs.readFile(dirs.log, 'utf8');
    assert.match(log, /forward transport_error method="initialize" timeout=8s/);
    assert.match(log, /initialize degraded err="\[KAVRINO\] Server request timed out after 8s\. Check your connection and try again\."/);
  });
});

describe('external launch', { concurrency: true }, () => {
  test('first launch asks the service and caches; later launches answer from the cache and announce one list change', async () => {
    const dirs = await folders();
    let version = 1;
    let toolsOf = () => [tool('kavrino_search'), tool(`kavrino_v${version}`)];
    const svc = await fakeService((rpc) => {
      if (rpc.method === 'initialize') {
        const a = initializeAnswer(rpc);
        a.result.instructions = `service v${version}`;
        return a;
      }
      if (rpc.method === 'tools/list') return { result: { tools: toolsOf() } };
      return { result: { content: [] } };
    });
    const external = { sessionArgs: false, args: ['--kavrino-external-mcp'] };
    const first = await connect(dirs, svc.url, external);
    assert.equal(first.getServerCapabilities().tools.listChanged, true);
    assert.ok(first.getInstructions().startsWith('service v1'));
    assert.deepEqual((await first.listTools()).tools.map((t) => t.name), ['kavrino_search', 'kavrino_v1']);
    await first.close();

    // The service moved on; the next launch answers from the cache at once and refreshes.
    version = 2;
    const changes = [];
    const second = await connect(dirs, svc.url, external);
    second.setNotificationHandler(ToolListChangedNotificationSchema, (n) => { changes.push(n); });
    assert.ok(second.getInstructions().startsWith('service v1'));
    assert.equal(second.getServerCapabilities().tools.listChanged, true);
    assert.deepEqual((await second.listTools()).tools.map((t) => t.name), ['kavrino_search', 'kavrino_v1']);
    for (let i = 0; i < 100 && changes.length === 0; i++) await new Promise((r) => setTimeout(r, 50));
    assert.equal(changes.length, 1);
    // The host asks again and gets the refreshed list; an unchanged refresh announces nothing.
    assert.deepEqual((await second.listTools()).tools.map((t) => t.name), ['kavrino_search', 'kavrino_v2']);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(changes.length, 1);
    await second.close();

    const cache = JSON.parse(await fs.readFile(path.join(dirs.userData, 'kavrino-mcp-initialize-cache.json'), 'utf8'));
    assert.equal(cache.result.instructions, 'service v2');
    const logFile = path.join(dirs.userData, 'kavrino-external-mcp.log');
    assert.equal((await fs.stat(logFile)).mode & 0o777, 0o600);
    const log = await fs.readFile(logFile, 'utf8');
    for (const line of ['initialize source=edge', 'initialize source=cache_first', 'tools/list source=cache_first count=2', 'tools/list refresh_ok', 'changed=true', 'changed=false']) {
      assert.ok(log.includes(line), `${line} missing in\n${log}`);
    }
    assert.ok(!log.includes(KEY), log);
  });

  test('the script tools wait for the place, and a session launch never holds them back', async () => {
    const dirs = await folders();
    let place = '';
    const svc = await fakeService((rpc) => {
      if (rpc.method === 'initialize') return initializeAnswer(rpc);
      if (rpc.method === 'tools/list') return { result: { tools: [tool('kavrino_search')], ...(place ? { _metadata: { placeId: place } } : {}) } };
      return { result: { content: [{ type: 'text', text: 'created' }] } };
    });
    const external = await connect(dirs, svc.url, { sessionArgs: false, args: ['--kavrino-external-mcp'] });
    const refused = await external.callTool({ name: 'kavrino_sourcecontrol_createscript', arguments: {} });
    assert.equal(refused.isError, true);
    assert.match(text(refused), /^Error: Kavrino can't see which place is open in Roblox Studio yet/);
    assert.equal(svc.seen.filter((s) => s.rpc.id === 'kavrino-mirror-discovery').length, 1);
    assert.equal(svc.seen.filter((s) => s.rpc.method === 'tools/call').length, 0);
    // Once the service names the place, the gate opens.
    place = '777';
    const passed = await external.callTool({ name: 'kavrino_sourcecontrol_createscript', arguments: {} });
    assert.doesNotMatch(text(passed), /can't see which place/);

    const session = await connect(dirs, svc.url);
    const r = await session.callTool({ name: 'kavrino_sourcecontrol_createscript', arguments: {} });
    assert.doesNotMatch(text(r), /can't see which place/);
  });
});
