// Stops, deletes and disconnects timed against the steps of a Codex turn, with the real
// Codex app-server, the product's `mcp` child and a user MCP server: every turn ends with
// exactly one terminal message, no process of the chat (app-server, `mcp` child, user
// server, a shell command it ran) is left within 10 s, nothing is started for the chat
// afterwards, and the next prompt of another chat runs to "done". Also a prewarm whose
// chat is deleted or whose desktop leaves while it starts the engine.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startMockResponsesAPI, lastUserText } from './lib/mock_responses_api.mjs';
import { startWithCodex, codexMissing, startFakeService, processesNaming } from './lib/codex.mjs';
import { createHash } from 'node:crypto';
import { closed, connect, attached } from './lib/desktop.mjs';
import { describeProcesses } from './lib/server.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const USER_SERVER = path.join(HERE, 'lib/user_stdio_mcp_server.mjs');
const KEY = 'kavrino_test_e2eCodexKey0123456789';
const TERMINAL = ['done', 'error', 'stopped'];
const CLEANUP_LINE = '[DISCONNECT] Active desktop WebSocket disconnected - cleaning up sessions';
// How often each kill lands on each step: the whole file stays near two minutes on two
// loaded cores with three servers side by side.
const REPEATS = Number(process.env.CODEX_RACE_REPEATS ?? 2);
const LEFT_WAIT = 10000;

// Resolves once the server has logged more lines matching re than before.
const logged = (h, re, before, timeoutMs = 60000) => h.server.waitForLines(re, before + 1, timeoutMs);
const countOf = (h, re) => h.server.countLines(re);
// Resolves once the server has cleaned up after one more desktop disconnect.
const cleanedUp = (h, before) => h.server.waitForLines(CLEANUP_LINE, before + 1, 60000);

const request = (method) => new RegExp(`request send start id="\\d+" method="${method.replace('/', '\\/')}"`);

// When the kill lands, relative to the turn's own steps. wait(h, chat, before) returns once
// that moment has come; before holds the log counts taken when the prompt was sent.
const STAGES = {
  launch: { re: /\[CODEX\] Launch:/ },
  handshake: { re: /\[CODEX\]\[APP-SERVER\] started pid=/ },
  'thread set-up': { re: request('thread/start') },
  'readiness check': { re: request('mcpServerStatus/list') },
  'first output': { prompt: 'hold-output', re: /stdout method="item\/agentMessage\/delta"/ },
  'tool call': { prompt: 'run-tool', hint: 'sleep 30' },
  'post-turn window': { prompt: 'answer', text: true, mayFinish: true },
};

