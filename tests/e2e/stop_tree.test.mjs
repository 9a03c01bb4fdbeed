// A stopped or deleted Claude chat leaves nothing of its CLI behind: the user-data `claude`
// wrapper starts a background helper in the CLI's process group (as a CLI's shells and
// MCP servers are) and then becomes the scripted fake CLI; after "stop" or
// "delete_session" no live process of that group may remain.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { startServer, makeTempDir } from './lib/server.mjs';
import { connect, attached } from './lib/desktop.mjs';

const FAKE = process.env.FAKE_CLAUDE_BIN;
if (!FAKE) throw new Error('FAKE_CLAUDE_BIN must name the built fake_claude binary');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const HANGS = ['@input', 'out {"type":"assistant","uuid":"u-1","message":{"content":[{"type":"text","text":"working"}]}}', 'hang'];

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
  }
});
