// Chat sync against the built binary: the push over a fixture tree and to a recording
// endpoint, the read route's path rules, and resolve, read and push over transcripts that
// the real Claude Code and Codex CLIs wrote.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { makeTempDir, startServer } from './lib/server.mjs';
import { missing as claudeMissing, startWithCLI, terminals, turn } from './lib/claude_cli.mjs';
import { CODEX, codexMissing } from './lib/codex.mjs';
import { startMockMessagesAPI } from './lib/mock_messages_api.mjs';
import { startMockResponsesAPI } from './lib/mock_responses_api.mjs';

const APP = 'https://app.kavrino.com';

async function call(server, route, body, { token = true, method = 'POST', headers = [] } = {}) {
  const h = [...headers];
  if (token) h.push('X-Kavrino-Local-Token', server.token());
  const res = await server.request({ method, path: route, headers: h, body: typeof body === 'string' ? body : JSON.stringify(body) });
  let json;
  try { json = JSON.parse(res.body); } catch {}
  return { ...res, json };
}

// The sync endpoint: records every request; `mode` picks the answer.
async function startSink() {
  const sink = { seen: [], mode: 'ok', held: new Set() };
  const server = http.createServer(async (req, res) => {
    let body = '';
    for await (const c of req) body += c;
    sink.seen.push({ method: req.method, url: req.url, headers: req.headers, body });
    if (sink.mode === 'never') { sink.held.add(res); return; }
    if (sink.mode === '500') { res.writeHead(500); res.end(); return; }
    if (sink.mode === '307') { res.writeHead(307, { Location: `${sink.url}/moved` }); res.end(); return; }
    res.writeHead(200, { 'Content-Type': 'text/plain' });
    res.end('  stored  \n');
  });
  await new Promise((r) => server.listen(0, '0.0.0.0', r));
  sink.port = server.address().port;
  sink.url = `http://127.0.0.1:${sink.port}`;
  sink.close = async () => {
    for (const res of sink.held) res.destroy();
    server.closeAllConnections();
    await new Promise((r) => server.close(r));
  };
  return sink;
}

// A non-loopback address of this machine, when it has one.
function externalAddress() {
  for (const list of Object.values(os.networkInterfaces())) {
    for (const a of list ?? []) if (a.family === 'IPv4' && !a.internal) return a.address;
  }
  return undefined;
}

