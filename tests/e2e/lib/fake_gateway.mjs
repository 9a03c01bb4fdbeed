// The product site's API as the Blender sandbox sees it, on 127.0.0.1: a scripted
// "/desktop-runtime-config" and a record of every "/analytics/ai-provider-event" post.
// Point KAVRINO_CODEX_AI_API_BASE_URL at `aiBase`; the site API base is `url` + "/api".
// The AI gateway's "/api/ai/responses" records every request (`responses`: url, query,
// headers, body) and answers what `state.respond(body, n)` picks: an answer of the mock
// Responses API, or { status, aiError, body } for a rejection with "X-Kavrino-AI-Error".
// "/api/ai/credits/request" records every lookup (`lookups`: query, headers) and answers
// what `state.credits(turnID, n)` picks: { found, credits_charged }, or a status alone.
// "/api/ai/credits/waive" records every waiver request (`waivers`: headers, body) and
// answers what `state.waive(body, n)` picks: a JSON answer, or a status alone.
import http from 'node:http';
import { writeResponsesAnswer, lastUserText } from './mock_responses_api.mjs';

export async function fakeGateway(cleanups, { runtimeConfig = {} } = {}) {
  const events = [];
  const responses = [];
  const lookups = [];
  const waivers = [];
  const held = new Set();
  const state = { runtimeConfig, down: false, waiters: [], respond: () => undefined, credits: () => ({ status: 404 }), waive: () => ({ status: 404 }) };
  const server = http.createServer(async (req, res) => {
    let body = '';
    for await (const chunk of req) body += chunk;
    if (state.down) { res.writeHead(503); res.end(); return; }
    const u = new URL(req.url, 'http://gateway');
    if (u.pathname === '/api/ai/responses') {
      let parsed = {};
      try { parsed = JSON.parse(body); } catch {}
      responses.push({ method: req.method, url: req.url, query: u.search.slice(1), headers: req.headers, body: parsed });
      for (const w of state.waiters.splice(0)) w();
      let answer = await state.respond(parsed, responses.length);
      if (answer === undefined) answer = { text: `pong ${lastUserText(parsed)}` };
      if (answer.status) {
        res.writeHead(answer.status, { 'Content-Type': 'application/json', ...(answer.aiError ? { 'X-Kavrino-AI-Error': answer.aiError } : {}) });
        res.end(answer.body ?? '');
        return;
      }
      await writeResponsesAnswer(res, answer, responses.length, held);
      return;
    }
    if (req.method === 'GET' && u.pathname === '/api/ai/credits/request') {
      lookups.push({ query: u.search.slice(1), headers: req.headers });
      const answer = await state.credits(u.searchParams.get('turn_id'), lookups.length);
      res.writeHead(answer.status ?? 200, { 'Content-Type': 'application/json' });
      res.end(answer.status ? '{}' : JSON.stringify(answer));
      for (const w of state.waiters.splice(0)) w();
      return;
    }
    if (req.method === 'POST' && u.pathname === '/api/ai/credits/waive') {
      let parsed = {};
      try { parsed = JSON.parse(body); } catch {}
      waivers.push({ headers: req.headers, body: parsed });
      const answer = await state.waive(parsed, waivers.length);
      res.writeHead(answer.status ?? 200, { 'Content-Type': 'application/json' });
      res.end(answer.status ? '{}' : JSON.stringify(answer));
      for (const w of state.waiters.splice(0)) w();
      return;
    }
    if (req.method === 'GET' && req.url === '/api/desktop-runtime-config') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(state.runtimeConfig));
      return;
    }
    if (req.method === 'POST' && req.url === '/api/analytics/ai-provider-event') {
      events.push({ key: req.headers['x-kavrino-api-key'], body: JSON.parse(body) });
      for (const w of state.waiters.splice(0)) w();
      res.writeHead(200);
      res.end('{}');
      return;
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  cleanups.push(() => new Promise((resolve) => {
    for (const r of held) r.destroy();
    server.closeAllConnections();
    server.close(resolve);
  }));
  const url = `http://127.0.0.1:${server.address().port}`;
  // Resolves with the first recorded event whose reason matches.
  async function event(reason) {
    for (;;) {
      const found = events.find((e) => e.body.reason === reason);
      if (found) return found;
      await new Promise((resolve) => state.waiters.push(resolve));
    }
  }
  // Resolves once n requests reached /api/ai/responses.
  async function responsesCount(n) {
    while (responses.length < n) await new Promise((resolve) => state.waiters.push(resolve));
  }
  // Resolves once n lookups were answered.
  async function lookupsCount(n) {
    while (lookups.length < n) await new Promise((resolve) => state.waiters.push(resolve));
  }
  return { url, aiBase: `${url}/api/ai`, events, responses, lookups, waivers, state, event, responsesCount, lookupsCount };
}
