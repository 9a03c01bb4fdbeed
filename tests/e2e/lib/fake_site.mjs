// The product's site as the Studio plugin auto-update and the analytics poster see it: a
// real HTTP server on loopback serving /plugin/version and /plugin/StudioPlugin.lua (each
// with its own status, a stall until released, or a body cut short), and recording every
// analytics POST with its headers.
import { createHash } from 'node:crypto';
import http from 'node:http';

// The key statement as the server recognises it: optional condition, the SetSetting call
// with any Lua string body, optional " end", and the white space after it.
const STATEMENT = /(?:if\s+not\s+plugin:GetSetting\(\s*"Kavrino_Identifier"\s*\)\s+then\s+)?plugin:SetSetting\(\s*"Kavrino_Identifier"\s*,\s*"(?:[^"\\]|\\[^\n])*"\s*\)(?:\s+end\b)?\s*/g;

export function stripKeyStatements(text) {
  return Buffer.from(Buffer.from(text).toString('latin1').replace(STATEMENT, ''), 'latin1');
}

// First 16 hex digits of SHA-256 over the text without key statements.
export function comparableHash(text) {
  return createHash('sha256').update(stripKeyStatements(text)).digest('hex').slice(0, 16);
}

export function luaEscape(key) {
  return key.replace(/\\/g, '\\\\').replace(/"/g, '\\"').replace(/\r/g, '\\r').replace(/\n/g, '\\n');
}

export function keyStatement(key) {
  const k = luaEscape(key.trim());
  return `if not plugin:GetSetting("Kavrino_Identifier") then plugin:SetSetting("Kavrino_Identifier", "${k}") end `;
}

export async function startFakeSite({ plugin = '--[[ Kavrino ]]\nreturn 1\n', version = '1.0.0' } = {}) {
  const site = {
    plugin,
    version,
    versionStatus: 200,
    pluginStatus: 200,
    truncatePlugin: false,
    stalled: null, // a promise every request waits on
    requests: [], // every request path, in order
    analytics: [], // { headers, body }
    waiters: new Set(),
  };
  const notify = () => { for (const w of site.waiters) w(); };
  const server = http.createServer(async (req, res) => {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    site.requests.push(req.url);
    if (req.method === 'POST' && req.url.endsWith('/analytics/ai-provider-event')) {
      site.analytics.push({ headers: req.headers, body: JSON.parse(Buffer.concat(chunks).toString('utf8')) });
      res.writeHead(200).end('{}');
      notify();
      return;
    }
    notify();
    if (site.stalled) await site.stalled;
    if (req.url === '/plugin/version') {
      const body = JSON.stringify({ version: site.version, hash: comparableHash(site.plugin) });
      res.writeHead(site.versionStatus, { 'Content-Type': 'application/json' }).end(body);
    } else if (req.url === '/plugin/StudioPlugin.lua') {
      const body = Buffer.from(site.plugin);
      if (site.truncatePlugin) {
        res.writeHead(site.pluginStatus, { 'Content-Length': String(body.length + 100) });
        res.write(body);
        res.socket.destroy();
        return;
      }
      res.writeHead(site.pluginStatus).end(body);
    } else {
      res.writeHead(404).end('not found');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  site.url = `http://127.0.0.1:${server.address().port}`;
  // Holds every request until the returned function is called.
  site.stall = () => {
    let release;
    site.stalled = new Promise((r) => { release = r; });
    return () => { site.stalled = null; release(); };
  };
  // Resolves once pred() holds, checked after every request.
  site.until = (pred, timeoutMs = 15000) => new Promise((resolve, reject) => {
    if (pred()) return resolve();
    const timer = setTimeout(() => { site.waiters.delete(check); reject(new Error(`fake site: condition not met; requests ${JSON.stringify(site.requests)}`)); }, timeoutMs);
    const check = () => { if (pred()) { clearTimeout(timer); site.waiters.delete(check); resolve(); } };
    site.waiters.add(check);
  });
  site.count = (p) => site.requests.filter((r) => r === p).length;
  site.close = () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); });
  return site;
}