describe('chat sync push and read', () => {
  let top;
  let server;
  let sink;
  let project;
  let home;
  let codexHome;
  before(async () => {
    top = await makeTempDir();
    home = path.join(top, 'home');
    codexHome = path.join(top, 'codex');
    project = path.join(top, 'project');
    await fs.mkdir(home);
    await fs.mkdir(codexHome);
    sink = await startSink();
    server = await startServer({
      env: { HOME: home, CODEX_HOME: codexHome, CLAUDE_CONFIG_DIR: undefined, KAVRINO_CHAT_SYNC_URL: undefined,
        KAVRINO_CHAT_SYNC_TIMEOUT_FOR_TESTING: '5000' },
    });
    // The fixture: skipped folders, a link, a pipe, and files around the caps.
    const write = async (rel, data) => {
      await fs.mkdir(path.dirname(path.join(project, rel)), { recursive: true });
      await fs.writeFile(path.join(project, rel), data);
    };
    await write('.git/HEAD', 'ref: refs/heads/main\n');
    await write('src/node_modules/a/b/c/d/e/f.js', 'deep\n');
    await write('bin', 'not a dir\n');
    await write('cap.txt', 'c'.repeat(64));
    await write('empty.txt', '');
    await write('b.png', Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x00, 0x01, 0xff, 0xfe]));
    await write('a.lua', 'print("<hello> & bye")');
    await write('over.txt', 'o'.repeat(65));
    await write('z.txt', 'z'.repeat(10));
    await write('zz.txt', 'z'.repeat(6));
    await fs.mkdir(path.join(top, 'outside'));
    await fs.writeFile(path.join(top, 'outside', 'secret.txt'), 'secret\n');
    await fs.symlink(path.join(top, 'outside'), path.join(project, 'linked'));
    assert.equal(spawnSync('mkfifo', [path.join(project, 'pipe')]).status, 0);
  });
  after(async () => {
    await server?.close();
    await sink?.close();
    if (top) await fs.rm(top, { recursive: true, force: true });
  });

  test('a dry run reports counts, sorted blobs, encodings, reasons and warnings', async () => {
    const res = await call(server, '/chat-sync/push', {
      project_dir: project, dry_run: true, include_payload: true, max_file_bytes: 64, max_total_bytes: 110,
      sync_url: sink.url,
    });
    assert.equal(res.status, 200, res.body);
    assert.equal(res.headers['content-type'], 'application/json');
    const { summary, snapshot, warnings } = res.json;
    assert.equal(res.json.pushed, false);
    assert.equal(res.json.sync_url, sink.url);
    assert.equal(sink.seen.length, 0, 'a dry run posts nothing');
    assert.deepEqual([summary.project_file_count, summary.project_included_files, summary.project_skipped_files,
      summary.project_included_bytes], [8, 6, 2, 110]);
    // The snapshot is the answer's last member, spliced in as it would be posted.
    const raw = res.body.slice(res.body.indexOf('"snapshot":') + '"snapshot":'.length, -'}\n'.length);
    assert.equal(summary.payload_bytes, Buffer.byteLength(raw));
    const files = snapshot.sections.project_files.files;
    // The budget goes in walk order: zz.txt still fits after z.txt did not.
    assert.deepEqual(files.map((f) => f.path), ['a.lua', 'b.png', 'bin', 'cap.txt', 'empty.txt', 'over.txt', 'z.txt', 'zz.txt']);
    const by = Object.fromEntries(files.map((f) => [f.path, f]));
    assert.equal(by.bin.content, 'not a dir\n');
    assert.equal(by['cap.txt'].encoding, 'utf8');
    assert.deepEqual([by['empty.txt'].encoding, by['empty.txt'].content], ['utf8', undefined]);
    assert.equal(by['empty.txt'].sha256, 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855');
    assert.deepEqual([by['b.png'].encoding, by['b.png'].content], ['base64', 'iVBORwAB//4=']);
    assert.equal(by['z.txt'].content_omitted_reason, 'sync budget exhausted (104 + 10 > 110)');
    assert.equal(by['zz.txt'].content, 'zzzzzz');
    assert.equal(by['over.txt'].content_omitted_reason, 'file exceeds max_file_bytes (65 > 64)');
    assert.equal(by['over.txt'].content, undefined);
    assert.match(by['over.txt'].sha256, /^[0-9a-f]{64}$/);
    assert.match(res.body, /print\(\\"\\u003chello\\u003e \\u0026 bye\\"\)/);
    assert.deepEqual(warnings.slice(0, 2), [`skipped symlink "${project}/linked"`, `skipped "${project}/pipe": not a regular file`]);
    assert.match(warnings[2], /^claude chat file not resolved: /);
    assert.equal(warnings[3], `codex chat file not resolved: no Codex rollout files found under "${codexHome}/sessions"`);
  });

  test('a push posts the snapshot with its headers; failures answer 502 with the remote status', async () => {
    const push = (extra) => call(server, '/chat-sync/push', { project_dir: project, sync_url: sink.url, max_file_bytes: 64, ...extra });
    sink.seen.length = 0;
    const ok = await push({ api_key: ' key-123 ', include_payload: true });
    assert.equal(ok.status, 200, ok.body);
    assert.deepEqual([ok.json.success, ok.json.pushed, ok.json.remote_status_code, ok.json.remote_response_preview], [true, true, 200, 'stored']);
    assert.equal(sink.seen.length, 1);
    const [seen] = sink.seen;
    assert.equal(seen.method, 'POST');
    assert.equal(seen.headers['content-type'], 'application/json');
    assert.equal(seen.headers['x-kavrino-chat-sync-version'], '1');
    assert.equal(seen.headers.authorization, 'Bearer key-123');
    assert.deepEqual(JSON.parse(seen.body), ok.json.snapshot);
    assert.equal(server.stderr.includes('key-123'), false, 'the key is never logged');

    sink.mode = '500';
    const failed = await push({});
    assert.equal(failed.status, 502);
    assert.deepEqual([failed.json.success, failed.json.pushed, failed.json.remote_status_code, failed.json.remote_response_preview, failed.json.error],
      [false, false, 500, 'Internal Server Error', 'sync endpoint returned 500']);

    sink.mode = '307';
    sink.seen.length = 0;
    const moved = await push({ api_key: 'k' });
    assert.equal(moved.status, 502);
    assert.equal(moved.json.remote_status_code, 307);
    assert.equal(moved.json.error, 'sync endpoint returned 307');
    assert.deepEqual(sink.seen.map((s) => s.url), ['/'], 'the redirect is not followed');

    sink.mode = 'never';
    const silent = await push({});
    assert.equal(silent.status, 502);
    assert.match(silent.json.error, new RegExp(`^push snapshot to "${sink.url}": `));
    assert.equal(silent.json.remote_status_code, undefined);
    sink.mode = 'ok';
  });

  test('a key goes to no plain-http host but loopback; no endpoint posts nothing', async () => {
    sink.seen.length = 0;
    const ext = externalAddress();
    const url = ext ? `http://${ext}:${sink.port}` : 'http://sync.example.invalid';
    const refused = await call(server, '/chat-sync/push', { project_dir: project, sync_url: url, api_key: 'k' });
    assert.equal(refused.status, 502);
    assert.equal(refused.json.error, 'create sync request: api_key is sent only over https or to a loopback host');
    assert.equal(sink.seen.length, 0);
    const scheme = await call(server, '/chat-sync/push', { project_dir: project, sync_url: 'file:///etc/passwd' });
    assert.equal(scheme.json.error, 'create sync request: unsupported protocol scheme "file"');

    const none = await call(server, '/chat-sync/push', { project_dir: project });
    assert.equal(none.status, 200);
    assert.deepEqual([none.json.success, none.json.pushed, 'sync_url' in none.json], [true, false, false]);
    assert.equal(sink.seen.length, 0);

    const notDir = await call(server, '/chat-sync/push', { project_dir: path.join(project, 'z.txt') });
    assert.equal(notDir.status, 400);
    assert.equal(notDir.json.error, `project_dir "${project}/z.txt" is not a directory`);
  });

  test('read serves .jsonl files below the roots only, links resolved', async () => {
    const projects = path.join(home, '.claude', 'projects', '-p');
    const sessions = path.join(codexHome, 'sessions', '2026');
    await fs.mkdir(projects, { recursive: true });
    await fs.mkdir(sessions, { recursive: true });
    await fs.writeFile(path.join(projects, 'upper.JSONL'), '{"sessionId":"a"}\n');
    await fs.writeFile(path.join(projects, 'empty.jsonl'), '');
    await fs.writeFile(path.join(projects, 'x.json'), '{}');
    await fs.writeFile(path.join(projects, 'x.jsonl.bak'), '{}');
    await fs.mkdir(path.join(projects, 'folder.jsonl'));
    await fs.writeFile(path.join(top, 'outside', 'secret.jsonl'), 'secret\n');
    await fs.symlink(path.join(top, 'outside', 'secret.jsonl'), path.join(sessions, 'link.jsonl'));
    const read = (filePath) => call(server, '/chat-sync/read', { filePath });

    const upper = await read(path.join(projects, 'upper.JSONL'));
    assert.equal(upper.status, 200);
    assert.deepEqual(upper.json, { success: true, content: '{"sessionId":"a"}\n', sizeBytes: 18 });
    const empty = await read(path.join(projects, 'empty.jsonl'));
    assert.equal(empty.body, '{"success":true}\n');
    const folder = await read(path.join(projects, 'folder.jsonl'));
    assert.equal(folder.status, 200);
    assert.deepEqual(folder.json, { success: false, error: 'File not found', code: 'SYNC_FILE_READ_FAILED', notFound: true });

    for (const refused of [
      path.join(projects, 'x.json'), path.join(projects, 'x.jsonl.bak'),
      `${sessions}/../../../outside/secret.jsonl`, path.join(sessions, 'link.jsonl'),
    ]) {
      const res = await read(refused);
      assert.equal(res.status, 400, refused);
      assert.deepEqual(res.json, { success: false, error: 'invalid chat sync file path', code: 'SYNC_FILE_READ_FAILED' }, refused);
    }
    await server.waitForLog('[CHAT_SYNC_COMMIT] Failed to read chat sync file: invalid chat sync file path');
  });

  test('bad requests: GET, bad JSON', async () => {
    for (const route of ['/chat-sync/push', '/chat-sync/resolve', '/chat-sync/read']) {
      const get = await call(server, route, undefined, { method: 'GET' });
      assert.deepEqual([get.status, get.body], [405, 'Method not allowed\n'], route);
    }
    const push = await call(server, '/chat-sync/push', '{"project_dir":');
    assert.deepEqual([push.status, push.body], [400, 'Invalid JSON\n']);
    const resolve = await call(server, '/chat-sync/resolve', '{"provider":1}');
    assert.equal(resolve.status, 400);
    assert.deepEqual(resolve.json, { success: false, error: 'Invalid JSON', code: 'SYNC_FILE_RESOLVE_FAILED' });
    const read = await call(server, '/chat-sync/read', 'nope');
    assert.equal(read.status, 400);
    assert.deepEqual(read.json, { success: false, error: 'Invalid JSON', code: 'SYNC_FILE_READ_FAILED' });
    const blank = await call(server, '/chat-sync/read', { filePath: '  ' });
    assert.deepEqual(blank.json, { success: false, error: 'missing chat sync file path', code: 'SYNC_FILE_READ_FAILED' });
    const foreign = await call(server, '/chat-sync/read', {}, { headers: ['Origin', 'https://evil.example'] });
    assert.equal(foreign.status, 403);
    const page = await call(server, '/chat-sync/read', { filePath: '' }, { headers: ['Origin', APP] });
    assert.equal(page.status, 400);
    assert.equal(page.headers['access-control-allow-origin'], APP);
  });
});

