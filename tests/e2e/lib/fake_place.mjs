// A fake of the product service's edge on 127.0.0.1:0 holding one Studio place: its id
// and scripts (Studio path → {source, className}). Point the server at it with
// KAVRINO_SERVICE_URL = fake.url (the edge lives under "/edge"). It answers the MCP
// endpoint "/edge/mcp/<key>" with JSON-RPC tools/call:
//   kavrino_sourcecontrol_commitscript {path, content, oldContent}: writes content when
//   Studio holds oldContent; a script that differs fails with "… changed in Studio after
//   it was requested", an unknown one with "Error: Could not find <path>".
// statusFor(path, status, body) makes the next commit of that path answer an HTTP status.
import http from 'node:http';

export async function startFakePlace({ placeId = '4242', scripts = {} } = {}) {
  const place = { placeId, scripts: new Map(Object.entries(scripts)) };
  const calls = [];
  const statuses = new Map();

  const toolResult = (id, text, isError = false) => ({ jsonrpc: '2.0', id, result: { content: [{ type: 'text', text }], isError } });

  function commit(args) {
    const script = place.scripts.get(args.path);
    if (!script) return [`Error: Could not find ${args.path}`, true];
    if (args.oldContent !== undefined && args.oldContent !== script.source) {
      return [`Script ${args.path} changed in Studio after it was requested; request it again`, true];
    }
    script.source = args.content;
    return [`Committed ${args.path}`, false];
  }

  const server = http.createServer(async (req, res) => {
    let body = '';
    for await (const chunk of req) body += chunk;
    const m = /^\/edge\/mcp\/([^/?]+)$/.exec(req.url);
    if (req.method !== 'POST' || !m) {
      res.writeHead(404).end('not here');
      return;
    }
    let rpc;
    try { rpc = JSON.parse(body); } catch { res.writeHead(400).end('bad json'); return; }
    const args = rpc.params?.arguments ?? {};
    calls.push({ key: decodeURIComponent(m[1]), name: rpc.params?.name, raw: body, ...args });
    const scripted = statuses.get(args.path);
    if (scripted) {
      statuses.delete(args.path);
      res.writeHead(scripted.status, { 'Content-Type': 'text/plain' }).end(scripted.body);
      return;
    }
    let answer;
    if (rpc.method !== 'tools/call') {
      answer = { jsonrpc: '2.0', id: rpc.id, error: { code: -32601, message: `unknown method ${rpc.method}` } };
    } else if (rpc.params?.name === 'kavrino_sourcecontrol_commitscript') {
      const [text, isError] = commit(args);
      answer = toolResult(rpc.id, text, isError);
    } else {
      answer = toolResult(rpc.id, `unknown tool ${rpc.params?.name}`, true);
    }
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(answer));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    place,
    calls,
    source: (path) => place.scripts.get(path)?.source,
    statusFor: (path, status, body) => statuses.set(path, { status, body }),
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}
