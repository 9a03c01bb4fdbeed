// The notes vault MCP server, driven by the official MCP SDK client spawning
// `obsidian-mcp <vault>` over stdio, on vaults built in temporary folders.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { CallToolResultSchema, InitializeResultSchema, McpError } from '@modelcontextprotocol/sdk/types.js';
import { BIN, makeTempDir, privateUserFolders } from './lib/server.mjs';

const READ_TOOLS = ['list_notes', 'read_note', 'search_notes', 'list_tags', 'get_links'];
const WRITE_TOOLS = ['write_note', 'edit_note', 'append_note', 'move_note', 'delete_note'];

const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c();
});

// A vault folder (inside a folder of its own, so that tests can put things beside it).
async function makeVault(files = {}) {
  const top = await makeTempDir();
  cleanups.push(() => fs.rm(top, { recursive: true, force: true }));
  const root = path.join(top, 'vault');
  await fs.mkdir(root);
  for (const [rel, text] of Object.entries(files)) {
    await fs.mkdir(path.dirname(path.join(root, rel)), { recursive: true });
    await fs.writeFile(path.join(root, rel), text);
  }
  return { top, root, read: (rel) => fs.readFile(path.join(root, rel), 'utf8') };
}

async function connect(root, { readOnly = false } = {}) {
  const args = readOnly ? ['obsidian-mcp', '--read-only', root] : ['obsidian-mcp', root];
  const env = { ...privateUserFolders(), TMPDIR: path.dirname(root) };
  // The sanitizer settings of the test run reach the server too.
  for (const k of ['ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS']) if (process.env[k]) env[k] = process.env[k];
  const transport = new StdioClientTransport({ command: BIN, args, stderr: 'pipe', env });
  const client = new Client({ name: 'vault-e2e', version: '1.0.0' });
  await client.connect(transport);
  cleanups.push(() => client.close());
  return client;
}

async function callText(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  const text = result.content[0].text;
  assert.equal(result.isError === true, text.startsWith('Error: '), text);
  return text;
}