// The CLI's folder name for a working directory.
const cliKey = (dir) => dir.replace(/[^A-Za-z0-9]/g, '-');

async function codexExec({ codexHome, home, tmp, project, api }) {
  await fs.mkdir(codexHome, { recursive: true });
  await fs.writeFile(path.join(codexHome, 'config.toml'), [
    'model = "gpt-5.4"', 'model_provider = "mock"', '[model_providers.mock]', 'name = "mock"',
    `base_url = "${api.url}/v1"`, 'wire_api = "responses"', 'request_max_retries = 0', 'stream_max_retries = 0', '',
  ].join('\n'));
  const child = spawn(CODEX, ['exec', '--skip-git-repo-check', '--json', '-C', project, 'ping'], {
    env: { PATH: process.env.PATH, HOME: home, CODEX_HOME: codexHome, TMPDIR: tmp }, stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
  const code = await new Promise((r) => child.on('close', r));
  clearTimeout(timer);
  assert.equal(code, 0, err);
  const started = out.split('\n').filter(Boolean).map((l) => JSON.parse(l)).find((m) => m.type === 'thread.started');
  assert.ok(started?.thread_id, out);
  return started.thread_id;
}

describe('chat sync over real agent transcripts', { skip: claudeMissing ?? codexMissing() }, () => {
  let claudeAPI;
  let codexAPI;
  let h;
  let project;
  let sessionID;
  let transcript;
  let threadID;
  let rollout;
  before(async () => {
    claudeAPI = await startMockMessagesAPI();
    codexAPI = await startMockResponsesAPI();
    h = await startWithCLI(claudeAPI);
    // "." and "_" are where the CLI's folder name and the loose slugs part ways.
    project = path.join(h.top, 'My Game.v2_x');
    await fs.mkdir(project);
    // Both agents work in the project at once.
    const codexRun = codexExec({ codexHome: path.join(h.top, 'home', '.codex'), home: path.join(h.top, 'home'),
      tmp: path.join(h.top, 'tmp'), project, api: codexAPI });
    const msgs = await turn(h, 'chat-sync', 'ping', { project_dir: project });
    threadID = await codexRun;
    const [done] = terminals(msgs);
    assert.equal(done?.type, 'done', JSON.stringify(msgs));
    sessionID = done.claude_session_id;
    transcript = path.join(h.top, 'home', '.claude', 'projects', cliKey(project), `${sessionID}.jsonl`);
    await fs.access(transcript);
  });
  after(async () => {
    await h?.close();
    await claudeAPI?.close();
    await codexAPI?.close();
  });

  test('resolve and read give the Claude transcript byte for byte', async () => {
    const res = await call(h.server, '/chat-sync/resolve', { provider: 'claude', chatId: 'chat-1', claudeSessionId: sessionID, projectDir: project });
    assert.equal(res.status, 200, res.body);
    const size = (await fs.stat(transcript)).size;
    assert.deepEqual(res.json, {
      success: true, agent: 'claude', chat_id: 'chat-1',
      agent_chat_file: { path: `claude/projects/${cliKey(project)}/${sessionID}.jsonl`, filePath: transcript, sizeBytes: size },
    });
    const read = await call(h.server, '/chat-sync/read', { filePath: transcript });
    assert.equal(read.status, 200);
    assert.equal(read.json.content, await fs.readFile(transcript, 'utf8'));
    assert.equal(read.json.sizeBytes, size);

    const unknown = await call(h.server, '/chat-sync/resolve', { claudeSessionId: 'no-such-session', projectDir: project });
    assert.equal(unknown.status, 400);
    assert.deepEqual(unknown.json, { success: false, error: 'Claude session file not found for no-such-session', code: 'SYNC_FILE_RESOLVE_FAILED' });
    await h.server.waitForLog('[CHAT_SYNC_COMMIT] Failed to resolve chat sync files: Claude session file not found for no-such-session');
  });

  test('resolve finds the Codex rollout by thread id, then by first entry', async () => {
    const res = await call(h.server, '/chat-sync/resolve', { provider: ' Codex', codexThreadId: threadID });
    assert.equal(res.status, 200, res.body);
    assert.equal(res.json.agent, 'codex');
    rollout = res.json.agent_chat_file.filePath;
    assert.ok(path.basename(rollout).includes(threadID));
    assert.match(res.json.agent_chat_file.path, /^codex\/sessions\/\d{4}\/\d{2}\/\d{2}\/rollout-.*\.jsonl$/);

    const dir = path.dirname(rollout);
    const renamed = path.join(dir, 'rollout-renamed.jsonl');
    const decoy = path.join(dir, `rollout-decoy-${threadID}.jsonl`);
    await fs.rename(rollout, renamed);
    await fs.writeFile(decoy, `${JSON.stringify({ type: 'session_meta', payload: { id: 'another-thread', cwd: '/elsewhere' } })}\n`);
    try {
      const byEntry = await call(h.server, '/chat-sync/resolve', { provider: 'codex', codexThreadId: threadID });
      assert.equal(byEntry.status, 200, byEntry.body);
      assert.equal(byEntry.json.agent_chat_file.filePath, renamed);

      // Without ids the push still finds the rollout by the folder it ran in.
      const push = await call(h.server, '/chat-sync/push', { project_dir: project, dry_run: true });
      assert.equal(push.json.summary.codex_chat_path, renamed);
    } finally {
      await fs.rm(decoy);
      await fs.rename(renamed, rollout);
    }
  });

  test('a push without ids finds both transcripts; a missing Claude id falls back to the newest', async () => {
    const push = await call(h.server, '/chat-sync/push', { project_dir: project, dry_run: true, include_payload: true });
    assert.equal(push.status, 200, push.body);
    assert.deepEqual(push.json.warnings, undefined);
    const { summary, snapshot } = push.json;
    assert.deepEqual([summary.claude_chat_resolved, summary.claude_chat_path, summary.codex_chat_resolved, summary.codex_chat_path],
      [true, transcript, true, rollout]);
    assert.equal(snapshot.sections.claude_chat.file.path, `${sessionID}.jsonl`);
    assert.equal(snapshot.sections.codex_chat.source_path, rollout);

    const fallback = await call(h.server, '/chat-sync/push', { project_dir: project, dry_run: true, claude_session_id: 'gone', codex_thread_id: threadID });
    assert.deepEqual(fallback.json.warnings, [
      `requested Claude session "gone" was not found in "${path.dirname(transcript)}"; falling back to newest session`,
    ]);
    assert.equal(fallback.json.summary.claude_chat_path, transcript);
  });

  test('a direct transcript of another session is a mismatch', async () => {
    const other = path.join(path.dirname(transcript), 'other-session.jsonl');
    await fs.writeFile(other, `${JSON.stringify({ sessionId: sessionID })}\n`);
    try {
      const res = await call(h.server, '/chat-sync/resolve', { claudeSessionId: 'other-session', projectDir: project });
      assert.equal(res.status, 400);
      assert.equal(res.json.error, `Claude session mismatch in ${other}`);
    } finally {
      await fs.rm(other);
    }
  });
});
