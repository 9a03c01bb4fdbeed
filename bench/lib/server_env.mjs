// The environment for a server or tool a benchmark starts: its own home, configuration
// folders and temporary folder inside the benchmark's mkdtemp folder, so a run never reads
// or writes the user's files. `extra` sets or overrides members (PORT, KAVRINO_USERDATA…).
import fs from 'node:fs';
import path from 'node:path';

export function serverEnv(top, extra = {}) {
  const env = { PATH: process.env.PATH };
  for (const [name, folder] of [['HOME', 'home'], ['XDG_CONFIG_HOME', 'config'], ['CODEX_HOME', 'codex'],
    ['CLAUDE_CONFIG_DIR', 'claude'], ['TMPDIR', 'tmp']]) {
    env[name] = path.join(top, 'env', folder);
    fs.mkdirSync(env[name], { recursive: true, mode: 0o700 });
  }
  return { ...env, ...extra };
}
