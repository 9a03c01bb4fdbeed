// The chat store over HTTP with the local token, against the built binary: revisions and
// backups, damaged files and recovery, deletes and the orphan sweep, and commits that
// survive the server being killed at any moment.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { makeTempDir, startServer, within } from './lib/server.mjs';

// Posts a storage request with the server's token; the reply parsed.
function storage(server) {
  const token = server.token();
  return async (route, body) => {
    const res = await server.request({
      method: 'POST', path: `/storage/v1/${route}`, body: body === undefined ? undefined : JSON.stringify(body),
      headers: ['X-Kavrino-Local-Token', token, 'Content-Type', 'application/json'],
    });
    return { status: res.status, body: JSON.parse(res.body) };
  };
}

const chat = (project, id, rev, extra = {}) => ({ id, storageRevision: rev, title: `chat ${id}`, ...extra });
const chatTarget = (project, id) => ({ kind: 'chat', project_id: project, chat_id: id });
const chatsDir = (server, project) => path.join(server.userData, 'projects', project, 'chats');

describe('storage routes', () => {
  let server;
  let call;
  before(async () => {
    server = await startServer();
    call = storage(server);
  });
  after(() => server.close());

  test('need the local token', async () => {
    const res = await server.request({ method: 'POST', path: '/storage/v1/load', body: '{"kind":"settings"}' });
    assert.equal(res.status, 401);
  });

  test('commit revisions, refuse a stale one, rotate backups and load every target', async () => {
    for (let rev = 1; rev <= 11; rev++) {
      const res = await call('commit', { kind: 'settings', expected_revision: rev - 1, content: { storageRevision: rev, theme: 'dark' } });
      assert.deepEqual(res, { status: 200, body: { success: true, status: 'healthy', kind: 'settings', revision: rev } });
    }
    const stale = await call('commit', { kind: 'settings', expected_revision: 3, content: { storageRevision: 12 } });
    assert.equal(stale.status, 409);
    assert.equal(stale.body.code, 'STORAGE_STALE_REVISION');
    assert.equal(stale.body.error, 'storage revision changed');
    assert.equal(stale.body.revision, 11);

    const settingsBackups = (await call('list-backups', { kind: 'settings' })).body.backups;
    assert.equal(settingsBackups.length, 10);
    assert.deepEqual(settingsBackups.map((b) => Number(path.basename(b).slice(0, 20))), [10, 9, 8, 7, 6, 5, 4, 3, 2, 1]);

    for (let rev = 1; rev <= 5; rev++) {
      const res = await call('commit', { ...chatTarget('p1', 'c1'), expected_revision: rev - 1, content: chat('p1', 'c1', rev) });
      assert.equal(res.status, 200, JSON.stringify(res.body));
    }
    const chatBackups = (await call('list-backups', chatTarget('p1', 'c1'))).body.backups;
    assert.deepEqual(chatBackups.map((b) => path.basename(b).slice(0, 20)),
      ['00000000000000000004', '00000000000000000003', '00000000000000000002']);

    const manifest = { version: 2, projects: [{ id: 'p1', chatRefs: [{ id: 'c1' }] }], storageRevision: 1 };
    assert.equal((await call('commit', { kind: 'manifest', expected_revision: 0, content: manifest })).status, 200);
    const emptied = await call('commit', { kind: 'manifest', expected_revision: 1, content: { version: 2, projects: [], storageRevision: 2 } });
    assert.equal(emptied.body.code, 'STORAGE_DESTRUCTIVE_REPLACEMENT');

    const loads = [
      [{ kind: 'settings' }, { storageRevision: 11, theme: 'dark' }],
      [{ kind: 'manifest' }, manifest],
      [chatTarget('p1', 'c1'), chat('p1', 'c1', 5)],
    ];
    for (const [target, content] of loads) {
      const res = await call('load', target);
      assert.equal(res.status, 200);
      assert.equal(res.body.status, 'healthy');
      assert.equal(res.body.revision, content.storageRevision);
      assert.deepEqual(res.body.content, content);
    }
  });

  test('a damaged chat loads from its newest valid backup and is quarantined', async () => {
    for (let rev = 1; rev <= 3; rev++) {
      await call('commit', { ...chatTarget('p2', 'g1'), expected_revision: rev - 1, content: chat('p2', 'g1', rev) });
    }
    const file = path.join(chatsDir(server, 'p2'), 'g1.json');
    await fs.writeFile(file, '\u0000\u0001 definitely not JSON');
    const res = await call('load', chatTarget('p2', 'g1'));
    assert.equal(res.status, 200);
    assert.equal(res.body.status, 'corrupt');
    assert.equal(res.body.recovered, true);
    assert.equal(res.body.revision, 2);
    assert.deepEqual(res.body.content, chat('p2', 'g1', 2));
    assert.match(path.basename(res.body.backup), /^00000000000000000002-/);
    assert.match(path.basename(res.body.quarantine), /^g1\.json\.corrupt-\d+$/);
    assert.equal(await fs.readFile(res.body.quarantine, 'utf8'), '\u0000\u0001 definitely not JSON');
    assert.deepEqual(JSON.parse(await fs.readFile(file, 'utf8')), chat('p2', 'g1', 2));
    assert.equal((await call('commit', { ...chatTarget('p2', 'g1'), expected_revision: 2, content: chat('p2', 'g1', 4) })).status, 200);
  });

  test('without a valid backup the chat is corrupt and refuses writes until a recover', async () => {
    const target = chatTarget('p2', 'g2');
    await call('commit', { ...target, expected_revision: 0, content: chat('p2', 'g2', 1) });
    await call('commit', { ...target, expected_revision: 1, content: chat('p2', 'g2', 2) });
    const dir = chatsDir(server, 'p2');
    const [backup] = await fs.readdir(path.join(dir, 'g2.json.backups'));
    const backupPath = path.join(dir, 'g2.json.backups', backup);
    const goodBackup = await fs.readFile(backupPath);
    await fs.writeFile(backupPath, '{"id": "g2", "storageRevision": ');
    await fs.writeFile(path.join(dir, 'g2.json'), '[]');

    const load = await call('load', target);
    assert.equal(load.status, 409);
    assert.equal(load.body.code, 'STORAGE_CORRUPT');
    assert.equal(load.body.error, 'payload must be a JSON object');
    assert.ok(load.body.quarantine);

    const commit = await call('commit', { ...target, expected_revision: 2, content: chat('p2', 'g2', 3) });
    assert.equal(commit.status, 409);
    assert.equal(commit.body.code, 'STORAGE_RECOVERY_REQUIRED');
    assert.equal((await call('delete', target)).body.code, 'STORAGE_RECOVERY_REQUIRED');
    const again = await call('load', target);
    assert.equal(again.body.code, 'STORAGE_CORRUPT');
    assert.equal(again.body.error, 'primary file is missing and no valid backup is available');
    const unavailable = await call('recover', target);
    assert.equal(unavailable.status, 409);
    assert.equal(unavailable.body.code, 'STORAGE_RECOVERY_UNAVAILABLE');

    await fs.writeFile(backupPath, goodBackup);
    const recovered = await call('recover', target);
    assert.equal(recovered.status, 200);
    assert.equal(recovered.body.status, 'healthy');
    assert.equal(recovered.body.recovered, true);
    assert.equal(recovered.body.revision, 1);
    assert.equal((await call('commit', { ...target, expected_revision: 1, content: chat('p2', 'g2', 3) })).status, 200);
  });

  test('a deleted chat is tombstoned until a commit recreates it', async () => {
    const target = chatTarget('p3', 'd1');
    for (let rev = 1; rev <= 3; rev++) await call('commit', { ...target, expected_revision: rev - 1, content: chat('p3', 'd1', rev) });
    const deleted = await call('delete', target);
    assert.deepEqual(deleted, { status: 200, body: { success: true, status: 'missing', ...target, deleted: true } });
    const dir = chatsDir(server, 'p3');
    assert.deepEqual(await fs.readdir(dir), ['d1.json.deleted']);
    const tombstone = JSON.parse(await fs.readFile(path.join(dir, 'd1.json.deleted'), 'utf8'));
    assert.equal(tombstone.state, 'complete');
    assert.equal(tombstone.source, 'delete');

    assert.deepEqual(await call('load', target), { status: 200, body: { success: true, status: 'missing', ...target, deleted: true } });
    const recover = await call('recover', target);
    assert.equal(recover.status, 409);
    assert.equal(recover.body.code, 'STORAGE_DELETED');
    assert.deepEqual((await call('list-backups', target)).body.backups, []);

    assert.equal((await call('commit', { ...target, expected_revision: 0, content: chat('p3', 'd1', 1) })).status, 200);
    assert.deepEqual(await fs.readdir(dir), ['d1.json']);
    assert.equal((await call('load', target)).body.status, 'healthy');
  });
});

