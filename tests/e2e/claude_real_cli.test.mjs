// The real Claude Code CLI (pinned in this folder's package.json) as the server's Claude
// engine, driven over the desktop socket, with a mock of the model's Messages API on
// loopback reached through the Claude API proxy setting. Each turn must end in exactly one
// terminal message for its chat.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { existsSync } from 'node:fs';
import { BIN, until } from './lib/server.mjs';
import { missing, startWithCLI, turn, terminals, agentText } from './lib/claude_cli.mjs';
import { startMockMessagesAPI, isConversation } from './lib/mock_messages_api.mjs';
import { KEY, initializeAnswer } from './lib/mcp.mjs';

describe('real Claude Code CLI over the desktop socket', { skip: missing }, () => {
  let api;
  let h;
  before(async () => {
    api = await startMockMessagesAPI();
    h = await startWithCLI(api);
  });
  after(async () => {
    await h?.close();
    await api?.close();
  });

  test('two prompts in one chat are answered on one CLI process, each with one done', async () => {
    const one = await turn(h, 'chat-real', 'ping');
    assert.deepEqual(terminals(one).map((m) => m.type), ['done'], JSON.stringify(one));
    assert.match(agentText(one), /pong ping/);
    const done = terminals(one)[0];
    assert.ok(done.claude_session_id, JSON.stringify(done));
    assert.equal(done.has_history, true);
    assert.equal(h.launches().length, 1);

    const two = await turn(h, 'chat-real', 'again');
    assert.deepEqual(terminals(two).map((m) => m.type), ['done'], JSON.stringify(two));
    assert.match(agentText(two), /pong again/);
    assert.equal(terminals(two)[0].claude_session_id, done.claude_session_id);
    assert.equal(h.launches().length, 1, 'the second prompt reuses the running CLI');
    // The model saw the first exchange with the second prompt.
    const last = api.requests.filter(isConversation).at(-1);
    assert.match(JSON.stringify(last.messages), /pong ping/);
    // The server found the transcript where the CLI wrote it, under HOME.
    await h.server.waitForLog(`[CLAUDE][TRANSCRIPT] persisted session=${done.claude_session_id} transcript=${h.top}/home/.claude/projects/`);
    assert.ok(![...one, ...two].some((m) => m.type === 'claude_session_notice'), JSON.stringify([...one, ...two]));
    assert.ok(!h.server.stderr.includes('claude_transcript_not_persisted'));
  });

  test('prompt images are kept as files and named in a note at the end of the user message', async () => {
    // A 1 x 1 PNG, twice, and a GIF.
    const png = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';
    const gif = 'R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';
    const images = [{ mime_type: 'image/png', data: png }, { mime_type: 'image/png', data: png }, { mime_type: 'image/gif', data: gif }];
    const msgs = await turn(h, 'chat-images', 'what is this', { images });
    assert.deepEqual(terminals(msgs).map((m) => m.type), ['done'], JSON.stringify(msgs));
    const refs = path.join(h.top, 'home', 'Documents', 'Kavrino', 'Blender', 'references');
    const files = await fs.readdir(refs);
    assert.equal(files.length, 1, files.join());
    assert.match(files[0], /^attachment-[0-9a-f]{16}\.png$/);
    const file = path.join(refs, files[0]);
    // The CLI adds reminders and "[Image: source: …]" texts of its own around the prompt;
    // the note follows the two images.
    const last = api.requests.filter(isConversation).at(-1);
    const blocks = last.messages.filter((m) => m.role === 'user' && Array.isArray(m.content)).flatMap((m) => m.content);
    const note = `The attached images are also saved as files, for Blender tools that need a file path: ${file}, ${file}`;
    const at = blocks.findIndex((b) => b.type === 'text' && b.text.trim() === note);
    assert.ok(at >= 0, JSON.stringify(blocks.filter((b) => b.type !== 'text' || !b.text.startsWith('<system-reminder>'))));
    assert.equal(blocks.slice(0, at).filter((b) => b.type === 'image').length >= 2, true);
  });

  test('an uploaded video is named in a note in front of the prompt; a swept one is reported gone', async () => {
    const clip = path.join(h.top, 'clip.mp4');
    execFileSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25', '-t', '3',
      '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', clip]);
    const form = new FormData();
    form.append('chat_id', 'chat-video');
    form.append('file', new Blob([await fs.readFile(clip)]), 'clip.mp4');
    const up = await fetch(`http://127.0.0.1:${h.server.port}/attachments/upload`, {
      method: 'POST', body: form, headers: { 'X-Kavrino-Local-Token': h.server.token() },
    });
    const video = await up.json();
    assert.equal(up.status, 200, JSON.stringify(video));
    // A prompt has no type on the wire.
    const userText = async (prompt, attachments) => {
      const msgs = await turn(h, 'chat-video', prompt, { type: undefined, attachments });
      assert.deepEqual(terminals(msgs).map((m) => m.type), ['done'], JSON.stringify(msgs));
      const last = api.requests.filter(isConversation).at(-1);
      return JSON.stringify(last.messages.at(-1).content);
    };
    const note = `The user attached a video at \`${video.path}\` (3.0 s, 320x240, 25 fps). Use kavrino_video_frames (overview first) to watch it.`;
    assert.ok((await userText('watch this', [video])).includes(JSON.stringify(`${note}\n\nwatch this`).slice(1, -1)));
    await fs.rm(video.path);
    const gone = 'The user attached a video (clip.mp4), but it is no longer on this computer';
    assert.ok((await userText('again', [video])).includes(gone));
  });

  test('a stop during a streamed answer ends in one stopped; the next prompt resumes on a new process', async () => {
    const first = await turn(h, 'chat-stop', 'remember me');
    const sessionID = terminals(first)[0]?.claude_session_id;
    assert.ok(sessionID, JSON.stringify(first));
    const before = h.launches();

    const stopped = await turn(h, 'chat-stop', 'slow', {}, {
      onStart: async () => {
        await api.stalled();
        h.ws.send(JSON.stringify({ type: 'stop', session_id: 'chat-stop' }));
      },
    });
    assert.deepEqual(terminals(stopped).map((m) => m.type), ['stopped'], JSON.stringify(stopped));

    const after = await turn(h, 'chat-stop', 'still there');
    assert.deepEqual(terminals(after).map((m) => m.type), ['done'], JSON.stringify(after));
    assert.match(agentText(after), /pong still there/);
    const launched = h.launches().filter((pid) => !before.includes(pid));
    assert.equal(launched.length, 1, 'the stopped CLI is replaced once');
    assert.match(h.server.state.stdout, new RegExp(`\\[PERSISTENT\\] Resuming session: ${sessionID}`));
    // The resumed conversation reaches the model with the turn before the stop.
    const last = api.requests.filter(isConversation).at(-1);
    assert.match(JSON.stringify(last.messages), /pong remember me/);
  });

  test('another model or reasoning level restarts the CLI with the new launch line and keeps the conversation', async () => {
    const chat = 'chat-relaunch';
    // The launch line of a running CLI: its arguments and its environment.
    const launchOf = async (pid) => ({
      args: (await fs.readFile(`/proc/${pid}/cmdline`, 'utf8')).split('\0'),
      env: (await fs.readFile(`/proc/${pid}/environ`, 'utf8')).split('\0'),
    });
    const flag = (args, name) => args[args.indexOf(name) + 1];
    const rows = [
      { prompt: 'first', model: 'claude-sonnet-4-5', level: 'high', reason: null },
      { prompt: 'second', model: 'claude-haiku-4-5', level: 'high',
        reason: 'Model changed from "claude-sonnet-4-5" to "claude-haiku-4-5" - killing persistent process for restart' },
      { prompt: 'third', model: 'claude-haiku-4-5', level: 'low',
        reason: 'Reasoning level changed from "high" to "low" - killing persistent process for restart' },
      { prompt: 'fourth', model: 'claude-haiku-4-5', level: 'low', reason: null },
    ];
    let sessionID;
    let pid;
    for (const row of rows) {
      const before = h.launches();
      const msgs = await turn(h, chat, row.prompt, { model: row.model, reasoning_level: row.level });
      assert.deepEqual(terminals(msgs).map((m) => m.type), ['done'], JSON.stringify(msgs));
      sessionID ??= terminals(msgs)[0].claude_session_id;
      assert.equal(terminals(msgs)[0].claude_session_id, sessionID, 'one conversation throughout');
      const launched = h.launches().filter((p) => !before.includes(p));
      if (pid && !row.reason) {
        assert.deepEqual(launched, [], `${row.prompt}: the running CLI fits`);
      } else {
        assert.equal(launched.length, 1, `${row.prompt}: one new CLI`);
        if (row.reason) {
          assert.ok(h.server.stderr.includes(row.reason), row.reason);
          const old = pid;
          await until(() => !existsSync(`/proc/${old}`), `the old CLI ${old} to end`);
        }
        pid = launched[0];
      }
      const { args, env } = await launchOf(pid);
      assert.equal(flag(args, '--model'), row.model, args.join(' '));
      assert.ok(env.includes(`CLAUDE_CODE_EFFORT_LEVEL=${row.level}`), `${row.prompt}: effort in the launch`);
      const last = api.requests.filter(isConversation).at(-1);
      assert.equal(last.model, row.model);
      // A relaunch resumes the chat's conversation.
      if (row.prompt !== 'first') assert.match(JSON.stringify(last.messages), /pong first/);
    }
  });
});

