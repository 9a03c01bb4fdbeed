// What the server's children inherit: only their standard streams. A scripted Claude CLI
// lists its own descriptors and leaves a detached process behind (as an agent's MCP server
// or a background shell would); the server is then killed outright and must start again
// on the same port at once.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { startServer, makeTempDir } from './lib/server.mjs';
import { connect, attached } from './lib/desktop.mjs';
import { identify, running, signalProc } from './lib/proc.mjs';

const FAKE = process.env.FAKE_CLAUDE_BIN;
if (!FAKE) throw new Error('FAKE_CLAUDE_BIN must name the built fake_claude binary');

async function until(fn, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`${what} did not happen`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

describe('descriptors of the server children', () => {
  test('a child sees only its standard streams; a killed server restarts on its port while the child lives', async () => {
    const userData = await makeTempDir();
    const project = await makeTempDir();
    await fs.mkdir(path.join(userData, 'claude'));
    // Lists its descriptors with shell builtins (which open nothing; 255 is bash's own
    // handle on this script), leaves a detached sleeper behind, then acts as the fake CLI.
    // Version probes run elsewhere and skip this.
    await fs.writeFile(path.join(userData, 'claude', 'claude'),
      '#!/bin/bash\n'
      + `if [ "$PWD" = "${project}" ] && [ "$1" != "--version" ]; then\n`
      + '  for ((n = 0; n < 4096; n++)); do if [ $n -ne 255 ] && [ -e /proc/$$/fd/$n ]; then echo "$n" >> .fds.tmp; fi; done\n'
      + '  mv .fds.tmp .fds\n'
      + '  setsid sleep 300 < /dev/null > /dev/null 2>&1 &\n'
      + '  echo $! >> .sleeper\n'
      + 'fi\n'
      + `exec "${FAKE}" "$@"\n`,
      { mode: 0o755 });
    let server;
    let again;
    let sleepers = [];
    try {
      server = await startServer({ userData, env: { KAVRINO_SERVICE_URL: 'http://127.0.0.1:9' } });
      const ws = await attached(server, connect(server));
      ws.send(JSON.stringify({ type: 'prompt', provider: 'claude', session_id: 'chat-fds', project_dir: project, prompt: 'hi' }));
      const fds = await until(() => existsSync(path.join(project, '.fds')) && readFileSync(path.join(project, '.fds'), 'utf8'), 'the child listing');
      const sleeperFile = path.join(project, '.sleeper');
      const pids = (await until(async () => (await fs.readFile(sleeperFile, 'utf8').catch(() => '')).trim(), 'the sleeper')).split('\n').map(Number);
      // Known by its start time from here on (learned once it runs sleep, which it shows
      // after its exec): a later check of the bare pid could meet whatever process is
      // given the number after the sleeper ends.
      sleepers = await Promise.all(pids.map((pid) => until(() => identify(pid, { cmdline: 'sleep 300' }), `sleeper ${pid} running`)));
      assert.deepEqual(fds.trim().split('\n'), ['0', '1', '2']);

      // Killed outright: no shutdown runs, and the sleeper lives on.
      server.child.kill('SIGKILL');
      await server.exited;
      for (const sleeper of sleepers) assert.ok(await running(sleeper), `sleeper ${sleeper.pid} lives on`);
      again = await startServer({ port: server.port, env: { KAVRINO_SERVICE_URL: 'http://127.0.0.1:9' } });
      assert.equal((await again.request({ path: '/health' })).status, 200);
    } finally {
      for (const sleeper of sleepers) await signalProc(sleeper, 'SIGKILL');
      await again?.close();
      await server?.close();
      await fs.rm(userData, { recursive: true, force: true });
      await fs.rm(project, { recursive: true, force: true });
    }
  });
});
