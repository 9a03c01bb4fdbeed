// A server that runs for weeks must not collect files: a deleted chat takes its temporary
// files and its Blender checkpoint folder with it and its CLI gets to exit on its own
// (SIGTERM first, so the CLI removes its socket), what CLIs that were killed outright left
// behind is swept at start and at an orderly shutdown, checkpoint folders idle for a week
// are swept at start, and the latency trace rotates instead of growing. The real Claude
// Code CLI runs against the mock Messages API; one server serves the whole group.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import fs from 'node:fs/promises';
import path from 'node:path';
import { until } from './lib/server.mjs';
import { missing, startWithCLI, turn, terminals } from './lib/claude_cli.mjs';
import { startMockMessagesAPI } from './lib/mock_messages_api.mjs';
import { KEY } from './lib/mcp.mjs';
import { startWithOwnModel, codexMissing, startFakeService } from './lib/codex.mjs';
import { identify, running } from './lib/proc.mjs';

const TRACE = 'kavrino-latency-trace.jsonl';
const TRACE_LIMIT = 5 * 1024 * 1024;

describe('a long-running server leaves nothing behind', { skip: missing }, () => {
  let api;
  let h;
  let tmp;
  // A process that has ended, and one that is running (this test's own).
  const dead = spawnSync('true').pid;
  const uid = process.getuid();
  const planted = (dir) => ({
    deadSocket: path.join(dir, 'cc-socks', `${dead}.sock`),
    liveSocket: path.join(dir, 'cc-socks', `${process.pid}.sock`),
    deadProbe: path.join(dir, `claude-${uid}`, `fswatch-probe-${dead}-a1`),
    liveProbe: path.join(dir, `claude-${uid}`, `fswatch-probe-${process.pid}-b2`),
  });

  let checkpoints;
  let stoppedPid;

  before(async () => {
    api = await startMockMessagesAPI();
    h = await startWithCLI(api, {}, {
      beforeStart: async (dir) => {
        tmp = path.join(path.dirname(dir), 'tmp');
        for (const file of Object.values(planted(tmp))) {
          await fs.mkdir(path.dirname(file), { recursive: true });
          await fs.writeFile(file, '');
        }
        // A chat idle for eight days and one prompted a moment ago.
        checkpoints = path.join(dir, 'blender', 'checkpoints');
        for (const chat of ['chat-idle', 'chat-recent']) {
          await fs.mkdir(path.join(checkpoints, chat), { recursive: true });
          await fs.writeFile(path.join(checkpoints, chat, 'turn-1.blend'), 'x');
        }
        const eightDaysAgo = new Date(Date.now() - 8 * 24 * 3600 * 1000);
        await fs.utimes(path.join(checkpoints, 'chat-idle'), eightDaysAgo, eightDaysAgo);
      },
    });
  });
  after(async () => {
    await h?.close();
    await api?.close();
  });

  test('the leftovers of ended CLI processes are swept at start, those of running ones stay', async () => {
    const files = planted(tmp);
    await until(() => !existsSync(files.deadSocket) && !existsSync(files.deadProbe), 'the dead pid\'s leftovers swept');
    assert.ok(existsSync(files.liveSocket));
    assert.ok(existsSync(files.liveProbe));
  });

  test('Blender checkpoint folders idle for a week are swept at start, a recent one stays', async () => {
    await h.server.waitForLog('[BLENDER] Removed 1 checkpoint folder(s) of chats idle for 7 days');
    assert.ok(!existsSync(path.join(checkpoints, 'chat-idle')));
    assert.ok(existsSync(path.join(checkpoints, 'chat-recent', 'turn-1.blend')));
  });

  test('a deleted chat takes its files at once; its CLI gets SIGTERM and removes its own socket', async () => {
    const chat = 'chat-gone';
    const before = h.launches();
    const msgs = await turn(h, chat, 'ping', { api_key: KEY });
    assert.deepEqual(terminals(msgs).map((m) => m.type), ['done'], JSON.stringify(msgs));
    const pid = h.launches().find((p) => !before.includes(p));
    assert.ok(pid, h.server.state.stdout);
    // Known by its start time: once it has ended, its pid may name another process.
    const cli = await identify(pid);
    const chatFiles = async () => (await fs.readdir(tmp)).filter((n) => n.includes(chat));
    assert.ok((await chatFiles()).includes(`kavrino-mcp-key-${chat}.json`), (await chatFiles()).join());
    assert.ok(existsSync(path.join(tmp, 'cc-socks', `${pid}.sock`)));
    // Every prompt records its turn for Blender, whether the chat uses Blender or not.
    assert.ok(existsSync(path.join(checkpoints, chat, 'current-turn')));
    // A second chat's files are not touched by the delete.
    await turn(h, 'chat-stays', 'ping', { api_key: KEY });

    h.ws.send(JSON.stringify({ type: 'delete_session', session_id: chat }));
    await until(async () => (await chatFiles()).length === 0, 'no file of the deleted chat');
    await until(async () => !(await running(cli)), 'the deleted chat\'s CLI gone');
    await h.server.waitForLog(`[PERSISTENT KILL] SIGTERM to PID ${pid}`);
    assert.ok(!existsSync(path.join(tmp, 'cc-socks', `${pid}.sock`)), 'the CLI exited on its own and removed its socket');
    assert.ok((await fs.readdir(tmp)).includes('kavrino-mcp-key-chat-stays.json'));
    await until(() => !existsSync(path.join(checkpoints, chat)), 'the deleted chat\'s checkpoint folder gone');
    assert.ok(existsSync(path.join(checkpoints, 'chat-stays', 'current-turn')));
  });

  test('a user stop still ends the CLI at once', async () => {
    const chat = 'chat-stop';
    await turn(h, chat, 'ping');
    const [pid] = h.launches().slice(-1);
    const cli = await identify(pid);
    const stopped = await turn(h, chat, 'slow', {}, {
      onStart: async () => {
        await api.stalled();
        h.ws.send(JSON.stringify({ type: 'stop', session_id: chat }));
      },
    });
    assert.deepEqual(terminals(stopped).map((m) => m.type), ['stopped'], JSON.stringify(stopped));
    await until(async () => !(await running(cli)), 'the stopped CLI gone');
    assert.ok(!h.server.stderr.includes(`SIGTERM to PID ${pid}`), 'no grace period for a user stop');
    stoppedPid = pid;
  });

  test('an orderly shutdown sweeps what killed CLIs left, a running process\'s leftovers stay', async () => {
    // Killed outright, the stopped CLI could not remove its socket; more dead pids' files
    // arrive after the start sweep.
    const stoppedSocket = path.join(tmp, 'cc-socks', `${stoppedPid}.sock`);
    assert.ok(existsSync(stoppedSocket), 'the user-stopped CLI left its socket');
    const later = planted(tmp);
    for (const file of Object.values(later)) await fs.writeFile(file, '');
    await h.server.stop();
    assert.ok(!existsSync(stoppedSocket));
    assert.ok(!existsSync(later.deadSocket) && !existsSync(later.deadProbe));
    assert.ok(existsSync(later.liveSocket) && existsSync(later.liveProbe));
  });
});

