// A fake of the product service's edge on 127.0.0.1:0 holding one Studio place: its id
// and scripts (Studio path → {source, className}). Point the server at it with
// KAVRINO_SERVICE_URL = fake.url (the edge lives under "/edge"). It answers JSON-RPC on
// "/edge/mcp/<key>" and "/edge/httpmcpserver/<key>":
//   initialize; tools/list (the `tools` given) with result._metadata.placeId;
//   kavrino_sourcecontrol_commitscript {path, content, oldContent}: writes content when
//   Studio holds oldContent; a script that differs fails with "… changed in Studio after
//   it was requested", an unknown one with "Error: Could not find <path>";
//   kavrino_sourcecontrol_requestscript {path}: the source and scriptType (requestSource
//   may answer another version per call);
//   kavrino_sourcecontrol_createscript {path}: "CREATED: <path>";
//   kavrino_sourcecontrol_movescript {path, newPath}: moves the subtree, "Moved to: <newPath>";
//   kavrino_sourcecontrol_previewgrep {path}: {scriptType};
//   kavrino_edit_ctx_run_command {lua}: runs editCtx(place) when the wrapped Lua carries
//   a diff marker and answers "Script completed.\nOutput:\n\n" + marker + the changes;
//   any other tool: toolText(name, args) or "unknown tool <name>".
// hooks.hold(name, args), when set, is awaited before a tool call is answered.
// statusFor(path, status, body) makes the next call naming that path answer an HTTP status.
import http from 'node:http';

const MARKER = /__KAVRINO_SCRIPT_DIFFS__[0-9a-f]{24}__/;

export async function startFakePlace({ placeId = '4242', scripts = {}, tools = [] } = {}) {
  const place = { placeId, scripts: new Map(Object.entries(scripts).map(([p, s]) => [p, { ...s }])) };
  const calls = [];
  const statuses = new Map();
  const hooks = { requestSource: null, editCtx: null, toolText: null, hold: null };

  const toolResult = (id, text, isError = false, extra = {}) => ({ jsonrpc: '2.0', id, result: { content: [{ type: 'text', text }], isError, ...extra } });
  const under = (p, root) => p === root || p.startsWith(`${root}.`) || p.startsWith(`${root}[`);

  function commit(args) {
    const script = place.scripts.get(args.path);
    if (!script) return [`Error: Could not find ${args.path}`, true];
    if (args.oldContent !== undefined && args.oldContent !== script.source) {
      return [`Script ${args.path} changed in Studio after it was requested; request it again`, true];
    }
    script.source = args.content;
    return [`Committed ${args.path}`, false];
  }

  function editContext(id, lua) {
    const marker = MARKER.exec(lua ?? '')?.[0];
    const before = new Map([...place.scripts].map(([p, s]) => [p, s.source]));
    hooks.editCtx?.(place);
    if (!marker) return toolResult(id, 'Script completed.\nOutput:\n');
    const changes = [];
    for (const [p, s] of place.scripts) {
      if (before.get(p) !== s.source) {
        changes.push({ path: p, name: p.split('.').at(-1), className: s.className, originalContent: before.get(p) ?? '', editedContent: s.source });
      }
    }
    for (const [p, source] of before) {
      if (!place.scripts.has(p)) changes.push({ path: p, name: p.split('.').at(-1), className: 'Script', originalContent: source, editedContent: '', deleted: true });
    }
    return toolResult(id, `Script completed.\nOutput:\n\n${marker}${JSON.stringify({ changes })}`);
  }

  function call(id, name, args) {
    switch (name) {
      case 'kavrino_sourcecontrol_commitscript': {
        const [text, isError] = commit(args);
        return toolResult(id, text, isError);
      }
      case 'kavrino_sourcecontrol_requestscript': {
        const script = place.scripts.get(args.path);
        if (!script) return toolResult(id, `Error: Could not find ${args.path}`, true);
        const source = hooks.requestSource ? hooks.requestSource(args.path, script) : script.source;
        return toolResult(id, source, false, { scriptType: script.className });
      }
      case 'kavrino_sourcecontrol_createscript':
        place.scripts.set(args.path, { source: '-- New script created by Kavrino\n-- Replace this with your code\n', className: args.scriptType ?? 'Script' });
        return toolResult(id, `CREATED: ${args.path}`);
      case 'kavrino_sourcecontrol_movescript':
        for (const [p, s] of [...place.scripts]) {
          if (!under(p, args.path)) continue;
          place.scripts.delete(p);
          place.scripts.set(args.newPath + p.slice(args.path.length), s);
        }
        return toolResult(id, `Moved to: ${args.newPath}`);
      case 'kavrino_sourcecontrol_previewgrep':
        return toolResult(id, 'preview', false, { scriptType: place.scripts.get(args.path)?.className ?? 'Script' });
      case 'kavrino_edit_ctx_run_command':
        return editContext(id, args.lua);
      default: {
        const text = hooks.toolText?.(name, args);
        return text === undefined ? toolResult(id, `unknown tool ${name}`, true) : toolResult(id, text);
      }
    }
  }

  const server = http.createServer(async (req, res) => {
    let body = '';
    for await (const chunk of req) body += chunk;
    const m = /^\/edge\/(?:mcp|httpmcpserver)\/([^/?]+)(?:\?.*)?$/.exec(req.url);
    if (req.method !== 'POST' || !m) {
      res.writeHead(404).end('not here');
      return;
    }
    let rpc;
    try { rpc = JSON.parse(body); } catch { res.writeHead(400).end('bad json'); return; }
    const args = rpc.params?.arguments ?? {};
    calls.push({ key: decodeURIComponent(m[1]), method: rpc.method, name: rpc.params?.name, raw: body, ...args });
    const scripted = statuses.get(args.path);
    if (scripted) {
      statuses.delete(args.path);
      res.writeHead(scripted.status, { 'Content-Type': 'text/plain' }).end(scripted.body);
      return;
    }
    let answer;
    if (rpc.method === 'initialize') {
      answer = { jsonrpc: '2.0', id: rpc.id, result: { protocolVersion: rpc.params?.protocolVersion ?? '2025-06-18', capabilities: { tools: {} }, serverInfo: { name: 'fake place', version: '1.0.0' } } };
    } else if (rpc.method === 'tools/list') {
      answer = { jsonrpc: '2.0', id: rpc.id, result: { tools, _metadata: { placeId: place.placeId } } };
    } else if (rpc.method === 'tools/call') {
      await hooks.hold?.(rpc.params?.name, args);
      answer = call(rpc.id, rpc.params?.name, args);
    } else {
      answer = { jsonrpc: '2.0', id: rpc.id, error: { code: -32601, message: `unknown method ${rpc.method}` } };
    }
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(answer));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    place,
    calls,
    hooks,
    source: (path) => place.scripts.get(path)?.source,
    statusFor: (path, status, body) => statuses.set(path, { status, body }),
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}
