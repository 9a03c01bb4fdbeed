// A server whose Claude binary is the scripted fake CLI (tests/fakes/fake_claude.cpp),
// with one desktop connection, and the helpers the turn tests share.
import fs from 'node:fs/promises';
import path from 'node:path';
import { startServer, makeTempDir } from './server.mjs';
import { connect, attached } from './desktop.mjs';

export const FAKE = process.env.FAKE_CLAUDE_BIN;
if (!FAKE) throw new Error('FAKE_CLAUDE_BIN must name the built fake_claude binary');

export const TERMINAL = ['done', 'error', 'stopped'];
export const SETTLE_MS = 400;
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export const assistant = (text) => `out {"type":"assistant","uuid":"u-{n}","message":{"content":[{"type":"text","text":"${text}"}]}}`;
export const result = (text) => `out {"type":"result","subtype":"success","num_turns":1,"result":"${text}"}`;
export const ANSWER = ['@input', assistant('answer {n}'), result('answer {n}')].join('\n');
export const HANGS = ['@input', assistant('working on it'), 'hang'].join('\n');

let seq = 0;
export const chatID = (name) => `${name}-${process.pid}-${++seq}`;

// One server with the fake as its Claude binary; script() replaces the fake's script.
export class Rig {
  static async start({ env = {} } = {}) {
    const rig = new Rig();
    rig.userData = await makeTempDir();
    rig.work = await makeTempDir();
    await fs.mkdir(path.join(rig.userData, 'claude'));
    await fs.symlink(FAKE, path.join(rig.userData, 'claude', 'claude'));
    rig.scriptPath = path.join(rig.work, 'script');
    rig.recordPath = path.join(rig.work, 'record');
    await rig.script('');
    rig.server = await startServer({
      userData: rig.userData,
      // The service the prompt path calls stays on a closed loopback port.
      env: { FAKE_CLAUDE_SCRIPT: rig.scriptPath, FAKE_CLAUDE_RECORD: rig.recordPath, KAVRINO_SERVICE_URL: 'http://127.0.0.1:9', ...env },
    });
    await rig.server.claudeCheckDone();
    rig.ws = await rig.connect();
    return rig;
  }

  script(text) { return fs.writeFile(this.scriptPath, `${text}\n`); }
  async connect() { return attached(this.server, connect(this.server)); }

  prompt(chat, prompt, ws = this.ws) {
    ws.send(JSON.stringify({ type: 'prompt', session_id: chat, prompt, provider: 'claude', project_dir: this.work }));
  }
  send(msg, ws = this.ws) { ws.send(JSON.stringify(msg)); }

  // The stdin lines every fake child read, in order.
  async inputs() {
    const text = await fs.readFile(this.recordPath, 'utf8').catch(() => '');
    return text.split('\n').filter((l) => l.startsWith('in\t')).map((l) => JSON.parse(l.slice(3).replace(/\\t/g, '\t').replace(/\\\\/g, '\\')));
  }

  async close() {
    await this.server.close();
    await fs.rm(this.userData, { recursive: true, force: true });
    await fs.rm(this.work, { recursive: true, force: true });
  }
}

// Waits for the chat's terminal message, lets a late duplicate arrive, and checks that no
// connection got a second one.
export async function terminalOnce(chat, conns, timeoutMs = 10000) {
  const first = await Promise.any(conns.map((ws) => ws.next((m) => m.session_id === chat && TERMINAL.includes(m.type), timeoutMs)));
  await sleep(SETTLE_MS);
  const all = conns.flatMap((ws) => ws.all.filter((m) => m.session_id === chat && TERMINAL.includes(m.type)));
  return { first, all };
}

export const ofChat = (ws, chat, type) => ws.all.filter((m) => m.session_id === chat && m.type === type);

