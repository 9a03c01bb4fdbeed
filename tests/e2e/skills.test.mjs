// The user's skills reaching the real Claude Code CLI: "set_skills" and the prompt's
// fingerprint, the set folder under the user data folder, the "## Skills" section the
// model sees and the Read of a SKILL.md it asks for, rewrites only of what changed, the
// restart of the CLI for a changed set, the notice for skills that cannot be written,
// and the import of the user's existing Claude skills.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { startServer, makeTempDir } from './lib/server.mjs';
import { startMockMessagesAPI, isConversation, lastUserText } from './lib/mock_messages_api.mjs';
import { CLI, missing, startWithCLI, turn, terminals } from './lib/claude_cli.mjs';
import { KEY } from './lib/mcp.mjs';

// The desktop's fingerprint: sha256 of JSON.stringify over the enabled skills with their
// files' keys sorted.
function fingerprint(list) {
  const enabled = list.filter((s) => s.enabled !== false).map((s) => ({
    slug: s.slug, name: s.name, description: s.description, builtin: !!s.builtin,
    files: Object.fromEntries(Object.keys(s.files ?? {}).sort().map((k) => [k, s.files[k]])),
  }));
  return crypto.createHash('sha256').update(JSON.stringify(enabled)).digest('hex');
}

const systemText = (req) => (typeof req.system === 'string' ? req.system : (req.system ?? []).map((b) => b.text).join(''));
const toolResults = (req) => (req.messages ?? []).flatMap((m) => (Array.isArray(m.content) ? m.content : [])).filter((b) => b.type === 'tool_result');
const skillFiles = (req) => [...systemText(req).matchAll(/File: "([^"]+)"/g)].map((m) => m[1]);

const LEVEL = { slug: 'level-design', name: 'Level design', description: 'Use for maps <&>', files: { 'SKILL.md': '---\nname: Level design\n---\nPlace spawn points first.\n', 'references/layout.md': 'grid' } };
const ODD = { slug: 'odd\u2028one', name: 'Odd \u00e9\u0007', description: '', files: { 'SKILL.md': 'odd text' } };
const OFF = { slug: 'off', name: 'Off', description: 'disabled', enabled: false, files: { 'SKILL.md': 'never' } };
const VFX = { slug: 'roblox-vfx', name: 'VFX', description: 'effects', builtin: true, files: { 'SKILL.md': 'vfx' } };
const SERVED = { slug: 'pkg-skill', name: 'Package skill', description: 'from the package', builtin: true, files: {} };

async function mtimes(dir) {
  const out = {};
  for (const e of await fs.readdir(dir, { recursive: true, withFileTypes: true })) {
    if (e.isFile()) {
      const p = path.join(e.parentPath ?? e.path, e.name);
      out[path.relative(dir, p)] = (await fs.stat(p)).mtimeMs;
    }
  }
  return out;
}