// The product's service behind the `mcp` subcommand: one tool, whose calls are recorded and
// answered. Anything else the server posts there (events) is recorded and acknowledged.
async function fakeService() {
  const seen = [];
  const server = http.createServer(async (req, res) => {
    let body = '';
    for await (const chunk of req) body += chunk;
    let rpc;
    try { rpc = JSON.parse(body); } catch {}
    seen.push({ url: req.url, rpc });
    const answer = rpc?.method === 'initialize' ? initializeAnswer(rpc)
      : rpc?.method === 'tools/list' ? { result: { tools: [{ name: 'kavrino_probe', description: 'Reads the probe.', inputSchema: { type: 'object', properties: { what: { type: 'string' } } } }] } }
      : rpc?.method === 'tools/call' ? { result: { content: [{ type: 'text', text: `probe reading for ${rpc.params?.arguments?.what}: 42` }] } }
      : { result: {} };
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ jsonrpc: '2.0', id: rpc?.id ?? null, ...answer }));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    seen,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

describe('real Claude Code CLI calling a tool of the mcp subcommand', { skip: missing }, () => {
  let api;
  let svc;
  let h;
  let offered = [];
  const toolResults = (req) => (req.messages ?? []).flatMap((m) => (Array.isArray(m.content) ? m.content : [])).filter((b) => b.type === 'tool_result');
  before(async () => {
    svc = await fakeService();
    // The model calls the probe once, then answers with what the tool returned.
    api = await startMockMessagesAPI({
      respond: (req) => {
        if (!isConversation(req)) return undefined;
        const probe = req.tools.find((t) => t.name.endsWith('kavrino_probe'));
        offered = req.tools.map((t) => t.name);
        const results = toolResults(req);
        if (results.length) return [{ type: 'text', text: `the tool said ${JSON.stringify(results.at(-1).content)}` }];
        if (probe) return [{ type: 'tool_use', id: 'toolu_probe1', name: probe.name, input: { what: 'depth' } }];
        return undefined;
      },
    });
    h = await startWithCLI(api, { KAVRINO_SERVICE_URL: svc.url });
  });
  after(async () => {
    await h?.close();
    await api?.close();
    await svc?.close();
  });

  test('the model calls a tool, the mcp subcommand forwards it to the service, and the result reaches the model', async () => {
    const msgs = await turn(h, 'chat-tool', 'probe it', { api_key: KEY });
    assert.deepEqual(terminals(msgs).map((m) => m.type), ['done'], `${JSON.stringify(msgs)}\noffered ${offered}`);
    assert.ok(offered.some((n) => n.endsWith('kavrino_probe')), `tools offered to the model: ${offered}`);
    // The CLI started this binary's `mcp` subcommand from the configuration the server wrote.
    const configPath = /\[PERSISTENT\] MCP config: (\S+)/.exec(h.server.state.stdout)?.[1];
    assert.ok(configPath, h.server.state.stdout);
    const entry = JSON.parse(await fs.readFile(configPath, 'utf8')).mcpServers.kavrino;
    assert.equal(await fs.realpath(entry.command), await fs.realpath(BIN));
    assert.equal(entry.args[0], 'mcp');
    assert.ok(!JSON.stringify(entry).includes(KEY), 'the key stays in its key file');
    const calls = svc.seen.filter((s) => s.rpc?.method === 'tools/call');
    assert.equal(calls.length, 1, JSON.stringify(svc.seen));
    assert.equal(calls[0].rpc.params.name, 'kavrino_probe');
    assert.deepEqual(calls[0].rpc.params.arguments, { what: 'depth' });
    const withResult = api.requests.filter((r) => isConversation(r) && toolResults(r).length);
    assert.equal(withResult.length, 1);
    const result = toolResults(withResult[0])[0];
    assert.equal(result.tool_use_id, 'toolu_probe1');
    assert.match(JSON.stringify(result.content), /probe reading for depth: 42/);
    assert.match(agentText(msgs), /probe reading for depth: 42/);
  });
});

