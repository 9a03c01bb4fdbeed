// The product site's API as the Blender sandbox sees it, on 127.0.0.1: a scripted
// "/desktop-runtime-config" and a record of every "/analytics/ai-provider-event" post.
// Point KAVRINO_CODEX_AI_API_BASE_URL at `aiBase`; the site API base is `url` + "/api".
import http from 'node:http';

export async function fakeGateway(cleanups, { runtimeConfig = {} } = {}) {
  const events = [];
  const state = { runtimeConfig, down: false, waiters: [] };
  const server = http.createServer(async (req, res) => {
    let body = '';
    for await (const chunk of req) body += chunk;
    if (state.down) { res.writeHead(503); res.end(); return; }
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
  cleanups.push(() => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }));
  const url = `http://127.0.0.1:${server.address().port}`;
  // Resolves with the first recorded event whose reason matches.
  async function event(reason) {
    for (;;) {
      const found = events.find((e) => e.body.reason === reason);
      if (found) return found;
      await new Promise((resolve) => state.waiters.push(resolve));
    }
  }
  return { url, aiBase: `${url}/api/ai`, events, state, event };
}