test('the orphan sweep purges at most 200 stale orphans per process', async () => {
  const userData = await makeTempDir();
  let server = await startServer({ userData });
  try {
    let call = storage(server);
    const manifest = { version: 2, projects: [{ id: 'p1', chats: [{ id: 'listed' }] }], storageRevision: 1 };
    assert.equal((await call('commit', { kind: 'manifest', expected_revision: 0, content: manifest })).status, 200);
    const dir = chatsDir(server, 'p1');
    const twoDaysAgo = new Date(Date.now() - 48 * 3600 * 1000);
    const orphan = async (name, when) => {
      const backups = path.join(dir, `${name}.json.backups`);
      await fs.mkdir(backups, { recursive: true });
      const copy = path.join(backups, '00000000000000000001-20240101T000000.000000000Z-000000000000.json');
      await fs.writeFile(copy, JSON.stringify(chat('p1', name, 1)));
      await fs.utimes(copy, when, when);
    };
    for (let i = 0; i < 250; i++) await orphan(`o${String(i).padStart(3, '0')}`, twoDaysAgo);
    await orphan('listed', twoDaysAgo);
    await orphan('fresh', new Date());

    const first = await call('sweep');
    // Sorted by name: fresh and listed are examined first and kept.
    assert.deepEqual(first, { status: 200, body: { success: true, swept: 200, examined: 203 } });
    await server.waitForLog('[STORAGE] Sweep hit the per-run cap of 200; stopping');
    assert.deepEqual((await call('sweep')).body, { success: true, swept: 0, examined: 0, skipped: 'already_swept' });
    const load = await call('load', chatTarget('p1', 'o000'));
    assert.equal(load.body.deleted, true);

    await server.stop();
    server = await startServer({ userData });
    call = storage(server);
    const second = await call('sweep');
    assert.deepEqual(second.body, { success: true, swept: 50, examined: 52 });
    const left = (await fs.readdir(dir)).filter((n) => n.endsWith('.backups')).sort();
    assert.deepEqual(left, ['fresh.json.backups', 'listed.json.backups']);
  } finally {
    await server.close();
    await fs.rm(userData, { recursive: true, force: true });
  }
});

