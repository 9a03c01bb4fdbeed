// A mock of the model's Messages API (streaming server-sent events) on 127.0.0.1, for the
// real Claude Code CLI. Every request is recorded. By default a prompt is answered
// "pong <prompt>"; `respond(req, nth)` may return a list of content blocks instead
// (text or tool_use), or 'stall' to start an answer and hold it until close().
import http from 'node:http';

const sse = (event, data) => `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`;

// The text of the last user text block: the prompt (tool results carry no text block).
export function lastUserText(req) {
  let text = '';
  for (const m of req.messages ?? []) {
    if (m.role !== 'user') continue;
    if (typeof m.content === 'string') text = m.content;
    else for (const b of m.content ?? []) if (b.type === 'text') text = b.text;
  }
  return text;
}

// Requests of the conversation itself: the CLI also asks the model for side tasks (titles,
// topic checks) whose requests carry no tools.
export const isConversation = (req) => Array.isArray(req.tools) && req.tools.length > 0;

export async function startMockMessagesAPI({ respond = () => undefined } = {}) {
  const requests = [];
  const stalled = new Set();
  const stallWaiters = [];
  const server = http.createServer(async (req, res) => {
    let body = '';
    for await (const chunk of req) body += chunk;
    if (req.method !== 'POST' || !req.url.startsWith('/v1/messages') || req.url.startsWith('/v1/messages/count_tokens')) {
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ type: 'error', error: { type: 'not_found_error', message: 'not here' } }));
      return;
    }
    const parsed = JSON.parse(body);
    requests.push(parsed);
    const prompt = lastUserText(parsed);
    let blocks = await respond(parsed, requests.length);
    if (blocks === undefined) blocks = prompt === 'slow' ? 'stall' : [{ type: 'text', text: `pong ${prompt}` }];
    if (parsed.stream === false) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({
        id: 'msg_mock', type: 'message', role: 'assistant', model: parsed.model,
        content: blocks === 'stall' ? [] : blocks, stop_reason: 'end_turn', stop_sequence: null,
        usage: { input_tokens: 3, output_tokens: 2 },
      }));
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    res.write(sse('message_start', {
      type: 'message_start',
      message: {
        id: `msg_mock${requests.length}`, type: 'message', role: 'assistant', model: parsed.model, content: [],
        stop_reason: null, stop_sequence: null, usage: { input_tokens: 3, output_tokens: 1 },
      },
    }));
    if (blocks === 'stall') {
      res.write(sse('content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }));
      res.write(sse('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'thinking slowly' } }));
      stalled.add(res);
      res.on('close', () => stalled.delete(res));
      for (const w of stallWaiters.splice(0)) w();
      return;
    }
    let stopReason = 'end_turn';
    blocks.forEach((b, index) => {
      if (b.type === 'tool_use') {
        stopReason = 'tool_use';
        res.write(sse('content_block_start', { type: 'content_block_start', index, content_block: { type: 'tool_use', id: b.id, name: b.name, input: {} } }));
        res.write(sse('content_block_delta', { type: 'content_block_delta', index, delta: { type: 'input_json_delta', partial_json: JSON.stringify(b.input ?? {}) } }));
      } else {
        res.write(sse('content_block_start', { type: 'content_block_start', index, content_block: { type: 'text', text: '' } }));
        res.write(sse('content_block_delta', { type: 'content_block_delta', index, delta: { type: 'text_delta', text: b.text } }));
      }
      res.write(sse('content_block_stop', { type: 'content_block_stop', index }));
    });
    res.write(sse('message_delta', { type: 'message_delta', delta: { stop_reason: stopReason, stop_sequence: null }, usage: { output_tokens: 2 } }));
    res.write(sse('message_stop', { type: 'message_stop' }));
    res.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    // Resolves once an answer is held open.
    stalled: () => new Promise((resolve) => (stalled.size ? resolve() : stallWaiters.push(resolve))),
    close: () => new Promise((resolve) => {
      for (const res of stalled) res.destroy();
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}