describe('a stop, a delete or a disconnect at any step of a Codex turn', { skip: codexMissing(), concurrency: true }, () => {
  let api, service, release;
  const held = new Promise((r) => { release = r; });
  before(async () => {
    api = await startMockResponsesAPI({
      respond: async (req) => {
        const text = lastUserText(req);
        const outputs = (req.input ?? []).filter((i) => i.type === 'function_call_output').length;
        if (text.startsWith('hold-output')) return { deltas: ['first output', ' and more'], hold: held };
        if (text.startsWith('run-tool') && outputs === 0) {
          // The command names the test's folder, so the sweep finds the shell running it.
          return { calls: [{ name: 'exec_command', args: { cmd: `sleep 30; echo ${text.slice(9)}`, workdir: '.' } }] };
        }
        return undefined;
      },
    });
    service = await startFakeService();
  });
  after(async () => {
    release();
    await api?.close();
    await service?.close();
  });

  let seq = 0;
  function prompt(h, chat, text) {
    seq += 1;
    h.ws.send(JSON.stringify({ type: 'prompt', provider: 'codex', session_id: chat, api_key: KEY, project_dir: h.project,
      prompt: text, model: 'gpt-5.4', message_index: seq }));
  }

  for (const kind of ['stop', 'delete', 'disconnect']) {
    test(`a ${kind} ends the turn once at every step and leaves no process of the chat`, async (t) => {
      const h = await startWithCodex(api, { service: service.url });
      const rows = [];
      // Each stopped or deleted chat's terminal messages as first seen; checked again at the
      // end, when a late second one would long have arrived.
      const seen = [];
      try {
        // A user MCP server that every app-server starts: its command line names the test's folder.
        h.ws.send(JSON.stringify({ type: 'set_mcp_servers', mcp_servers: [
          { name: 'vault', enabled: true, command: process.execPath, args: [USER_SERVER, 'VAULT_TOKEN', createHash('sha256').update('v').digest('hex'), path.join(h.top, 'vault.matched')], env: { VAULT_TOKEN: 'v' } },
        ] }));
        for (const [stage, spec] of Object.entries(STAGES)) {
          for (let rep = 1; rep <= REPEATS; rep++) {
            const chat = `${kind}-${stage.replace(/\W+/g, '-')}-${rep}`;
            // The previous row's chat was just deleted: its engine and the servers it started
            // get as long to leave as any killed process of a row does.
            const early = await processesNaming(h.top, LEFT_WAIT);
            assert.deepEqual(early, [], `${stage}: processes left before the turn:\n${(await describeProcesses(early)).join('\n')}`);
            const before = spec.re ? countOf(h, spec.re) : 0;
            const launches = countOf(h, /\[CODEX\]\[APP-SERVER\] started pid=/);
            prompt(h, chat, spec.prompt === 'run-tool' ? `run-tool ${h.top}` : (spec.prompt ?? 'hello'));
            if (spec.re) await logged(h, spec.re, before);
            if (spec.hint) await h.ws.next((m) => m.session_id === chat && m.type === 'working_hint' && JSON.stringify(m.content).includes(spec.hint), 60000);
            if (spec.text) await h.ws.next((m) => m.session_id === chat && m.type === 'agent_text', 60000);

            const ws = h.ws;
            if (kind === 'stop') ws.send(JSON.stringify({ type: 'stop', session_id: chat }));
            else if (kind === 'delete') ws.send(JSON.stringify({ type: 'delete_session', session_id: chat }));
            else {
              const cleanups = h.server.countLines(CLEANUP_LINE);
              ws.close();
              await closed(ws);
              await cleanedUp(h, cleanups);
            }
            let got = '(desktop gone)';
            if (kind !== 'disconnect') {
              // A stop always ends with "stopped", also when "done" came just before it.
              if (kind === 'stop') await ws.next((m) => m.session_id === chat && m.type === 'stopped', 30000);
              else await ws.next((m) => m.session_id === chat && TERMINAL.includes(m.type), 30000);
              const all = ws.all.filter((m) => m.session_id === chat && TERMINAL.includes(m.type)).map((m) => m.type);
              got = all.join('+');
              seen.push({ ws, chat, got, row: `${kind} at ${stage} (${rep})` });
              const want = [['stopped']];
              if (spec.mayFinish) want.push(kind === 'stop' ? ['done', 'stopped'] : ['done']);
              assert.ok(want.some((w) => JSON.stringify(w) === JSON.stringify(all)), `${kind} at ${stage} (${rep}): got ${got}`);
              // A turn that ended before its stop arrived leaves the stop nothing to kill: the
              // idle chat keeps its engine for the next prompt, as any finished turn does, until
              // the chat is deleted.
              if (kind === 'stop' && all[0] === 'done') ws.send(JSON.stringify({ type: 'delete_session', session_id: chat }));
            }
            // Nothing of the chat outlives the kill, and nothing is started for it after. The
            // wait guards against a process left running: a killed sanitizer process on a
            // loaded machine has taken more than 2 s to leave.
            const left = await processesNaming(h.top, LEFT_WAIT);
            assert.deepEqual(left, [], `${kind} at ${stage} (${rep}): processes left:\n${(await describeProcesses(left)).join('\n')}`);
            const startedAfter = countOf(h, /\[CODEX\]\[APP-SERVER\] started pid=/) - launches;
            assert.ok(startedAfter <= 1, `${kind} at ${stage} (${rep}): ${startedAfter} app-servers started for the turn`);
            rows.push(`  ${stage} (${rep}): ${got}`);
            if (kind === 'disconnect') h.ws = await attached(h.server, connect(h.server));
          }
          // The next prompt of another chat runs; it is deleted again so the sweep above
          // sees only the next turn's processes.
          const other = `${kind}-next-${stage.replace(/\W+/g, '-')}`;
          prompt(h, other, 'hello again');
          const end = await h.ws.next((m) => m.session_id === other && TERMINAL.includes(m.type), 90000);
          assert.equal(end.type, 'done', `${kind} after ${stage}: ${JSON.stringify(end)}`);
          h.ws.send(JSON.stringify({ type: 'delete_session', session_id: other }));
        }
        assert.deepEqual(await processesNaming(h.top, LEFT_WAIT), []);
        for (const { ws, chat, got, row } of seen) {
          const later = ws.all.filter((m) => m.session_id === chat && TERMINAL.includes(m.type)).map((m) => m.type).join('+');
          assert.equal(later, got, `${row}: a late terminal message`);
        }
        t.diagnostic(`${kind}, terminal messages per step:\n${rows.join('\n')}`);
      } finally {
        await h.close();
      }
    });
  }
});

describe('a delete or a disconnect while a prewarm starts the engine', { skip: codexMissing() }, () => {
  let api, service;
  before(async () => {
    api = await startMockResponsesAPI();
    service = await startFakeService();
  });
  after(async () => {
    await api?.close();
    await service?.close();
  });

  test('the app-server being started ends, and none is started again for the chat', async (t) => {
    const h = await startWithCodex(api, { service: service.url });
    try {
      for (const kind of ['delete', 'disconnect']) {
        for (const [stage, re] of [['launch', /\[CODEX\] Launch:/], ['handshake', /\[CODEX\]\[APP-SERVER\] started pid=/]]) {
          const chat = `prewarm-${kind}-${stage}`;
          const before = countOf(h, re);
          const launches = countOf(h, /\[CODEX\]\[APP-SERVER\] started pid=/);
          const ended = countOf(h, /\[PREWARM\] (Failed for|Codex session) /);
          h.ws.send(JSON.stringify({ type: 'prewarm', provider: 'codex', session_id: chat, api_key: KEY, project_dir: h.project, model: 'gpt-5.4' }));
          await logged(h, re, before);
          if (kind === 'delete') {
            h.ws.send(JSON.stringify({ type: 'delete_session', session_id: chat }));
          } else {
            const cleanups = h.server.countLines(CLEANUP_LINE);
            h.ws.close();
            await closed(h.ws);
            await cleanedUp(h, cleanups);
          }
          // The prewarm gives up rather than starting the engine again.
          await logged(h, /\[PREWARM\] (Failed for|Codex session) /, ended);
          assert.deepEqual(await processesNaming(h.top, LEFT_WAIT), [], `${kind} at ${stage}: processes left`);
          const started = countOf(h, /\[CODEX\]\[APP-SERVER\] started pid=/) - launches;
          assert.ok(started <= 1, `${kind} at ${stage}: ${started} app-servers started`);
          t.diagnostic(`${kind} at ${stage}: ${started} started`);
          if (kind === 'disconnect') h.ws = await attached(h.server, connect(h.server));
        }
      }
    } finally {
      await h.close();
    }
  });
});
