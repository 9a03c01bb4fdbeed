// A stopped or deleted Claude chat leaves nothing of its CLI behind: the user-data `claude`
// wrapper starts a background helper in the CLI's process group (as a CLI's shells and
// MCP servers are) and then becomes the scripted fake CLI; after "stop" or
// "delete_session" no live process of that group may remain, also when the CLI itself
// had ended on its own before. And what is not the chat's is never signalled: once the
// CLI has ended, its number may belong to another account's process group.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs/promises';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { BIN, startServer, launch, makeTempDir, freePort, until as untilAsync } from './lib/server.mjs';
import { connect, attached } from './lib/desktop.mjs';

const FAKE = process.env.FAKE_CLAUDE_BIN;
if (!FAKE) throw new Error('FAKE_CLAUDE_BIN must name the built fake_claude binary');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const HANGS = ['@input', 'out {"type":"assistant","uuid":"u-1","message":{"content":[{"type":"text","text":"working"}]}}', 'hang'];
// The CLI ends on its own mid-turn; what it started holds its output open, so the turn runs on.
const ENDS_MID_TURN = ['@input', 'out {"type":"assistant","uuid":"u-1","message":{"content":[{"type":"text","text":"working"}]}}', 'exit 0'];
// Answers the prompt, then the CLI ends on its own.
const ANSWERS_AND_ENDS = ['@input', 'out {"type":"assistant","uuid":"u-1","message":{"content":[{"type":"text","text":"built"}]}}',
  'out {"type":"result","subtype":"success","num_turns":1,"result":"built"}', 'exit 0'];

// Live (not zombie) processes of a process group, read from /proc.
function liveGroupMembers(pgid) {
  const out = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    let stat;
    try { stat = readFileSync(`/proc/${name}/stat`, 'utf8'); } catch { continue; }
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(fields[2]) === pgid && fields[0] !== 'Z') out.push(Number(name));
  }
  return out;
}

async function until(fn, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`${what}: not in time`);
    await sleep(25);
  }
}

describe('stopping a Claude chat ends the CLI and what it started', () => {
  let userData, work, server, ws;
  before(async () => {
    userData = await makeTempDir();
    work = await makeTempDir();
    await fs.mkdir(path.join(userData, 'claude'));
    await fs.writeFile(path.join(work, 'script'), HANGS.join('\n') + '\n');
    // The helper's pid is written beside the script so the test can find the group.
    await fs.writeFile(path.join(userData, 'claude', 'claude'),
      '#!/bin/sh\n'
      + 'case "$1" in --version) exec "' + FAKE + '" "$@";; esac\n'
      + 'sleep 300 &\n'
      + 'echo $$ >> "' + path.join(work, 'groups') + '"\n'
      + 'exec "' + FAKE + '" "$@"\n', { mode: 0o755 });
    server = await startServer({
      userData,
      env: { FAKE_CLAUDE_SCRIPT: path.join(work, 'script'), FAKE_CLAUDE_RECORD: path.join(work, 'record'), KAVRINO_SERVICE_URL: 'http://127.0.0.1:9' },
    });
    await server.claudeCheckDone();
    ws = await attached(server, connect(server));
  });
  after(async () => {
    ws?.close();
    await server?.close();
    await fs.rm(userData, { recursive: true, force: true });
    await fs.rm(work, { recursive: true, force: true });
  });

  const groups = async () => (await fs.readFile(path.join(work, 'groups'), 'utf8').catch(() => '')).split('\n').filter(Boolean).map(Number);

  for (const how of ['stop', 'delete_session']) {
    test(`${how} leaves no process of the CLI's group`, async () => {
      const chat = `tree-${how}-${process.pid}`;
      const before = (await groups()).length;
      ws.send(JSON.stringify({ type: 'prompt', session_id: chat, prompt: 'go', provider: 'claude', project_dir: work }));
      await ws.next((m) => m.session_id === chat && m.type === 'agent_text');
      const pgid = (await groups())[before];
      assert.ok(pgid > 0);
      assert.equal(liveGroupMembers(pgid).length, 2, 'the CLI and its helper run');

      ws.send(JSON.stringify({ type: how, session_id: chat }));
      await until(() => liveGroupMembers(pgid).length === 0, `group ${pgid} gone after ${how}`);
    });

    test(`${how} after the CLI ended on its own ends what it left in its group`, async () => {
      const chat = `leftover-${how}-${process.pid}`;
      const before = (await groups()).length;
      await fs.writeFile(path.join(work, 'script'), ENDS_MID_TURN.join('\n') + '\n');
      try {
        ws.send(JSON.stringify({ type: 'prompt', session_id: chat, prompt: 'go', provider: 'claude', project_dir: work }));
        await ws.next((m) => m.session_id === chat && m.type === 'agent_text');
        const pgid = (await groups())[before];
        assert.ok(pgid > 0);
        // The server has reaped the CLI: its number is free, the helper still holds the group.
        await until(() => !existsSync(`/proc/${pgid}`), `CLI ${pgid} reaped`);
        assert.equal(liveGroupMembers(pgid).length, 1, 'the helper outlived the CLI');

        ws.send(JSON.stringify({ type: how, session_id: chat }));
        await until(() => liveGroupMembers(pgid).length === 0, `group ${pgid} gone after ${how}`);
      } finally {
        await fs.writeFile(path.join(work, 'script'), HANGS.join('\n') + '\n');
      }
    });
  }
});

