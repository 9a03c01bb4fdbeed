// Stops, deletes and disconnects timed against the steps of a Claude turn, with the
// scripted fake CLI as Claude Code: every turn ends exactly once, a stop is answered with
// "stopped", the chat takes its next prompt at once, and no CLI process outlives the
// desktop or the server. Also: prompts sent from the previous turn's "done", and two
// desktop connections opened and closed in every order.
import { describe, test, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { closed } from './lib/desktop.mjs';
import { running } from './lib/proc.mjs';
import { Rig, TERMINAL, SETTLE_MS, sleep, assistant, ANSWER, HANGS, chatID, terminalOnce, ofChat } from './lib/fake_claude_rig.mjs';

const CLEANUP_LINE = '[DISCONNECT] Active desktop WebSocket disconnected - cleaning up sessions';
const BUSY = 'Session is already processing a request. Please wait or stop the current request.';

// Every fake child the rig's server started, from the fakes' record: its pid, and the
// record it writes to, named in its environment, which tells it apart from whatever is
// given its pid after it ended (the pids are read too late for their start times).
async function childPids(rig) {
  const text = await fs.readFile(rig.recordPath, 'utf8').catch(() => '');
  return text.split('\n').filter((l) => l.startsWith('pid\t'))
    .map((l) => ({ pid: Number(l.slice(4)), environ: `FAKE_CLAUDE_RECORD=${rig.recordPath}` }));
}

// The pids of the children still running after up to timeoutMs.
async function survivors(children, timeoutMs = 1000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const left = [];
    for (const child of children) if (await running(child)) left.push(child.pid);
    if (left.length === 0 || Date.now() >= deadline) return left;
    await sleep(20);
  }
}

async function waitFor(cond, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await cond())) {
    if (Date.now() >= deadline) throw new Error('condition not met in time');
    await sleep(10);
  }
}

