// GET /setup/obsidian/vaults against a fixture Obsidian registry in a private
// configuration folder (XDG_CONFIG_HOME).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { makeTempDir, startServer } from './lib/server.mjs';

// Where this machine could have the Obsidian application, as the server looks for it.
function appInstalledHere() {
  const home = os.userInfo().homedir;
  return ['/usr/bin/obsidian', '/opt/Obsidian/obsidian', '/var/lib/flatpak/exports/bin/md.obsidian.Obsidian',
    path.join(home, '.local/share/flatpak/exports/bin/md.obsidian.Obsidian'), '/snap/bin/obsidian',
    path.join(home, '.var/app/md.obsidian.Obsidian/config/obsidian/obsidian.json'),
    path.join(home, 'snap/obsidian/current/.config/obsidian/obsidian.json')].some((p) => existsSync(p));
}

describe('vault discovery', () => {
  let dir;
  let server;
  let get;
  before(async () => {
    dir = await makeTempDir();
    await fs.mkdir(path.join(dir, 'config'));
    await fs.mkdir(path.join(dir, 'Work'));
    await fs.mkdir(path.join(dir, 'Home'));
    server = await startServer({ env: { XDG_CONFIG_HOME: path.join(dir, 'config') } });
    get = (method = 'GET') => server.request({ method, path: '/setup/obsidian/vaults', headers: ['X-Kavrino-Local-Token', server.token()] });
  });
  after(async () => {
    await server?.close();
    await fs.rm(dir, { recursive: true, force: true });
  });

  test('no registry: nothing found', async () => {
    const res = await get();
    assert.equal(res.status, 200, res.body);
    assert.match(res.headers['content-type'], /^application\/json/);
    assert.deepEqual(JSON.parse(res.body), { success: true, installed: appInstalledHere(), vaults: [] });
  });

  test('the registry is listed open first, newest first, each folder once', async () => {
    await fs.mkdir(path.join(dir, 'config', 'obsidian'));
    const vaults = {
      old: { path: path.join(dir, 'Home'), ts: 5 },
      open: { path: path.join(dir, 'Work'), ts: 1, open: true },
      newer: { path: ` ${path.join(dir, 'Gone')} `, ts: 9 },
      same: { path: `${path.join(dir, 'WORK')}/`, ts: 99 },
      blank: { path: '  ', ts: 100 },
      plain: { path: '/nowhere/Plain' },
    };
    await fs.writeFile(path.join(dir, 'config', 'obsidian', 'obsidian.json'), JSON.stringify({ vaults, frame: 'ignored' }));
    const res = await get();
    assert.equal(res.status, 200, res.body);
    assert.deepEqual(JSON.parse(res.body), {
      success: true,
      installed: true,
      vaults: [
        // "same" differs from it only in case and a trailing "/": the same folder, listed once.
        { id: 'open', name: 'Work', path: path.join(dir, 'Work'), open: true, exists: true, ts: 1 },
        { id: 'newer', name: 'Gone', path: path.join(dir, 'Gone'), exists: false, ts: 9 },
        { id: 'old', name: 'Home', path: path.join(dir, 'Home'), exists: true, ts: 5 },
        { id: 'plain', name: 'Plain', path: '/nowhere/Plain', exists: false },
      ],
    });
  });

  test('a broken registry still counts as an installation', async () => {
    await fs.mkdir(path.join(dir, 'config', 'obsidian'), { recursive: true });
    await fs.writeFile(path.join(dir, 'config', 'obsidian', 'obsidian.json'), '{"vaults": ');
    assert.deepEqual(JSON.parse((await get()).body), { success: true, installed: true, vaults: [] });
  });

  test('other methods are refused', async () => {
    const res = await get('POST');
    assert.equal(res.status, 405);
    assert.equal(res.body, 'Method not allowed\n');
  });
});
