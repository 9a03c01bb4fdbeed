// The env wrapper in front of a user's stdio MCP server: the server sees its variables
// under their own names, no reference variable, the same pid, and values never appear
// on a command line.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';

import { BIN, makeTempDir } from './lib/server.mjs';

const REF = 'KAVRINO_MCP_S_0123456789ABCDEF0123';

function run(args, env) {
  return spawnSync(BIN, ['mcp-env-exec', ...args], { env, encoding: 'utf8' });
}

test('the server gets its variables under their own names in the same process', () => {
  const script = 'echo "pid=$$"; echo "ppid=$PPID"; env; cat /proc/$$/cmdline | tr "\\0" " "';
  const r = run(['API_KEY=' + REF, '--', 'sh', '-c', script, '--', 'x'],
    { PATH: process.env.PATH, [REF]: 'sekret-value', API_KEY: 'old', KEEP: 'yes' });
  assert.equal(r.status, 0, r.stderr);
  const lines = r.stdout.split('\n');
  assert.ok(lines.includes('API_KEY=sekret-value'), r.stdout);
  assert.ok(lines.includes('KEEP=yes'), r.stdout);
  assert.ok(!r.stdout.includes('API_KEY=old'), r.stdout);
  assert.ok(!r.stdout.includes('KAVRINO_MCP_S_0123456789ABCDEF0123='), r.stdout);
  // exec, not a child: the shell's pid is the wrapper's.
  assert.equal(lines.find((l) => l.startsWith('pid=')), `pid=${r.pid}`);
  // The command line carries the reference name and a second "--" for the server.
  const cmdline = lines.at(-1);
  assert.ok(cmdline.startsWith('sh -c '), cmdline);
  assert.ok(cmdline.endsWith(' -- x '), cmdline);
  assert.ok(!cmdline.includes('sekret'), cmdline);
});

test('a missing reference gives the server an empty value', () => {
  const r = run(['TOKEN=' + REF, '--', 'sh', '-c', 'echo "[$TOKEN]"'], { PATH: process.env.PATH, TOKEN: 'stale' });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout, '[]\n');
});

test('errors end with the documented status and line', async () => {
  const dir = await makeTempDir();
  try {
    const garbage = path.join(dir, 'not-a-program');
    await fs.writeFile(garbage, 'no shebang here\n', { mode: 0o755 });
    // A relative PATH entry would find ./sh in the working folder; it is never searched.
    await fs.writeFile(path.join(dir, 'only-here'), '#!/bin/sh\necho ran\n', { mode: 0o755 });
    const cases = [
      { args: ['API_KEY=OTHER', '--', 'true'], status: 2, line: 'mcp-env-exec: bad mapping "API_KEY=OTHER"' },
      { args: ['=' + REF, '--', 'true'], status: 2, line: `mcp-env-exec: bad mapping "=${REF}"` },
      { args: ['--'], status: 2, line: 'mcp-env-exec: missing -- command' },
      { args: ['A=' + REF], status: 2, line: 'mcp-env-exec: missing -- command' },
      { args: ['--', 'no-such-program-kavrino'], status: 127,
        line: 'mcp-env-exec: exec: "no-such-program-kavrino": executable file not found in $PATH' },
      { args: ['--', 'only-here'], status: 127, env: { PATH: `.:${process.env.PATH}` }, cwd: dir,
        line: 'mcp-env-exec: exec: "only-here": executable file not found in $PATH' },
      { args: ['--', garbage], status: 126, line: 'mcp-env-exec: exec format error' },
    ];
    for (const c of cases) {
      const r = spawnSync(BIN, ['mcp-env-exec', ...c.args],
        { env: c.env ?? { PATH: process.env.PATH }, cwd: c.cwd, encoding: 'utf8' });
      assert.equal(r.status, c.status, `${c.args}: ${r.stderr}`);
      assert.equal(r.stderr, c.line + '\n');
      assert.equal(r.stdout, '');
    }
  } finally {
    await fs.rm(dir, { recursive: true, force: true });
  }
});