// Making a number be reused on purpose needs a PID namespace of the test's own (root here),
// where nothing else takes numbers meanwhile.
const CAN_UNSHARE = spawnSync('unshare', ['--pid', '--fork', '--mount-proc', 'true'], { stdio: 'ignore' }).status === 0;

// Places a process of another account, leading a group of its own as every shell job
// does, at pid `want` of the namespace that holds process `holder` (an outside pid): the
// namespace is told to hand out `want` next, which succeeds once the server has reaped
// the CLI that had it. placed resolves once it runs; end() sends it SIGTERM and resolves
// to the signal it died of, which is SIGKILL if anything killed it before.
function placeStranger(holder, want) {
  const script = `
    want=$1; p=
    for i in $(seq 600); do
      echo $((want - 1)) > /proc/sys/kernel/ns_last_pid
      setsid setpriv --reuid=65534 --regid=65534 --clear-groups sleep 600 &
      p=$!
      [ "$p" = "$want" ] && break
      kill -KILL $p; wait $p; p=
      sleep 0.05
    done
    [ -n "$p" ] || { echo "never got pid $want"; exit 1; }
    echo placed
    read go
    kill -TERM $p
    wait $p
    echo "status $?"`;
  const child = spawn('nsenter', ['--target', String(holder), '--pid', '--mount', '--', 'sh', '-c', script, 'sh', String(want)],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  const waiters = new Set();
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => { out += d; for (const w of waiters) w(); });
  child.on('close', () => { for (const w of waiters) w(); });
  const line = (re) => new Promise((resolve, reject) => {
    const check = () => {
      const m = re.exec(out);
      if (m) { waiters.delete(check); resolve(m); }
      else if (child.exitCode !== null) { waiters.delete(check); reject(new Error(`stranger: ${out}`)); }
    };
    waiters.add(check);
    check();
  });
  return {
    placed: line(/placed\n/),
    async end() {
      child.stdin.end('go\n');
      const status = Number((await line(/status (\d+)\n/))[1]);
      return status > 128 ? status - 128 : 0;
    },
  };
}

describe('a chat whose CLI ended on its own', { skip: !CAN_UNSHARE && 'no PID namespace can be made here' }, () => {
  let userData, work, server, ws, serverPid;
  before(async () => {
    userData = await makeTempDir();
    work = await makeTempDir();
    await fs.mkdir(path.join(userData, 'claude'));
    await fs.symlink(FAKE, path.join(userData, 'claude', 'claude'));
    await fs.writeFile(path.join(work, 'script'), ANSWERS_AND_ENDS.join('\n') + '\n');
    // The server is the first process of a PID namespace of its own.
    server = await launch({
      userData,
      port: await freePort(),
      bin: 'unshare',
      args: ['--pid', '--fork', '--mount-proc', '--kill-child', '--', BIN],
      env: { FAKE_CLAUDE_SCRIPT: path.join(work, 'script'), FAKE_CLAUDE_RECORD: path.join(work, 'record'), KAVRINO_SERVICE_URL: 'http://127.0.0.1:9' },
    });
    await untilAsync(async () => {
      const res = await server.request({ path: '/health' }).catch(() => null);
      return res?.status === 200 && JSON.parse(res.body).identity?.pid === 1;
    }, 'the server in its namespace answering', 180000);
    // unshare forks the server: its pid outside the namespace is unshare's only child.
    serverPid = Number(readFileSync(`/proc/${server.pid}/task/${server.pid}/children`, 'utf8').trim());
    assert.ok(serverPid > 0);
    await server.claudeCheckDone();
    ws = await attached(server, connect(server));
  });
  after(async () => {
    ws?.close();
    // unshare does not pass SIGTERM on; the server ends its namespace when it exits.
    if (serverPid) { try { process.kill(serverPid, 'SIGTERM'); } catch {} }
    await server?.close();
    await fs.rm(userData, { recursive: true, force: true });
    await fs.rm(work, { recursive: true, force: true });
  });

  const cliPids = async () => (await fs.readFile(path.join(work, 'record'), 'utf8').catch(() => ''))
    .split('\n').filter((l) => l.startsWith('pid\t')).map((l) => Number(l.slice(4)));

  // The chat's end kills the CLI's tree, which the CLI has already left.
  for (const how of ['delete_session', 'the desktop leaving']) {
    test(`${how} leaves the process that got the CLI's number alone`, async () => {
      const chat = `reused-${how.replace(/ /g, '-')}-${process.pid}`;
      const before = (await cliPids()).length;
      ws.send(JSON.stringify({ type: 'prompt', session_id: chat, prompt: 'go', provider: 'claude', project_dir: work }));
      await ws.next((m) => m.session_id === chat && m.type === 'done');
      const cli = (await cliPids())[before];
      assert.ok(cli > 1);
      const stranger = placeStranger(serverPid, cli);
      await stranger.placed;

      const kills = server.countLines('[PERSISTENT KILL] Done');
      if (how === 'delete_session') ws.send(JSON.stringify({ type: how, session_id: chat }));
      else ws.close();
      await server.waitForLines('[PERSISTENT KILL] Done', kills + 1);
      assert.equal(await stranger.end(), 15, 'the stranger lived on until its own SIGTERM');
      if (how !== 'delete_session') ws = await attached(server, connect(server));
    });
  }
});
