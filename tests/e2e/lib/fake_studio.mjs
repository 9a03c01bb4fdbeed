// A fake Roblox Studio built-in MCP server on `ws`: it dials the hub's "/studio" and
// answers the hub's MCP client the way Studio does (initialize, tools/list, tools/call),
// with knobs for the faults a real Studio shows: silence, errors, late or odd replies,
// a closed socket, a stalled handshake.
import WebSocket from 'ws';

export const INPUT_TOOLS = [
  { name: 'user_mouse_input', description: 'Mouse input', inputSchema: { type: 'object', properties: { actions: { type: 'array' } } } },
  { name: 'user_keyboard_input', description: 'Keyboard input', inputSchema: { type: 'object', properties: { actions: { type: 'array' } } } },
];
export const DEFAULT_TOOLS = [
  ...INPUT_TOOLS,
  {
    name: 'search_asset',
    description: 'Search the creator store',
    inputSchema: { type: 'object', properties: { query: { type: 'string' }, studio_id: { type: 'string', description: 'Studio' } }, required: ['query', 'studio_id'] },
  },
  { name: 'insert_asset', description: 'Insert an asset', inputSchema: { type: 'object', properties: { asset_id: { type: 'number' } }, required: ['asset_id'] } },
  { name: 'echo', description: 'Echo', inputSchema: { type: 'object' } },
];

// onCall(params, rawFrame) returns one of: { result }, { error }, { raw: text },
// { silence: true }, { close: true }, optionally with delayMs.
export async function connectStudio(hubAddr, { tools = DEFAULT_TOOLS, onCall, headers = {}, handshake = {} } = {}) {
  const ws = new WebSocket(`ws://${hubAddr}/studio`, { headers });
  const frames = [];
  const calls = [];
  const waiters = new Set();
  const studio = {
    ws, frames, calls,
    onCall: onCall ?? ((params) => ({ result: { content: [{ type: 'text', text: JSON.stringify(params.arguments ?? {}) }] } })),
    send: (raw) => ws.send(raw),
    close: () => new Promise((resolve) => {
      if (ws.readyState === WebSocket.CLOSED) return resolve();
      ws.once('close', resolve);
      ws.terminate();
    }),
    // Resolves with the next frame (parsed) for which pred holds.
    next(pred) {
      return new Promise((resolve) => {
        const hit = frames.find((f) => pred(f.json));
        if (hit) return resolve(hit.json);
        const w = (f) => { if (pred(f.json)) { waiters.delete(w); resolve(f.json); } };
        waiters.add(w);
      });
    },
  };
  const reply = (id, body) => ws.send(JSON.stringify({ type: 'json_rpc', jsonrpc: '2.0', id, ...body }));
  ws.on('message', async (data) => {
    const raw = data.toString();
    const json = JSON.parse(raw);
    const entry = { raw, json };
    frames.push(entry);
    for (const w of [...waiters]) w(entry);
    if (json.method === 'initialize') {
      if (handshake.initialize === 'silence') return;
      if (handshake.initialize === 'error') return reply(json.id, { error: { code: -32603, message: 'not now' } });
      return reply(json.id, { result: { protocolVersion: '2024-11-05', capabilities: { tools: {} }, serverInfo: { name: 'studio', version: '1' } } });
    }
    if (json.method === 'tools/list') {
      if (handshake.holdToolsList) await handshake.holdToolsList;
      return reply(json.id, { result: { tools } });
    }
    if (json.method === 'tools/call') {
      calls.push(entry);
      const answer = await studio.onCall(json.params, raw);
      if (answer.delayMs) await new Promise((r) => setTimeout(r, answer.delayMs));
      if (answer.close) return ws.terminate();
      if (answer.silence) return;
      if (answer.raw !== undefined) return ws.send(answer.raw);
      return reply(json.id, answer.error ? { error: answer.error } : { result: answer.result });
    }
  });
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('unexpected-response', (req, res) => reject(new Error(`studio upgrade refused: ${res.statusCode}`)));
    ws.once('error', reject);
  });
  return studio;
}

// A "/proxy" client: the agents' plain JSON-RPC or StudioMCP.exe's envelopes.
export async function connectProxy(hubAddr, { token, protocols } = {}) {
  const offered = protocols ?? (token ? ['kavrino.v1', `kavrino.auth.${token}`] : ['kavrino.v1']);
  const ws = new WebSocket(`ws://${hubAddr}/proxy`, offered);
  const inbox = [];
  const waiters = [];
  ws.on('message', (d) => {
    const m = JSON.parse(d.toString());
    const w = waiters.shift();
    if (w) w(m);
    else inbox.push(m);
  });
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('unexpected-response', (req, res) => reject(Object.assign(new Error(`proxy upgrade refused: ${res.statusCode}`), { status: res.statusCode })));
    ws.once('error', reject);
  });
  return {
    ws,
    protocol: ws.protocol,
    next: () => (inbox.length ? Promise.resolve(inbox.shift()) : new Promise((r) => waiters.push(r))),
    async call(msg) {
      ws.send(typeof msg === 'string' ? msg : JSON.stringify(msg));
      return this.next();
    },
    close: () => new Promise((resolve) => {
      if (ws.readyState === WebSocket.CLOSED) return resolve();
      ws.once('close', resolve);
      ws.terminate();
    }),
  };
}