async function waitFor(check, what, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
const exists = (p) => fs.lstat(p).then(() => true, () => false);

describe('user skills with the real Claude Code CLI', { skip: missing }, () => {
  let api;
  let svc;
  let h;
  let skillsRoot;
  before(async () => {
    api = await startMockMessagesAPI({
      respond: (req) => {
        if (!isConversation(req)) return undefined;
        if (lastUserText(req) !== 'read the level skill') return undefined;
        if (toolResults(req).length) return [{ type: 'text', text: 'skill read' }];
        const file = skillFiles(req).find((f) => f.includes('/level-design/'));
        return [{ type: 'tool_use', id: 'toolu_read1', name: 'Read', input: { file_path: file } }];
      },
    });
    // The product's service: only the package, with one built-in skill.
    svc = http.createServer((req, res) => {
      if (req.url.startsWith('/edge/package')) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ version: '1', files: { '.claude/skills/pkg-skill/SKILL.md': '---\nname: Package skill\n---\nFrom the package.\n' } }));
        return;
      }
      res.writeHead(404);
      res.end();
    });
    await new Promise((r) => svc.listen(0, '127.0.0.1', r));
    h = await startWithCLI(api, { KAVRINO_SERVICE_URL: `http://127.0.0.1:${svc.address().port}` });
    skillsRoot = path.join(h.server.userData, 'skills');
  });
  after(async () => {
    await h?.close();
    await api?.close();
    if (svc) await new Promise((r) => { svc.closeAllConnections(); svc.close(r); });
  });

  test('a fingerprint after "set_skills" writes the set, lists it for the model and the Read returns the file', async () => {
    const list = [LEVEL, ODD, OFF, VFX, SERVED];
    const fp = fingerprint(list);
    h.ws.send(JSON.stringify({ type: 'set_skills', skills: list }));
    const msgs = await turn(h, 'chat-skills', 'read the level skill', { skills_fingerprint: fp, api_key: KEY });
    assert.deepEqual(terminals(msgs).map((m) => m.type), ['done'], JSON.stringify(msgs));
    assert.ok(!msgs.some((m) => m.type === 'skills_notice'), JSON.stringify(msgs));

    const setDir = path.join(skillsRoot, fp);
    assert.equal(await fs.readFile(path.join(setDir, 'level-design/SKILL.md'), 'utf8'), LEVEL.files['SKILL.md']);
    assert.equal(await fs.readFile(path.join(setDir, 'level-design/references/layout.md'), 'utf8'), 'grid');
    assert.deepEqual((await fs.readdir(setDir)).sort(), ['level-design', 'odd-one']);

    const req = api.requests.filter(isConversation).find((r) => lastUserText(r) === 'read the level skill');
    const system = systemText(req);
    assert.match(system, /\n\n## Skills\nThe user enabled these skills: instructions for how certain work should be done in their games\./);
    assert.ok(system.includes(`\n- Level design (level-design): Use for maps <&> File: "${setDir}/level-design/SKILL.md"`), system);
    assert.ok(system.includes(`\n- Odd \u00e9\u0007 (odd-one): No description. File: "${setDir}/odd-one/SKILL.md"`), system);
    assert.match(system, /\n- Package skill \(pkg-skill\): from the package File: "[^"]*\/kavrino-package-skills\/pkg-skill\/SKILL\.md"/);
    assert.ok(!system.includes('roblox-vfx') && !system.includes('disabled'), system);

    const withResult = api.requests.filter((r) => isConversation(r) && toolResults(r).length);
    assert.equal(withResult.length, 1);
    assert.match(JSON.stringify(toolResults(withResult[0])[0].content), /Place spawn points first\./);
  });

  test('repeats rewrite nothing and keep the CLI; a changed list restarts it', async () => {
    const list = [LEVEL, ODD];
    const fp = fingerprint(list);
    await turn(h, 'chat-repeat', 'one', { skills: list });
    const setDir = path.join(skillsRoot, fp);
    const first = await mtimes(setDir);
    const launches = h.launches().length;
    await turn(h, 'chat-repeat', 'two', { skills: list });
    await turn(h, 'chat-repeat', 'three', { skills_fingerprint: fp });
    assert.deepEqual(await mtimes(setDir), first);
    assert.equal(h.launches().length, launches, 'an unchanged set keeps the CLI');

    const changed = [{ ...LEVEL, files: { ...LEVEL.files, 'references/layout.md': 'rows' } }, ODD];
    const msgs = await turn(h, 'chat-repeat', 'four', { skills: changed });
    assert.deepEqual(terminals(msgs).map((m) => m.type), ['done']);
    assert.equal(h.launches().length, launches + 1, 'a changed set restarts the CLI');
  });

  test('an unknown fingerprint without a list runs without a section', async () => {
    const msgs = await turn(h, 'chat-unknown', 'plain', { skills_fingerprint: 'f'.repeat(64) });
    assert.deepEqual(terminals(msgs).map((m) => m.type), ['done']);
    await h.server.waitForLog(`[SKILLS] Prompt names unknown skills_fingerprint ${'f'.repeat(12)} without a list; no skills index this turn`);
    const req = api.requests.filter(isConversation).find((r) => lastUserText(r) === 'plain');
    assert.ok(!systemText(req).includes('## Skills'));
  });

  test('a link planted at the set folder: nothing written through it, a notice, the turn runs', async () => {
    const list = [{ ...LEVEL, slug: 'trap' }];
    const fp = fingerprint(list);
    const victim = path.join(h.top, 'victim');
    await fs.mkdir(victim);
    await fs.mkdir(skillsRoot, { recursive: true });
    await fs.symlink(victim, path.join(skillsRoot, fp));
    const msgs = await turn(h, 'chat-link', 'go', { skills: list });
    assert.deepEqual(terminals(msgs).map((m) => m.type), ['done']);
    const notices = msgs.filter((m) => m.type === 'skills_notice');
    assert.equal(notices.length, 1, JSON.stringify(msgs));
    const content = typeof notices[0].content === 'string' ? JSON.parse(notices[0].content) : notices[0].content;
    assert.deepEqual(Object.keys(content), ['reason', 'skills', 'text']);
    assert.equal(content.reason, `skills path ${JSON.stringify(fp)} is a link or not a folder`);
    assert.deepEqual(content.skills, ['Level design']);
    assert.equal(content.text, 'The skill "Level design" couldn\'t be set up on this computer, so the AI can\'t use it this turn.');
    assert.deepEqual(await fs.readdir(victim), []);
  });

  test('two chats prompting at once with one new list both run with every skill', async () => {
    const list = [];
    for (let i = 0; i < 20; i++) list.push({ slug: `s${i}`, name: `S${i}`, description: 'd', files: { 'SKILL.md': `skill ${i}`.repeat(500), 'references/r.md': 'r'.repeat(2000) } });
    const [a, b] = await Promise.all([turn(h, 'chat-a', 'go a', { skills: list }), turn(h, 'chat-b', 'go b', { skills: list })]);
    for (const msgs of [a, b]) {
      assert.deepEqual(terminals(msgs).map((m) => m.type), ['done']);
      assert.ok(!msgs.some((m) => m.type === 'skills_notice'), JSON.stringify(msgs));
    }
    for (const prompt of ['go a', 'go b']) {
      const req = api.requests.filter(isConversation).find((r) => lastUserText(r) === prompt);
      assert.equal(skillFiles(req).length, 20);
    }
  });

  test('nine distinct unpinned lists drop the oldest set folder', async () => {
    const fps = [];
    for (let i = 0; i < 9; i++) {
      const list = [{ slug: `only${i}`, name: `Only ${i}`, description: '', files: { 'SKILL.md': `${i}` } }];
      fps.push(fingerprint(list));
      h.ws.send(JSON.stringify({ type: 'set_skills', skills: list }));
    }
    await waitFor(() => exists(path.join(skillsRoot, fps[8], 'only8/SKILL.md')), 'the last set folder');
    await waitFor(async () => !(await exists(path.join(skillsRoot, fps[0]))), 'the oldest set folder to go');
    assert.ok(await exists(path.join(skillsRoot, fps[1])));
  });
});