// A stand-in for the product's service whose system prompt never comes (until closed);
// started notes each request for it.
async function slowService() {
  const svc = { requests: 0, held: [] };
  svc.server = http.createServer((req, res) => {
    if (req.url.includes('system-prompt')) {
      svc.requests++;
      svc.held.push(res);
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise((r) => svc.server.listen(0, '127.0.0.1', r));
  svc.url = `http://127.0.0.1:${svc.server.address().port}/edge`;
  svc.close = async () => {
    for (const res of svc.held) res.destroy();
    svc.server.closeAllConnections();
    await new Promise((r) => svc.server.close(r));
  };
  return svc;
}

// When the kill is sent, relative to the turn's own steps. wait(rig, chat, before) returns
// once that moment has come; before is what was known when the prompt was sent.
const STAGES = {
  'before the child starts': { script: HANGS, wait: async () => {} },
  'during its launch': {
    // The child is slow to start reading.
    script: ['sleep 400', HANGS].join('\n'),
    wait: async (rig, chat, before) => waitFor(async () => (await childPids(rig)).length > before.pids),
  },
  'during the prompt write': {
    // The child closes its input at once: the prompt write fails as the kill lands.
    script: ['closein', 'sleep 300', 'hang'].join('\n'),
    wait: async (rig, chat, before) => waitFor(async () => (await childPids(rig)).length > before.pids),
  },
  'during a slow system-prompt fetch': {
    script: HANGS,
    slowService: true,
    wait: async (rig, chat, before) => waitFor(() => rig.service.requests > before.requests),
  },
  'right after the result': {
    script: ANSWER,
    wait: async (rig, chat) => rig.ws.next((m) => m.session_id === chat && m.type === 'agent_text'),
    mayFinish: true,
  },
};

describe('a kill at any step of a turn', { concurrency: true }, () => {
  beforeEach(async (t) => {
    const rigs = {};
    t.rigs = rigs;
    rigs.service = await slowService();
    rigs.plain = await Rig.start();
    rigs.slow = await Rig.start({ env: { KAVRINO_EDGE_URL: rigs.service.url } });
    rigs.slow.service = rigs.service;
  });
  afterEach(async ({ rigs }) => {
    const servers = [rigs.plain, rigs.slow];
    const pids = (await Promise.all(servers.map(childPids))).flat();
    await Promise.all(servers.map((r) => r.close()));
    await rigs.service.close();
    assert.deepEqual(await survivors(pids), [], 'no CLI process outlives the server');
  });

  const timings = [];

  for (const kind of ['stop', 'delete', 'disconnect']) {
    test(`a ${kind} ends the turn once at every step`, async ({ rigs }) => {
      for (const [stage, spec] of Object.entries(STAGES)) {
        const rig = spec.slowService ? rigs.slow : rigs.plain;
        const chat = chatID(`${kind}-${stage.replace(/ /g, '-')}`);
        await rig.script(spec.script);
        const before = { pids: (await childPids(rig)).length, requests: rigs.service.requests };
        const sentAt = Date.now();
        rig.prompt(chat, 'build a tower');
        await spec.wait(rig, chat, before);
        const killAt = Date.now() - sentAt;
        const ws = rig.ws;
        const cleanups = rig.server.countLines(CLEANUP_LINE);
        if (kind === 'stop') rig.send({ type: 'stop', session_id: chat });
        else if (kind === 'delete') rig.send({ type: 'delete_session', session_id: chat });
        else ws.close();

        let got;
        if (kind === 'disconnect') {
          await closed(ws);
          // Every child of the chat is gone within a second of the desktop leaving.
          await waitFor(() => rig.server.countLines(CLEANUP_LINE) > cleanups);
          assert.deepEqual(await survivors(await childPids(rig)), [], `${stage}: children outlive the desktop`);
          rig.ws = await rig.connect();
        } else {
          const { all } = await terminalOnce(chat, [ws]);
          got = all.map((m) => m.type);
          const want = [['stopped']];
          if (spec.mayFinish) want.push(kind === 'stop' ? ['done', 'stopped'] : ['done']);
          assert.ok(want.some((w) => JSON.stringify(w) === JSON.stringify(got)), `${kind} ${stage}: got ${JSON.stringify(got)}`);
          // Take the rest of this turn's terminal messages off the queue, so the next
          // turn's wait cannot mistake the stop's "stopped" for its own.
          for (let i = 1; i < all.length; i++) await ws.next((m) => m.session_id === chat && TERMINAL.includes(m.type), 1000);
        }
        timings.push({ kind, stage, killAfterMs: killAt, terminal: got?.join('+') ?? '(desktop gone)' });

        // The chat takes its next prompt at once and runs it to "done".
        await rig.script(ANSWER);
        rig.prompt(chat, 'and now a bridge');
        const next = await rig.ws.next((m) => m.session_id === chat && (TERMINAL.includes(m.type)), 30000);
        assert.equal(next.type, 'done', `${kind} ${stage}: ${JSON.stringify(next)}`);
        assert.equal(ofChat(rig.ws, chat, 'error').filter((m) => m.error === BUSY).length, 0, `${kind} ${stage}: refused as busy`);
      }
      console.log(`kill timings (${kind}):\n${timings.filter((t) => t.kind === kind).map((t) => `  ${t.stage}: kill ${t.killAfterMs} ms after the prompt -> ${t.terminal}`).join('\n')}`);
    });
  }
});

describe('turn ends and desktop connections', { concurrency: true }, () => {
  beforeEach(async (t) => { t.rig = await Rig.start(); });
  afterEach(async ({ rig }) => {
    const pids = await childPids(rig);
    await rig.close();
    assert.deepEqual(await survivors(pids), []);
  });

  test('200 prompts, each sent from the previous turn\'s "done", are all accepted', async ({ rig }) => {
    const chat = chatID('on-done');
    await rig.script(ANSWER);
    const turns = 200;
    const done = new Promise((resolve, reject) => {
      let n = 0;
      rig.ws.on('message', (data) => {
        const m = JSON.parse(data.toString());
        if (m.session_id !== chat) return;
        if (m.type === 'error') reject(new Error(`turn ${n}: ${m.error}`));
        if (m.type !== 'done') return;
        if (++n === turns) resolve(n);
        else rig.prompt(chat, `prompt ${n}`);
      });
    });
    rig.prompt(chat, 'prompt 0');
    assert.equal(await done, turns);
  });

  test('forwarders deliver while any desktop is open, and each connection takes its own children', async ({ rig }) => {
    const headers = ['X-Kavrino-Local-Token', rig.server.token(), 'Content-Type', 'application/json'];
    const forward = () => rig.server.request({ method: 'POST', path: '/command-output', headers, body: '{"a":1}' });
    for (const olderClosesFirst of [false, true]) {
      await rig.script(HANGS);
      const older = rig.ws;
      const newer = await rig.connect();
      const chats = { older: chatID('older'), newer: chatID('newer') };
      const before = (await childPids(rig)).length;
      rig.prompt(chats.older, 'a long job', older);
      await older.next((m) => m.session_id === chats.older && m.type === 'agent_text');
      const olderPids = (await childPids(rig)).slice(before);
      rig.prompt(chats.newer, 'another long job', newer);
      await newer.next((m) => m.session_id === chats.newer && m.type === 'agent_text');
      const newerPids = (await childPids(rig)).slice(before + olderPids.length);

      const [first, second] = olderClosesFirst ? [older, newer] : [newer, older];
      const [firstPids, secondPids] = olderClosesFirst ? [olderPids, newerPids] : [newerPids, olderPids];
      first.close();
      await closed(first);
      assert.deepEqual(await survivors(firstPids), [], 'the closed connection\'s children are gone within a second');
      assert.equal((await survivors(secondPids, 0)).length, secondPids.length, 'the open connection\'s children run on');
      const res = await forward();
      assert.equal(res.status, 200, res.body);
      assert.equal((await second.next((m) => m.type === 'command_output')).a, 1);

      second.close();
      await closed(second);
      assert.deepEqual(await survivors(secondPids), []);
      await waitFor(async () => (await forward()).status === 503);
      rig.ws = await rig.connect();
    }
  });
});

describe('bounded memory', () => {
  let rig;
  beforeEach(async () => {
    // Freed blocks are returned at once, so the peak shows what the server really held.
    const asan = [process.env.ASAN_OPTIONS, 'quarantine_size_mb=0'].filter(Boolean).join(':');
    rig = await Rig.start({ env: { ASAN_OPTIONS: asan } });
  });
  afterEach(async () => {
    const pids = await childPids(rig);
    await rig.close();
    assert.deepEqual(await survivors(pids), []);
  });

  const peakKiB = async (pid) => Number(/VmHWM:\s+(\d+)/.exec(await fs.readFile(`/proc/${pid}/status`, 'utf8'))[1]);
  const logSize = () => fs.stat(path.join(rig.userData, 'kavrino-debug.log')).then((st) => st.size);

  test('a 300 MiB output line ends the turn with the cap, and a 30 MiB prompt is logged cut', async () => {
    const chat = chatID('flood');
    // Warm up: one ordinary turn, so the baseline holds a running child's readers.
    await rig.script(ANSWER);
    rig.prompt(chat, 'hello');
    assert.equal((await terminalOnce(chat, [rig.ws])).first.type, 'done');
    const basePeak = await peakKiB(rig.server.pid);

    await rig.script(['@input', 'longline 300', 'hang'].join('\n'));
    rig.send({ type: 'delete_session', session_id: chat });
    rig.prompt(chat, 'print everything');
    // The waits guard against a hang: a sanitizer build reading 64 MiB of one line, or
    // logging a 30 MiB prompt, on a loaded machine has taken more than a minute.
    const ended = await rig.ws.next((m) => m.session_id === chat && TERMINAL.includes(m.type), 180000);
    assert.equal(ended.type, 'error');
    assert.match(ended.error, /longer than 64 MiB/);
    const floodGrowth = (await peakKiB(rig.server.pid)) - basePeak;
    console.log(`peak resident memory grew ${Math.round(floodGrowth / 1024)} MiB for a 300 MiB line`);
    assert.ok(floodGrowth < 300 * 1024, `peak grew ${floodGrowth} KiB`);

    // The next prompt gets a new child and an answer.
    await rig.script(ANSWER);
    rig.prompt(chat, 'again');
    assert.equal((await rig.ws.next((m) => m.session_id === chat && TERMINAL.includes(m.type), 15000)).type, 'done');

    const logBefore = await logSize();
    const big = 'x'.repeat(30 << 20);
    rig.prompt(chat, big);
    assert.equal((await rig.ws.next((m) => m.session_id === chat && TERMINAL.includes(m.type), 180000)).type, 'done');
    const logGrowth = (await logSize()) - logBefore;
    console.log(`the debug log grew ${logGrowth} bytes for a 30 MiB prompt`);
    assert.ok(logGrowth >= 0 && logGrowth < 256 * 1024, `log grew ${logGrowth} bytes`);
  });
});
