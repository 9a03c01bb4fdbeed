// The agent MCP tool server (`mcp` subcommand), driven by the official MCP SDK client
// over stdio, in front of a fake of the product's MCP endpoint on loopback.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { BIN } from './lib/server.mjs';
import { HELP, INTERRUPTED, KEY, callError, initializeAnswer, mcpKit } from './lib/mcp.mjs';

const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});
const { fakeService, rawService, folders, serverEnv, connect, rawSession } = mcpKit(cleanups);

describe('agent MCP tool server', { concurrency: true }, () => {
  test('initialize: service answer with additions and cache, then cache, then minimal', async () => {
    const dirs = await folders();
    let down = false;
    const up = await fakeService((rpc, req, res) => {
      if (down) { res.writeHead(503); res.end('down'); return undefined; }
      return initializeAnswer(rpc);
    });
    const client = await connect(dirs, up.url);
    assert.equal(client.getInstructions(), `Use the Studio tools.\n\n${HELP}`);
    const info = client.getServerVersion();
    assert.equal(info.name, 'kavrino');
    assert.equal(info.version, '9.9.9');
    assert.deepEqual(info.icons, [{ src: 'https://kavrino.com/favicon.png', mimeType: 'image/png', sizes: ['64x64'] }]);
    assert.equal(up.seen[0].url, `/edge/httpmcpserver/${KEY}`);
    assert.equal(up.seen[0].contentType, 'application/json');
    const cache = JSON.parse(await fs.readFile(path.join(dirs.userData, 'kavrino-mcp-initialize-cache.json'), 'utf8'));
    assert.equal(cache.edgeUrl, `${up.url}/edge`);
    assert.equal(cache.protocolVersion, '2024-11-05');
    assert.equal(cache.result.instructions, 'Use the Studio tools.');

    // The service failing: a new process answers from the saved result.
    down = true;
    const fromCache = await connect(dirs, up.url);
    assert.equal(fromCache.getInstructions(), `Use the Studio tools.\n\n${HELP}`);
    assert.equal(fromCache.getServerVersion().version, '9.9.9');

    // A saved result is tied to its endpoint: another endpoint has none.
    const failing = await fakeService((rpc, req, res) => { res.writeHead(503); res.end('down'); });
    const minimal = await connect(dirs, failing.url);
    assert.equal(minimal.getInstructions(), HELP);
    assert.deepEqual(minimal.getServerCapabilities(), { tools: {} });
    assert.equal(minimal.getServerVersion().description, 'Kavrino Roblox Studio tools');
  });

  test('initialize with the service down and nothing saved gives the minimal answer', async () => {
    const dirs = await folders();
    const client = await connect(dirs, 'http://127.0.0.1:1');
    assert.equal(client.getInstructions(), HELP);
    assert.equal(client.getServerVersion().name, 'kavrino');
  });

  test('ping is answered here, with the service down or without a key', async () => {
    const down = await connect(await folders(), 'http://127.0.0.1:1');
    assert.deepEqual(await down.ping(), {});

    const dirs = await folders();
    await fs.rm(dirs.keyFile);
    const svc = await fakeService(() => ({ result: {} }));
    const keyless = await connect(dirs, svc.url);
    assert.deepEqual(await keyless.ping(), {});
    assert.deepEqual(svc.seen.filter((s) => s.rpc.method === 'ping'), []);
  });

  test('forwarding errors map to fixed texts; a JSON-RPC error inside a 200 passes unchanged', async () => {
    const dirs = await folders();
    const svc = await fakeService((rpc, req, res) => {
      if (rpc.method === 'initialize') return initializeAnswer(rpc);
      const name = rpc.params?.name;
      if (name === 'kavrino_auth') { res.writeHead(401); res.end(); return undefined; }
      if (name === 'kavrino_forbidden') { res.writeHead(403); res.end(); return undefined; }
      if (name === 'kavrino_broken') { res.writeHead(500); res.end('{"jsonrpc":"2.0"}'); return undefined; }
      if (name === 'kavrino_garbled') { res.writeHead(200); res.end('<html>'); return undefined; }
      if (name === 'kavrino_reset') { req.socket.destroy(); return undefined; }
      return { error: { code: -32601, message: 'no such tool' } };
    });
    const client = await connect(dirs, svc.url);
    const invalid = `[KAVRINO] API key is invalid or expired. ${HELP}`;
    assert.equal(await callError(client, 'kavrino_auth'), invalid);
    assert.equal(await callError(client, 'kavrino_forbidden'), invalid);
    assert.equal(await callError(client, 'kavrino_broken'), '[KAVRINO] Server error (500). Try again later.');
    assert.match(await callError(client, 'kavrino_garbled'), /^failed to decode response: /);
    const unknown = await client.callTool({ name: 'kavrino_other', arguments: {} }).then(() => null, (e) => e);
    assert.equal(unknown.code, -32601);
    assert.equal(unknown.message, 'MCP error -32601: no such tool');

    // A tool that may change Studio is sent once; a reset is not retried.
    assert.equal(await callError(client, 'kavrino_reset'), INTERRUPTED);
    assert.equal(svc.seen.filter((s) => s.rpc.params?.name === 'kavrino_reset').length, 1);

    // No key anywhere: nothing is sent and the agent is told how to help the user.
    await fs.writeFile(dirs.keyFile, JSON.stringify({ apiKey: '' }));
    const sentBefore = svc.seen.length;
    assert.equal(await callError(client, 'kavrino_other'), `[KAVRINO] Kavrino API key is missing. ${HELP}`);
    // A key outside the key's form is refused, not sent.
    await fs.writeFile(dirs.keyFile, JSON.stringify({ apiKey: 'kavrino_bad/../key' }));
    assert.match(await callError(client, 'kavrino_other'), /^\[KAVRINO\] Kavrino API key has an invalid format\. /);
    assert.equal(svc.seen.length, sentBefore);
  });

  test('a reset read-only call is sent once more at once; a second reset is the interrupted text', async () => {
    const dirs = await folders();
    const svc = await fakeService((rpc, req, res, nth) => {
      if (rpc.method === 'initialize') return initializeAnswer(rpc);
      const name = rpc.params?.name;
      const sameTool = svc.seen.filter((s) => s.rpc.params?.name === name).length;
      if (name === 'kavrino_search' && sameTool === 1) { req.socket.destroy(); return undefined; }
      if (name === 'kavrino_listchildren') { req.socket.destroy(); return undefined; }
      return { result: { content: [{ type: 'text', text: `ok ${name}` }] } };
    });
    const client = await connect(dirs, svc.url);
    const result = await client.callTool({ name: 'mcp__kavrino__kavrino_search', arguments: {} });
    assert.equal(result.content[0].text, 'ok mcp__kavrino__kavrino_search');
    assert.equal(await callError(client, 'kavrino_listchildren'), INTERRUPTED);
    assert.equal(svc.seen.filter((s) => s.rpc.params?.name === 'kavrino_listchildren').length, 2);
    const log = await fs.readFile(dirs.log, 'utf8');
    assert.match(log, /forward retry method="tools\/call"/);
  });

  test('read-only calls overlap; other calls are sent one at a time', async () => {
    const dirs = await folders();
    let releaseReads;
    const readsGate = new Promise((resolve) => { releaseReads = resolve; });
    const svc = await fakeService(async (rpc) => {
      if (rpc.method === 'initialize') return initializeAnswer(rpc);
      const name = rpc.params.name;
      if (name === 'kavrino_search') {
        // Held until every read-only call has arrived: only concurrent calls can finish.
        if (svc.seen.filter((s) => s.rpc.params?.name === 'kavrino_search').length === 4) releaseReads();
        await readsGate;
      } else {
        await new Promise((r) => setTimeout(r, 20));
      }
      return { result: { content: [{ type: 'text', text: `${name} ${rpc.params.arguments.n}` }] } };
    });
    const client = await connect(dirs, svc.url);
    const reads = [1, 2, 3, 4].map((n) => client.callTool({ name: 'kavrino_search', arguments: { n } }));
    const answers = await Promise.all(reads);
    assert.deepEqual(answers.map((a) => a.content[0].text), ['kavrino_search 1', 'kavrino_search 2', 'kavrino_search 3', 'kavrino_search 4']);

    svc.stats.maxInFlight = 0;
    const writes = await Promise.all([1, 2, 3].map((n) => client.callTool({ name: 'kavrino_set_property', arguments: { n } })));
    assert.deepEqual(writes.map((a) => a.content[0].text), ['kavrino_set_property 1', 'kavrino_set_property 2', 'kavrino_set_property 3']);
    assert.equal(svc.stats.maxInFlight, 1);
  });

  test('rewriting the key file between two calls changes the key used', async () => {
    const dirs = await folders();
    const svc = await fakeService((rpc) => (rpc.method === 'initialize' ? initializeAnswer(rpc) : { result: { content: [] } }));
    const keyFile = path.join(dirs.top, 'key.json');
    await fs.writeFile(keyFile, JSON.stringify({ apiKey: 'kavrino_firstKey1234' }));
    const transport = new StdioClientTransport({
      command: BIN,
      args: ['mcp', dirs.top, 'session-2', '0', '', dirs.log],
      env: serverEnv(dirs, svc.url, { KAVRINO_MCP_KEY_FILE: keyFile }),
      stderr: 'pipe',
    });
    const client = new Client({ name: 'mcp-e2e', version: '1.0.0' });
    await client.connect(transport);
    cleanups.push(() => client.close());
    await client.callTool({ name: 'kavrino_run', arguments: {} });
    await fs.writeFile(keyFile, JSON.stringify({ apiKey: ' kavrino_secondKey5678 ' }));
    await client.callTool({ name: 'kavrino_run', arguments: {} });
    const urls = svc.seen.filter((s) => s.rpc.method === 'tools/call').map((s) => s.url);
    assert.deepEqual(urls, ['/edge/httpmcpserver/kavrino_firstKey1234', '/edge/httpmcpserver/kavrino_secondKey5678']);
    const log = await fs.readFile(dirs.log, 'utf8');
    assert.ok(!log.includes('firstKey1234') && !log.includes('secondKey5678'), log);
  });

  test('billing credentials come from the environment or the turn-state file, never the command line, and stay out of the log', async () => {
    const dirs = await folders();
    const svc = await fakeService((rpc) => (rpc.method === 'initialize' ? initializeAnswer(rpc) : { result: { content: [] } }));
    const turnState = path.join(dirs.top, 'turn.json');
    const client = await connect(dirs, svc.url, {
      args: ['launch-turn', 'argv-auth', turnState],
      env: { KAVRINO_MANAGED_BILLING_AUTH: 'envAuth9' },
    });
    await client.callTool({ name: 'kavrino_run', arguments: {} });
    await fs.writeFile(turnState, JSON.stringify({ managed_billing_turn_id: 'turn 7', managed_billing_auth: 'a-b.c/d', message_index: 3 }));
    await client.callTool({ name: 'kavrino_run', arguments: {} });
    const calls = svc.seen.filter((s) => s.rpc.method === 'tools/call').map((s) => s.url);
    assert.deepEqual(calls, [
      `/edge/httpmcpserver/${KEY}?managed_billing_auth=envAuth9&managed_billing_turn_id=launch-turn`,
      `/edge/httpmcpserver/${KEY}?managed_billing_auth=a-b.c%2Fd&managed_billing_turn_id=turn+7`,
    ]);
    const log = await fs.readFile(dirs.log, 'utf8');
    for (const secret of ['a-b.c', 'envAuth9', 'argv-auth', KEY]) assert.ok(!log.includes(secret), `${secret} in ${log}`);
    assert.match(log, /managed_billing_auth=<redacted>&managed_billing_turn_id=turn\+7/);
    assert.equal((await fs.stat(dirs.log)).mode & 0o777, 0o600);
  });

  test('without one in the environment, the billing auth comes from the session key file', async () => {
    const dirs = await folders();
    const svc = await fakeService((rpc) => (rpc.method === 'initialize' ? initializeAnswer(rpc) : { result: { content: [] } }));
    await fs.writeFile(dirs.keyFile, JSON.stringify({ apiKey: KEY, managedBillingAuth: 'kf-Auth.1/x' }));
    const client = await connect(dirs, svc.url, { args: ['launch-turn'] });
    await client.callTool({ name: 'kavrino_run', arguments: {} });
    const call = svc.seen.find((s) => s.rpc.method === 'tools/call');
    assert.equal(call.url, `/edge/httpmcpserver/${KEY}?managed_billing_auth=kf-Auth.1%2Fx&managed_billing_turn_id=launch-turn`);
    const log = await fs.readFile(dirs.log, 'utf8');
    assert.ok(!log.includes('kf-Auth'), log);
  });

  test('raw stdio: bad lines, unknown methods and notifications; every answer one whole line', async () => {
    const dirs = await folders();
    const svc = await fakeService((rpc) => ({ error: { code: -32601, message: `Method not found: ${rpc.method}` } }));
    const big = 'y'.repeat(3 << 20);
    const input = [
      '{"jsonrpc":"2.0","id":1,"method":"bogus/method"}',
      '{"jsonrpc": "2.0", "id": 2, "method"',
      'hello',
      '[{"jsonrpc":"2.0","id":3,"method":"ping"}]',
      '{"jsonrpc":"2.0","id":4,"method":"notifications/initialized"}',
      `{"jsonrpc":"2.0","id":"big","method":"resources/read","params":{"pad":"${big}"}}`,
      '{"jsonrpc":"2.0","id":5,"method":"ping"}',
    ].join('\n');
    const { code, out } = await rawSession(dirs, svc.url, input);
    assert.equal(code, 0);
    assert.ok(out.endsWith('\n'));
    const answers = out.trimEnd().split('\n').map((l) => JSON.parse(l));
    assert.deepEqual(answers, [
      { jsonrpc: '2.0', id: 1, error: { code: -32601, message: 'Method not found: bogus/method' } },
      { jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error' } },
      { jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error' } },
      { jsonrpc: '2.0', id: null, error: { code: -32600, message: 'Invalid Request' } },
      { jsonrpc: '2.0', id: 4, error: { code: -32601, message: 'method not found: notifications/initialized' } },
      { jsonrpc: '2.0', id: 'big', error: { code: -32601, message: 'Method not found: resources/read' } },
      { jsonrpc: '2.0', id: 5, result: {} },
    ]);
    assert.equal(svc.seen.find((s) => s.rpc.id === 'big').rpc.params.pad.length, big.length);
  });

  test('the answer always carries the request\'s own id; an empty or oversized service answer is a failure', async () => {
    const dirs = await folders();
    const text = (t) => ({ content: [{ type: 'text', text: t }] });
    const huge = 'z'.repeat(17 << 20);
    // What the service sends for each call (the fake fills in jsonrpc and the request's id
    // unless the answer sets them).
    const answers = {
      1: { id: 999, result: text('another id') },
      2: { id: undefined, result: text('no id') },
      3: { jsonrpc: '', result: text('empty jsonrpc') },
      4: {},
      5: { result: text(huge) },
      6: { id: null, error: { code: -32601, message: 'no such tool' } },
    };
    const svc = await fakeService((rpc) => answers[rpc.params.arguments.n]);
    const calls = Object.keys(answers).map((n) =>
      JSON.stringify({ jsonrpc: '2.0', id: `r${n}`, method: 'tools/call', params: { name: 'kavrino_set_property', arguments: { n: Number(n) } } }));
    const { code, out, err } = await rawSession(dirs, svc.url, `${calls.join('\n')}\n`);
    assert.equal(code, 0, err);
    const got = out.trimEnd().split('\n').map((l) => JSON.parse(l));
    const failure = (id, message) => ({ jsonrpc: '2.0', id, error: { code: -32000, message } });
    assert.deepEqual(got, [
      { jsonrpc: '2.0', id: 'r1', result: text('another id') },
      { jsonrpc: '2.0', id: 'r2', result: text('no id') },
      { jsonrpc: '2.0', id: 'r3', result: text('empty jsonrpc') },
      failure('r4', 'failed to decode response: the answer has neither a result nor an error'),
      failure('r5', "[KAVRINO] The Kavrino server's answer is larger than 16 MiB and was not read."),
      { jsonrpc: '2.0', id: 'r6', error: { code: -32601, message: 'no such tool' } },
    ]);
  });

  test('300 concurrent read-only calls run on a bounded set of threads and are all answered', async () => {
    const dirs = await folders();
    let child;
    let release;
    const gate = new Promise((resolve) => { release = resolve; });
    let threadsAtPeak = 0;
    const svc = await fakeService(async (rpc) => {
      // Held until as many calls wait as the server runs at once; only then does it go on.
      if (svc.stats.maxInFlight === 16 && threadsAtPeak === 0) {
        const status = await fs.readFile(`/proc/${child.pid}/status`, 'utf8');
        threadsAtPeak = Number(/^Threads:\s+(\d+)/m.exec(status)[1]);
        release();
      }
      await gate;
      return { result: { content: [{ type: 'text', text: String(rpc.params.arguments.n) }] } };
    });
    const { spawn } = await import('node:child_process');
    child = spawn(BIN, ['mcp'], { env: serverEnv(dirs, svc.url, { PATH: process.env.PATH }), stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (d) => { out += d; });
    const exited = new Promise((resolve) => child.once('close', resolve));
    const lines = Array.from({ length: 300 }, (_, n) =>
      JSON.stringify({ jsonrpc: '2.0', id: n, method: 'tools/call', params: { name: 'kavrino_search', arguments: { n } } }));
    child.stdin.end(`${lines.join('\n')}\n`);
    assert.equal(await exited, 0);
    const ids = out.trimEnd().split('\n').map((l) => JSON.parse(l).id).sort((a, b) => a - b);
    assert.deepEqual(ids, Array.from({ length: 300 }, (_, n) => n));
    assert.equal(svc.stats.maxInFlight, 16);
    // The call threads, the main thread and a few of the runtime's own.
    assert.ok(threadsAtPeak > 16 && threadsAtPeak < 40, `threads: ${threadsAtPeak}`);
  });

  test('a key file that cannot be read is reported as that, not as a missing key', async () => {
    const dirs = await folders();
    const svc = await fakeService(() => ({ result: {} }));
    // Any failure but absence takes this path (out of descriptors, no permission); a
    // folder in the file's place shows it without lowering the process's limits, which
    // the sanitizer runtimes do not survive.
    await fs.rm(dirs.keyFile);
    await fs.mkdir(dirs.keyFile);
    const { code, out, err } = await rawSession(dirs, svc.url, '{"jsonrpc":"2.0","id":1,"method":"resources/list"}\n');
    assert.equal(code, 0, err);
    const answer = JSON.parse(out);
    assert.equal(answer.id, 1);
    assert.equal(answer.error.message,
      `[KAVRINO] The Kavrino API key could not be read: read the session key file: read ${dirs.keyFile}: Is a directory`);
    assert.equal(svc.seen.length, 0);
  });

  test('a read-only call still running when input ends is answered before exit', async () => {
    const dirs = await folders();
    const svc = await fakeService(async (rpc) => {
      await new Promise((r) => setTimeout(r, 200));
      return { result: { content: [{ type: 'text', text: 'done' }] } };
    });
    const { code, out, err } = await rawSession(dirs, svc.url,
      '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"kavrino_getproperties","arguments":{}}}\n');
    assert.equal(code, 0, err);
    assert.deepEqual(JSON.parse(out), { jsonrpc: '2.0', id: 1, result: { content: [{ type: 'text', text: 'done' }] } });
  });

  // Connections cut by the service: an action that reached it is never sent twice, a
  // read-only call is sent at most twice, a pooled connection that died while idle costs
  // nothing.
  test('connection resets: actions run at most once, read-only calls are retried once', async () => {
    const dirs = await folders();
    const svc = await rawService((rpc) => {
      if (rpc.method === 'initialize') return initializeAnswer(rpc);
      const name = rpc.params?.name;
      if (name === 'kavrino_set_property' || name === 'kavrino_listchildren') return 'close';
      if (name === 'kavrino_getproperties') return { result: { content: [] }, closeAfter: true };
      return { result: { content: [{ type: 'text', text: `ok ${name}` }] } };
    });
    const client = await connect(dirs, svc.url);
    const count = (name) => svc.seen.filter((s) => s.rpc.params?.name === name).length;

    // The action arrives on the connection kept from the initialize exchange.
    assert.equal((await client.callTool({ name: 'kavrino_search', arguments: {} })).content[0].text, 'ok kavrino_search');
    assert.equal(await callError(client, 'kavrino_set_property'), INTERRUPTED);
    assert.equal(count('kavrino_set_property'), 1);
    const connOf = (name) => svc.seen.find((s) => s.rpc.params?.name === name).conn;
    assert.equal(connOf('kavrino_set_property'), connOf('kavrino_search'), 'the action must travel on the kept connection');

    assert.equal(await callError(client, 'kavrino_listchildren'), INTERRUPTED);
    assert.equal(count('kavrino_listchildren'), 2);

    // The service closes the connection after answering; the next action goes out once
    // on a fresh connection and succeeds.
    await client.callTool({ name: 'kavrino_getproperties', arguments: {} });
    await new Promise((r) => setTimeout(r, 100));
    const before = svc.connections();
    assert.equal((await client.callTool({ name: 'kavrino_insert_part', arguments: {} })).content[0].text, 'ok kavrino_insert_part');
    assert.equal(count('kavrino_insert_part'), 1);
    assert.equal(svc.connections(), before + 1);
  });

  test('a connection closed before the request was read never runs the action twice', async () => {
    const dirs = await folders();
    let cutNext = false;
    // Every answer closes its connection, so each call needs a fresh one.
    const svc = await rawService((rpc) => ({ ...(rpc.method === 'initialize' ? initializeAnswer(rpc) : { result: { content: [{ type: 'text', text: 'done' }] } }), closeAfter: true }),
      { onConnect: () => (cutNext ? (cutNext = false, 'close-unread') : undefined) });
    const client = await connect(dirs, svc.url);
    for (let i = 0; i < 5; i++) {
      await new Promise((r) => setTimeout(r, 60));
      cutNext = true;
      const seenBefore = svc.seen.length;
      const outcome = await client.callTool({ name: 'kavrino_set_property', arguments: { i } }).then((r) => r.content[0].text, (e) => e.message);
      const arrived = svc.seen.length - seenBefore;
      assert.ok(arrived <= 1, `sent ${arrived} times`);
      // Either it provably never left and went out once more, or the agent is told.
      assert.ok(outcome === 'done' ? arrived === 1 : outcome.endsWith(INTERRUPTED), outcome);
    }
  });
});