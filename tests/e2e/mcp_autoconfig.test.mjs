// MCP auto-configuration of other agent hosts at start-up, read back by the real Codex CLI:
// every host found gets the product's entry once, a second start changes nothing, and
// the desktop's switch turns the run off.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { test } from 'node:test';

import { CODEX, codexMissing } from './lib/codex.mjs';
import { BIN, makeTempDir, startServer } from './lib/server.mjs';

const COMPLETED = '[MCP AUTO] Completed MCP auto-add (startup): ';

async function hostsHome() {
  const top = await makeTempDir();
  const home = path.join(top, 'home');
  const config = path.join(top, 'config');
  for (const d of ['.codex', '.cursor', '.gemini/config', '.codeium/windsurf']) {
    await fs.mkdir(path.join(home, d), { recursive: true });
  }
  await fs.mkdir(path.join(config, 'Claude'), { recursive: true });
  await fs.mkdir(path.join(config, 'kavrino'), { recursive: true });
  const env = { HOME: home, XDG_CONFIG_HOME: config, CODEX_HOME: path.join(home, '.codex') };
  return { top, home, config, env };
}

async function startAndWaitForRun(env, expect = COMPLETED) {
  // The server's user data is the default one, so the entry stays the same across starts.
  const server = await startServer({ env, userData: path.join(env.XDG_CONFIG_HOME, 'kavrino') });
  try {
    // A run that finds a host first makes the helper copy of the binary: with the sanitizer
    // build that is 200 MB written and synced, beside the other test files' servers doing
    // the same on a busy disk. The bound is the one a start gets for the same copy.
    await server.waitForLog(expect, 180000);
  } finally {
    await server.stop();
    await server.close();
  }
  return server;
}

async function mtimes(dir) {
  const out = {};
  for (const e of await fs.readdir(dir, { recursive: true, withFileTypes: true })) {
    if (!e.isFile()) continue;
    const p = path.join(e.parentPath ?? e.path, e.name);
    out[p] = (await fs.stat(p)).mtimeMs;
  }
  return out;
}

test('start-up writes every host once; Codex reads the entry; a second start changes nothing',
  { skip: codexMissing() }, async () => {
    const { top, home, config, env } = await hostsHome();
    try {
      const first = await startAndWaitForRun(env);
      assert.match(first.stderr, /\[MCP AUTO\] Completed MCP auto-add \(startup\): updated=5 unchanged=0 skipped=0 failed=0/);
      const helper = path.join(path.dirname(BIN), 'kavrino-ruroz-helper');

      const list = spawnSync(CODEX, ['mcp', 'list', '--json'], { env: { ...process.env, ...env }, encoding: 'utf8' });
      assert.equal(list.status, 0, list.stderr);
      const kavrino = JSON.parse(list.stdout).find((s) => s.name === 'kavrino');
      assert.ok(kavrino, list.stdout);
      assert.equal(kavrino.transport.command, helper);
      assert.deepEqual(kavrino.transport.args, ['mcp', '--kavrino-external-mcp']);
      assert.deepEqual(kavrino.transport.env, { KAVRINO_USERDATA: path.join(config, 'kavrino') });
      assert.equal(kavrino.startup_timeout_sec, 45);

      const cursor = JSON.parse(await fs.readFile(path.join(home, '.cursor/mcp.json'), 'utf8'));
      assert.equal(cursor.mcpServers.kavrino.type, 'stdio');
      const ext = path.join(config, 'Claude');
      const manifest = await fs.readFile(path.join(ext, 'Claude Extensions/local.kavrino/manifest.json'));
      const settings = JSON.parse(await fs.readFile(path.join(ext, 'Claude Extensions Settings/local.kavrino.json'), 'utf8'));
      assert.equal(settings.isEnabled, true);
      const registry = JSON.parse(await fs.readFile(path.join(ext, 'extensions-installations.json'), 'utf8'));
      const { createHash } = await import('node:crypto');
      assert.equal(registry.extensions['local.kavrino'].hash, `sha256:${createHash('sha256').update(manifest).digest('hex')}`);

      const before = await mtimes(top);
      const second = await startAndWaitForRun(env);
      assert.match(second.stderr, /Completed MCP auto-add \(startup\): updated=0 unchanged=5 skipped=0 failed=0/);
      const after = await mtimes(top);
      for (const [p, t] of Object.entries(before)) {
        if (p.includes(`${path.sep}kavrino${path.sep}`)) continue;  // the server's own user data
        assert.equal(after[p], t, p);
      }

      await fs.writeFile(path.join(config, 'kavrino', 'desktop-settings.json'), '{"add_kavrino_mcp_server": false}');
      await fs.rm(path.join(home, '.cursor/mcp.json'));
      await startAndWaitForRun(env, '[MCP AUTO] Skipping MCP auto-add (startup): disabled');
      await assert.rejects(fs.stat(path.join(home, '.cursor/mcp.json')));
    } finally {
      await fs.rm(top, { recursive: true, force: true });
    }
  });