// The CLI's own list of skills for a home: the reference for what the import offers.
async function cliSkills(home, configDir, cwd) {
  const api = await startMockMessagesAPI();
  try {
    const env = { ...process.env, HOME: home, CLAUDE_CONFIG_DIR: configDir, XDG_CONFIG_HOME: path.join(home, '.config'), TMPDIR: path.join(home, 'tmp'), ANTHROPIC_BASE_URL: api.url, ANTHROPIC_AUTH_TOKEN: 'mock', IS_SANDBOX: '1', CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1' };
    await fs.mkdir(env.TMPDIR, { recursive: true });
    const child = spawn(CLI, ['-p', 'hi', '--output-format', 'stream-json', '--verbose'], { env, cwd, stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    await new Promise((r) => child.on('exit', r));
    const init = out.split('\n').filter(Boolean).map((l) => JSON.parse(l)).find((m) => m.type === 'system' && m.subtype === 'init');
    return init?.skills ?? [];
  } finally {
    await api.close();
  }
}

describe('GET /skills/claude-import', { skip: missing }, () => {
  let top;
  let server;
  let observe;
  const home = () => path.join(top, 'home');
  const config = () => path.join(home(), '.claude');
  before(async () => {
    top = await makeTempDir();
    const skills = path.join(config(), 'skills');
    const write = async (rel, text) => {
      await fs.mkdir(path.dirname(path.join(skills, rel)), { recursive: true });
      await fs.writeFile(path.join(skills, rel), text);
    };
    await write('good/SKILL.md', '---\nname: good\ndescription: A good skill\n---\nbody\n');
    await write('good/references/more.md', 'more');
    await write('other/SKILL.md', '---\ndescription: Only a description\n---\n');
    await write('lower/skill.md', '---\nname: lower\ndescription: lower-case file\n---\n');
    await write('plain/SKILL.md', 'no front matter\n');
    await write('loose.md', 'loose');
    await fs.mkdir(path.join(top, 'outside'));
    await fs.writeFile(path.join(top, 'outside', 'SKILL.md'), '---\nname: x\n---\n');
    await fs.symlink(path.join(top, 'outside'), path.join(skills, 'linked-out'));
    const env = { HOME: home(), CLAUDE_CONFIG_DIR: undefined, XDG_CONFIG_HOME: path.join(top, 'xdg'), CODEX_HOME: path.join(top, 'codex') };
    server = await startServer({ env });
    observe = await startServer({ mode: 'observe', env });
  });
  after(async () => {
    await server?.close();
    await observe?.close();
    if (top) await fs.rm(top, { recursive: true, force: true });
  });

  test('offers what the CLI lists plus a skill.md-only folder, with reasons for the rest', async () => {
    const res = await server.request({ path: '/skills/claude-import?project_dir=relative', headers: ['X-Kavrino-Local-Token', server.token()] });
    assert.equal(res.status, 200, res.body);
    const body = JSON.parse(res.body);
    assert.equal(body.success, true);
    assert.deepEqual(body.sources, [{ scope: 'user', path: path.join(config(), 'skills'), found: true }]);

    // The CLI follows a link out of its skills folder; the import never does.
    const ours = ['good', 'other', 'lower', 'plain'];
    const listed = (await cliSkills(home(), config(), top)).filter((s) => ours.includes(s));
    const offered = body.skills.map((s) => s.folder);
    assert.deepEqual(offered.sort(), [...listed, 'lower'].sort());
    const good = body.skills.find((s) => s.folder === 'good');
    assert.deepEqual(good.entries.map((e) => e.path), ['good/SKILL.md', 'good/references/more.md']);
    assert.equal(body.skills.find((s) => s.folder === 'lower').entries[0].path, 'lower/SKILL.md');
    assert.deepEqual(body.skipped.map((s) => [s.folder, s.reason]).sort(), [
      ['linked-out', 'It is a link to a folder outside the skills folder.'],
      ['loose.md', 'It is a loose file, not a skill folder with a SKILL.md.'],
      ['plain', "Its SKILL.md has no name or description header, so it isn't a Claude skill."],
    ]);
  });

  test('needs the token in every mode and only answers GET', async () => {
    for (const s of [server, observe]) {
      const res = await s.request({ path: '/skills/claude-import' });
      assert.equal(res.status, 401);
      assert.equal(res.headers['www-authenticate'], 'KavrinoLocal');
      assert.equal(res.body, 'local authentication required\n');
    }
    const post = await server.request({ method: 'POST', path: '/skills/claude-import', headers: ['X-Kavrino-Local-Token', server.token()] });
    assert.equal(post.status, 405);
    assert.equal(post.body, 'Method not allowed\n');
  });
});