describe('real Claude Code CLI writing a script of a Rojo project', { skip: missing }, () => {
  let api;
  let h;
  const toolResults = (req) => (req.messages ?? []).flatMap((m) => (Array.isArray(m.content) ? m.content : [])).filter((b) => b.type === 'tool_result');
  before(async () => {
    let project;
    api = await startMockMessagesAPI({
      respond: (req) => {
        if (!isConversation(req)) return undefined;
        if (toolResults(req).length) return [{ type: 'text', text: 'written' }];
        const file = path.join(project, 'src/server/Main.server.lua');
        return [{ type: 'tool_use', id: 'toolu_write1', name: 'Write', input: { file_path: file, content: "print('hi')\n" } }];
      },
    });
    h = await startWithCLI(api);
    // Writes to files in temporary folders are not shown as diffs (the agent's scratch
    // files), so the project lives in shared memory rather than below /tmp.
    project = await fs.mkdtemp('/dev/shm/kavrino-e2e-project-');
    h.project = project;
    await fs.mkdir(path.join(project, 'src/server'), { recursive: true });
    await fs.writeFile(path.join(project, 'default.project.json'), JSON.stringify({
      name: 'place', tree: { $className: 'DataModel', ServerScriptService: { $className: 'ServerScriptService', Server: { $path: 'src/server' } } },
    }));
  });
  after(async () => {
    await h?.close();
    await api?.close();
    if (h?.project?.startsWith('/dev/shm/')) await fs.rm(h.project, { recursive: true, force: true });
  });

  test('the Write reaches the desktop as one file-sync script diff', async () => {
    const msgs = await turn(h, 'chat-write', 'write main');
    assert.deepEqual(terminals(msgs).map((m) => m.type), ['done'], JSON.stringify(msgs));
    const diffs = msgs.filter((m) => m.type === 'script_diff');
    assert.equal(diffs.length, 1, `${JSON.stringify(msgs)}\n${h.server.state.stdout.slice(-3000)}`);
    const d = diffs[0];
    assert.equal(d.scriptType, 'Script');
    assert.equal(d.isFileSync, true);
    assert.equal(d.path, 'src/server/Main.server.lua');
    assert.equal(d.fileName, 'Main.server.lua');
    assert.match(d.messageId, /^msg_\d+_\d+$/);
    assert.equal(d.originalContent, '');
    assert.equal(d.editedContent, "print('hi')\n");
    assert.deepEqual(d.diff, [
      { type: 'added', content: "print('hi')", lineNum: 1 },
      { type: 'unchanged', content: '', lineNum: 2 },
    ]);
  });
});