// The Codex engine stamps a trace on every turn's first event.
describe('the latency trace', { skip: codexMissing() }, () => {
  test('moves to .old once full and starts again small', async () => {
    const service = await startFakeService();
    const h = await startWithOwnModel(undefined, { service: service.url });
    try {
      const file = path.join(h.userData, TRACE);
      // A trace that has reached its limit: the next line starts a new file.
      await h.restart({ beforeStart: () => fs.writeFile(file, `${'x'.repeat(1023)}\n`.repeat(TRACE_LIMIT / 1024)) });
      h.ws.send(JSON.stringify({ type: 'prompt', provider: 'codex', session_id: 'chat-trace', api_key: KEY,
        project_dir: h.project, prompt: 'ping', model: 'gpt-5.4', message_index: 1 }));
      const end = await h.ws.next((m) => m.session_id === 'chat-trace' && ['done', 'error', 'stopped'].includes(m.type), 90000);
      assert.equal(end.type, 'done', JSON.stringify(end));
      await until(() => existsSync(`${file}.old`), 'the trace rotated');
      assert.equal((await fs.stat(`${file}.old`)).size, TRACE_LIMIT, 'the full trace moved aside whole');
      const lines = (await fs.readFile(file, 'utf8')).trim().split('\n');
      assert.deepEqual(lines.map((l) => JSON.parse(l).session_id), ['chat-trace']);
    } finally {
      await h.close();
      await service.close();
    }
  });
});