// Clients commit to their own targets as fast as they can while the server is killed with
// SIGKILL at random moments; after each restart every acknowledged commit must load at
// its revision (or at the one that was in flight), with the content that was sent.
test('acknowledged commits survive SIGKILL at random points', { timeout: 300000 }, async (t) => {
  const KILLS = 20;
  const userData = await makeTempDir();
  const clients = [
    ...Array.from({ length: 6 }, (_, i) => ({ target: chatTarget(`p${i % 2}`, `c${i}`), make: (rev) => chat('', `c${i}`, rev, { body: `c${i}:${rev}:`.padEnd(20000 + (rev % 7) * 3000, 'x') }) })),
    { target: { kind: 'settings' }, make: (rev) => ({ storageRevision: rev, note: `s:${rev}`.padEnd(5000, 'y') }) },
    {
      target: { kind: 'manifest' },
      make: (rev) => ({ version: 2, projects: [{ id: 'p0', chatRefs: [{ id: 'c0' }] }], storageRevision: rev, note: `m:${rev}` }),
    },
  ].map((c) => ({ ...c, acked: 0, pending: null }));
  let acknowledged = 0;
  let server;

  const verify = async (call) => {
    for (const c of clients) {
      const res = await call('load', c.target);
      const allowed = [c.acked, c.pending].filter((r) => r !== null);
      if (c.acked === 0 && res.body.status === 'missing' && res.body.revision === undefined) {
        assert.equal(res.status, 200);
        c.pending = null;
        continue;
      }
      assert.equal(res.status, 200, JSON.stringify(res.body));
      assert.equal(res.body.status, 'healthy', JSON.stringify(c.target));
      assert.ok(allowed.includes(res.body.revision), `${JSON.stringify(c.target)}: loaded ${res.body.revision}, acked ${c.acked}, pending ${c.pending}`);
      assert.deepEqual(res.body.content, c.make(res.body.revision));
      c.acked = res.body.revision;
      c.pending = null;
    }
  };

  try {
    for (let round = 0; round <= KILLS; round++) {
      server = await startServer({ userData });
      const call = storage(server);
      await verify(call);
      if (round === KILLS) break;

      let stopped = false;
      let firstAck;
      const acked = new Promise((resolve) => { firstAck = resolve; });
      const run = async (c) => {
        while (!stopped) {
          const rev = c.acked + 1;
          c.pending = rev;
          let res;
          try {
            res = await call('commit', { ...c.target, expected_revision: c.acked, content: c.make(rev) });
          } catch {
            return; // the server is gone; the commit may or may not have landed
          }
          assert.equal(res.status, 200, JSON.stringify(res.body));
          c.acked = rev;
          c.pending = null;
          acknowledged++;
          firstAck();
        }
      };
      const running = clients.map(run);
      // The kill lands at a random point after the round's first acknowledged commit: on a
      // loaded machine a window counted from the start could end before any commit did.
      await within(acked, 60000, `an acknowledged commit in round ${round}`);
      await new Promise((r) => setTimeout(r, Math.random() * 400));
      server.child.kill('SIGKILL');
      stopped = true;
      await Promise.all(running);
      await server.exited;
      await fs.rm(server.tmp, { recursive: true, force: true });
    }

    // Nothing on disk is damaged: no quarantine, and every stored file and backup parses.
    const files = [];
    const walk = async (dir) => {
      for (const e of await fs.readdir(dir, { withFileTypes: true })) {
        const p = path.join(dir, e.name);
        if (e.isDirectory()) await walk(p);
        else files.push(p);
      }
    };
    await walk(path.join(userData, 'projects'));
    files.push(...(await fs.readdir(userData)).filter((n) => n.startsWith('settings.json')).map((n) => path.join(userData, n)));
    for (const n of await fs.readdir(path.join(userData, 'settings.json.backups'))) files.push(path.join(userData, 'settings.json.backups', n));
    assert.deepEqual(files.filter((f) => f.includes('.corrupt-')), []);
    for (const f of files.filter((f) => f.endsWith('.json'))) JSON.parse(await fs.readFile(f, 'utf8'));
    t.diagnostic(`${acknowledged} acknowledged commits from ${clients.length} concurrent clients across ${KILLS} SIGKILLs`);
  } finally {
    await server?.close();
    await fs.rm(userData, { recursive: true, force: true });
  }
});
