// A broken user config.toml with the real Codex CLI: a credits chat restarts its
// app-server in a recovery home and says so once; an own-key chat gets the fix; the
// service hears of each outcome once; the user's file is never touched.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { startMockResponsesAPI } from './lib/mock_responses_api.mjs';
import { startWithCodex, codexMissing, startFakeService } from './lib/codex.mjs';

const KEY = 'kavrino_test_e2eRecoveryKey0123456789';

// The product's site: its AI gateway passes model requests to the mock Responses API;
// its analytics endpoint records events.
async function startSite(api) {
  const events = [];
  const server = http.createServer(async (req, res) => {
    if (req.method === 'POST' && req.url.startsWith('/api/ai/responses')) {
      const target = new URL(api.url);
      const up = http.request({ host: target.hostname, port: target.port, method: 'POST', path: '/v1/responses',
        headers: req.headers }, (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      });
      req.pipe(up);
      return;
    }
    let body = '';
    for await (const chunk of req) body += chunk;
    if (req.method === 'POST' && req.url === '/api/analytics/ai-provider-event') {
      events.push({ key: req.headers['x-kavrino-api-key'], body: JSON.parse(body) });
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('{}');
      return;
    }
    res.writeHead(404, { 'Content-Type': 'application/json' });
    res.end('{}');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    events,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

describe('Codex configuration recovery with the real Codex CLI', { skip: codexMissing() }, () => {
  let api;
  let service;
  let site;
  before(async () => {
    api = await startMockResponsesAPI();
    service = await startFakeService();
    site = await startSite(api);
  });
  after(async () => {
    await site?.close();
    await api?.close();
    await service?.close();
  });

  let index = 0;
  function prompt(h, chat, text, credits, extra = {}) {
    index += 1;
    h.ws.send(JSON.stringify({ type: 'prompt', provider: 'codex', session_id: chat, api_key: KEY, project_dir: h.project,
      prompt: text, model: 'gpt-5.4', message_index: index, use_kavrino_credits: credits, ...extra }));
  }
  const terminal = (h, chat) =>
    h.ws.next((m) => m.session_id === chat && ['done', 'error', 'stopped'].includes(m.type), 90000);
  const notices = (h) => h.ws.all.filter((m) => m.type === 'claude_session_notice');
  // Events arrive on a task of their own: wait for n, then a little for any extra one.
  async function eventsAfter(n) {
    for (let i = 0; i < 200 && site.events.length < n; i += 1) await new Promise((r) => setTimeout(r, 50));
    return site.events;
  }

  test('credits chats recover in a recovery home and own-key chats are told how to fix the file', async () => {
    const h = await startWithCodex(api, { service: service.url, env: {
      KAVRINO_CODEX_CONFIG_RECOVERY: 'force',
      KAVRINO_CODEX_AI_API_BASE_URL: `${site.url}/api/ai`,
    } });
    try {
      const config = path.join(h.codexHome, 'config.toml');
      const good = await fs.readFile(config, 'utf8');
      const broken = `${good.split('\n')[0]}\n${good}`;  // the model line twice: a duplicate at line 2
      await fs.writeFile(config, broken);

      const modelCalls = api.requests.length;
      prompt(h, 'credits-1', 'first', true);
      const first = await terminal(h, 'credits-1');
      assert.equal(first.type, 'done', JSON.stringify(first));
      const home = path.join(h.userData, 'codex-config-recovery', 'home-1');
      assert.match(h.server.stderr, /\[CODEX\]\[CONFIG\] Credits launch in the recovery Codex home \(user config\.toml: duplicate\)/);
      assert.ok((await fs.lstat(path.join(home, 'sessions'))).isSymbolicLink());
      assert.ok(api.requests.length > modelCalls);
      let got = notices(h);
      assert.equal(got.length, 1);
      const { text } = got[0].content;
      assert.ok(text.startsWith("Codex can't use your settings file config.toml in your Codex folder (the CODEX_HOME setting) at line 2, column 1: a setting is listed twice. This Kavrino Credits chat runs without your own Codex settings"), text);
      let events = await eventsAfter(1);
      assert.equal(events.length, 1);
      assert.equal(events[0].key, KEY);
      assert.equal(events[0].body.reason, 'codex_config_unreadable_credits_recovered');
      assert.equal(events[0].body.use_kavrino_credits, true);
      assert.equal(events[0].body.source_mode, 'linux');
      assert.equal(events[0].body.route_priority, 'duplicate');
      assert.equal(events[0].body.duration_ms, 2);

      prompt(h, 'credits-1', 'second', true, { codex_thread_id: first.codex_thread_id, has_history: true });
      const second = await terminal(h, 'credits-1');
      assert.equal(second.type, 'done', JSON.stringify(second));
      assert.equal(notices(h).length, 1);

      prompt(h, 'credits-2', 'another chat', true);
      assert.equal((await terminal(h, 'credits-2')).type, 'done');
      assert.equal(notices(h).length, 2);

      const beforeOwn = api.requests.length;
      prompt(h, 'own-key', 'mine', false);
      const own = await terminal(h, 'own-key');
      assert.equal(own.type, 'error');
      assert.ok(own.error.startsWith("Codex can't start this chat: your settings file config.toml in your Codex folder (the CODEX_HOME setting) can't be used at line 2, column 1 (a setting is listed twice)."), own.error);
      assert.ok(own.error.endsWith('(codex_config_unreadable)'));
      assert.equal(api.requests.length, beforeOwn);

      events = await eventsAfter(2);
      assert.equal(events.length, 2, JSON.stringify(events));
      assert.equal(events[1].body.reason, 'codex_config_unreadable_byok_blocked');
      assert.equal(events[1].body.use_kavrino_credits, false);
      assert.equal(await fs.readFile(config, 'utf8'), broken);

      // Fixed: the next launch uses the user's own home again.
      await fs.writeFile(config, good);
      prompt(h, 'credits-3', 'fixed', true);
      assert.equal((await terminal(h, 'credits-3')).type, 'done');
      assert.match(h.server.stderr, /the user's config\.toml changed; using it again/);
      assert.equal(notices(h).length, 2);
    } finally {
      await h.close();
    }
  });
});