describe('vault MCP server', { concurrency: true }, () => {
  test('initialize with known and unknown protocol versions', async () => {
    const vault = await makeVault({ 'a.md': 'x' });
    const client = await connect(vault.root);
    assert.deepEqual(client.getServerVersion(), { name: 'obsidian', title: 'Obsidian', version: '1.0.0' });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    assert.match(client.getInstructions(), /^The user's Obsidian vault "vault" \(.*\/vault\)\. .* You can read and change notes\./);

    const initialize = (protocolVersion) => client.request({
      method: 'initialize',
      params: { protocolVersion, capabilities: {}, clientInfo: { name: 'again', version: '1' } },
    }, InitializeResultSchema);
    assert.equal((await initialize('2025-03-26')).protocolVersion, '2025-03-26');
    assert.equal((await initialize('1999-01-01')).protocolVersion, '2025-11-25');
  });

  test('tools/list with and without --read-only', async () => {
    const vault = await makeVault({ 'a.md': 'x' });
    const writable = await connect(vault.root);
    const { tools } = await writable.listTools();
    assert.deepEqual(tools.map((t) => t.name), [...READ_TOOLS, ...WRITE_TOOLS]);
    assert.deepEqual(tools.filter((t) => t.annotations.destructiveHint).map((t) => t.name), ['delete_note']);
    assert.deepEqual(tools.find((t) => t.name === 'move_note').inputSchema.required, ['path', 'new_path']);

    const readOnly = await connect(vault.root, { readOnly: true });
    assert.deepEqual((await readOnly.listTools()).tools.map((t) => t.name), READ_TOOLS);
    assert.match(readOnly.getInstructions(), /It is connected read-only: you can read and search notes but not change them\./);
    for (const [name, args] of [['write_note', { path: 'b', content: 'y' }], ['delete_note', { path: 'a' }]]) {
      assert.equal(await callText(readOnly, name, args),
        'Error: this vault is connected read-only (Settings > MCP connections)');
    }
    assert.deepEqual(await fs.readdir(vault.root), ['a.md']);
  });

  test('moving a note rewrites the links that point at it and leaves the others', async () => {
    const vault = await makeVault({
      'Ideas/Game.md': '# Game\n## Boss\nfight ^blk\n',
      'Old/Game.md': '[[Old/Game]] is another note named Game\n',
      'Hub.md': [
        '[[Ideas/Game|the game]]',
        '![[Ideas/Game#Boss]]',
        '[[Ideas/Game^blk]]',
        '[[ideas/game.md#Boss|boss]]',
        '[[Game]]',
        '[md](Ideas/Game.md#boss)',
        '[[Old/Game]] [[Gamer]]',
        '',
      ].join('\n'),
      'Ideas/Sibling.md': '[[Ideas/Game]] [rel](Game.md)\n',
      'Plain.md': 'no links\n',
    });
    const client = await connect(vault.root);
    assert.equal(await callText(client, 'get_links', { path: 'Ideas/Game' }),
      'Ideas/Game.md\nLinks to (0): none\nLinked from (2): Hub.md, Ideas/Sibling.md');

    assert.equal(await callText(client, 'move_note', { path: 'Ideas/Game', new_path: 'Archive/Game' }),
      'Moved Ideas/Game.md to Archive/Game.md; updated links in 2 note(s)');
    assert.equal(await vault.read('Hub.md'), [
      '[[Archive/Game|the game]]',
      '![[Archive/Game#Boss]]',
      '[[Archive/Game^blk]]',
      '[[Archive/Game#Boss|boss]]',
      // Two notes are named Game now, so the short link gets the full path.
      '[[Archive/Game]]',
      '[md](Ideas/Game.md#boss)',
      '[[Old/Game]] [[Gamer]]',
      '',
    ].join('\n'));
    assert.equal(await vault.read('Ideas/Sibling.md'), '[[Archive/Game]] [rel](Game.md)\n');
    assert.equal(await vault.read('Old/Game.md'), '[[Old/Game]] is another note named Game\n');
    assert.equal(await vault.read('Plain.md'), 'no links\n');
    assert.equal(await vault.read('Archive/Game.md'), '# Game\n## Boss\nfight ^blk\n');

    // A rename to a unique name gives short links the bare name.
    assert.equal(await callText(client, 'move_note', { path: 'Archive/Game.md', new_path: 'Archive/Boss' }),
      'Moved Archive/Game.md to Archive/Boss.md; updated links in 2 note(s)');
    assert.match(await vault.read('Hub.md'), /^\[\[Archive\/Boss\|the game\]\]\n/);
    assert.equal(await vault.read('Ideas/Sibling.md'), '[[Archive/Boss]] [rel](Game.md)\n');

    assert.equal(await callText(client, 'move_note', { path: 'Plain', new_path: 'Hub' }), 'Error: "Hub.md" already exists');
    assert.equal(await callText(client, 'move_note', { path: 'Game' , new_path: '' }), 'Error: a note path is required');
  });

  test('delete to the trash and append under a heading', async () => {
    const vault = await makeVault({
      'A/Plan.md': 'a',
      'B/Plan.md': 'b',
      'C/Plan.md': 'c',
      'Tasks.md': '# A\n## Tasks\n- one\n\n### Sub\n- two\n\n## Next\n',
    });
    const client = await connect(vault.root);
    assert.equal(await callText(client, 'delete_note', { path: 'A/Plan' }), 'Moved A/Plan.md to .trash/Plan.md');
    assert.equal(await callText(client, 'delete_note', { path: 'B/Plan.md' }), 'Moved B/Plan.md to .trash/Plan 1.md');
    assert.equal(await callText(client, 'delete_note', { path: 'Plan' }), 'Moved C/Plan.md to .trash/Plan 2.md');
    assert.deepEqual((await fs.readdir(path.join(vault.root, '.trash'))).sort(), ['Plan 1.md', 'Plan 2.md', 'Plan.md']);
    assert.equal(await vault.read('.trash/Plan 1.md'), 'b');
    assert.equal(await callText(client, 'delete_note', { path: '.trash/Plan.md' }),
      'Error: ".trash/Plan.md" is inside a hidden folder; notes can\'t be written there');

    assert.equal(await callText(client, 'append_note', { path: 'Tasks', content: '- three\n', heading: '## Tasks' }),
      'Appended to Tasks.md');
    assert.equal(await vault.read('Tasks.md'), '# A\n## Tasks\n- one\n\n### Sub\n- two\n- three\n\n## Next\n');
    assert.equal(await callText(client, 'append_note', { path: 'Tasks', content: 'x', heading: 'Missing' }),
      'Error: heading "Missing" was not found in "Tasks.md"');
    assert.equal(await callText(client, 'append_note', { path: 'Inbox/New', content: 'first' }), 'Appended to Inbox/New.md');
    assert.equal(await vault.read('Inbox/New.md'), 'first');
  });

  test('paths that leave the vault are refused', async () => {
    const vault = await makeVault({ 'a.md': 'inside' });
    await fs.mkdir(path.join(vault.top, 'outside'));
    await fs.writeFile(path.join(vault.top, 'outside', 'secret.md'), 'secret');
    await fs.symlink(path.join(vault.top, 'outside'), path.join(vault.root, 'Out'));
    const client = await connect(vault.root);
    const cases = [
      ['read_note', { path: '../outside/secret.md' }, '"../outside/secret.md" is outside the vault'],
      ['read_note', { path: path.join(vault.top, 'outside', 'secret.md') }, `"${path.join(vault.top, 'outside', 'secret.md')}" is outside the vault`],
      ['read_note', { path: 'Out/secret' }, '"Out/secret" is outside the vault'],
      ['write_note', { path: 'Out/new', content: 'x' }, '"Out/new.md" is outside the vault'],
      ['move_note', { path: 'a', new_path: '../escaped' }, '"../escaped" is outside the vault'],
      ['list_notes', { folder: 'Out' }, '"Out" is outside the vault'],
    ];
    for (const [name, args, message] of cases) assert.equal(await callText(client, name, args), `Error: ${message}`);
    assert.equal(await callText(client, 'search_notes', { query: 'secret' }), 'No matches.');
    assert.deepEqual(await fs.readdir(path.join(vault.top, 'outside')), ['secret.md']);
  });

  test('a note path of 20,000 folders is refused with a short error and the server lives on', async () => {
    const vault = await makeVault({ 'a.md': 'x' });
    const client = await connect(vault.root);
    const text = await callText(client, 'write_note', { path: `${'d/'.repeat(20000)}note`, content: 'x' });
    assert.match(text, /^Error: mkdir .*\.\.\. \(\d+ bytes\): file name too long \(over 4095 bytes\)$/);
    assert.ok(text.length < 1000, text.length);
    assert.deepEqual(await fs.readdir(vault.root), ['a.md']);
    assert.equal(await callText(client, 'write_note', { path: 'd/d/note', content: 'x' }), 'Created d/d/note.md');
  });

  test('a request line over the cap gets an error and the server lives on', async () => {
    const vault = await makeVault({ 'a.md': 'x' });
    const client = await connect(vault.root);
    const huge = 'x'.repeat(17 * 1024 * 1024);
    await assert.rejects(
      client.request({ method: 'tools/call', params: { name: 'write_note', arguments: { path: 'Huge', content: huge } } },
        CallToolResultSchema),
      (err) => err instanceof McpError && err.code === -32600 && /request line is longer than 16777216 bytes/.test(err.message));
    // Several megabytes stay within the cap.
    const big = 'y'.repeat(6 * 1024 * 1024);
    assert.equal(await callText(client, 'write_note', { path: 'Big', content: big }), 'Created Big.md');
    assert.equal((await vault.read('Big.md')).length, big.length);
    assert.deepEqual((await fs.readdir(vault.root)).sort(), ['Big.md', 'a.md']);
  });
});

test('obsidian-mcp without a usable vault ends with status 1', async () => {
  const { spawn } = await import('node:child_process');
  const vault = await makeVault({ 'file.md': 'x' });
  const run = (folder) => new Promise((resolve) => {
    const child = spawn(BIN, ['obsidian-mcp', folder], { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...privateUserFolders(), TMPDIR: vault.top } });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('close', (code) => resolve({ code, stderr }));
  });
  const missing = await run(path.join(vault.top, 'missing'));
  assert.equal(missing.code, 1);
  assert.match(missing.stderr, /Obsidian MCP: vault folder ".*\/missing": stat .*\/missing: No such file or directory/);
  const file = await run(path.join(vault.root, 'file.md'));
  assert.equal(file.code, 1);
  assert.match(file.stderr, /Obsidian MCP: vault ".*\/file\.md" is not a folder/);
  const ok = await run(vault.root);  // standard input is empty: serves nothing and ends
  assert.equal(ok.code, 0, ok.stderr);
});
