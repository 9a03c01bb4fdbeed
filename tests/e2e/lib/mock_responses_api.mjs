// A mock of the model's Responses API (server-sent events) on 127.0.0.1, for the real
// Codex CLI configured with it as a custom provider. Every request is recorded.
// `respond(req, nth)` picks the answer of one request:
//   undefined                     the text "pong <last user text>"
//   { text }                      one message, streamed as one delta
//   { deltas: [..] }              one message streamed in pieces
//   { reasoning: [[..], ..], ... } before the message, a reasoning item whose summary
//                                 parts stream in the listed pieces
//   { calls: [{ name, namespace?, args }] }  function calls (a namespace names an MCP
//                                 server's tool the way the CLI lists it: mcp__<ns>;
//                                 `toolNamespace` is written as given, for the CLI's own
//                                 namespaced tools such as multi_agent_v1)
//   { status, body }              an HTTP failure
//   { failed: { code, message } } the stream ends with "response.failed"
// `metadata` in an answer rides on its "response.completed"; `headers` go on its head.
//   'stall'                       start the stream and hold it until close()
//   'drop'                        start the stream and cut the connection
import http from 'node:http';

const sse = (data) => `event: ${data.type}\ndata: ${JSON.stringify(data)}\n\n`;

// The text of the last user input item.
export function lastUserText(req) {
  let text = '';
  for (const item of Array.isArray(req.input) ? req.input : []) {
    if (item.role !== 'user') continue;
    for (const c of item.content ?? []) if (c.type === 'input_text') text = c.text;
  }
  return text;
}

// Streams one answer (see above; not a status) as server-sent events on res: the
// builders the mock uses, for other fakes that speak the Responses API. A 'stall' answer
// is added to held until its connection closes; `hold` (a promise) in an answer holds
// the stream open after its first delta until it settles.
export async function writeResponsesAnswer(res, answer, n, held = new Set()) {
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache', ...(answer?.headers ?? {}) });
  const id = `resp_mock${n}`;
  res.write(sse({ type: 'response.created', response: { id, status: 'in_progress', output: [] } }));
  if (answer.failed) {
    res.end(sse({ type: 'response.failed', response: { id, status: 'failed', output: [], error: answer.failed } }));
    return;
  }
  if (answer === 'stall' || answer === 'drop') {
    res.write(sse({ type: 'response.output_item.added', output_index: 0, item: { type: 'message', id: `msg_${n}`, role: 'assistant', content: [] } }));
    if (answer === 'drop') { res.socket.destroy(); return; }
    held.add(res);
    res.on('close', () => held.delete(res));
    return;
  }
  const output = [];
  if (answer.calls) {
    answer.calls.forEach((c, i) => {
      // The CLI lists an MCP server's tools in a namespace "mcp__<server>" and expects the
      // call to name it.
      const item = { type: 'function_call', id: `fc_${n}_${i}`, call_id: `call_${n}_${i}`, name: c.name,
        ...(c.namespace ? { namespace: `mcp__${c.namespace}` } : {}),
        ...(c.toolNamespace ? { namespace: c.toolNamespace } : {}), arguments: JSON.stringify(c.args ?? {}) };
      res.write(sse({ type: 'response.output_item.added', output_index: i, item }));
      res.write(sse({ type: 'response.output_item.done', output_index: i, item }));
      output.push(item);
    });
  } else {
    let at = 0;
    if (answer.reasoning) {
      const rid = `rs_${n}`;
      res.write(sse({ type: 'response.output_item.added', output_index: at, item: { type: 'reasoning', id: rid, summary: [] } }));
      answer.reasoning.forEach((pieces, si) => {
        res.write(sse({ type: 'response.reasoning_summary_part.added', item_id: rid, output_index: at, summary_index: si, part: { type: 'summary_text', text: '' } }));
        for (const d of pieces) res.write(sse({ type: 'response.reasoning_summary_text.delta', item_id: rid, output_index: at, summary_index: si, delta: d }));
        res.write(sse({ type: 'response.reasoning_summary_text.done', item_id: rid, output_index: at, summary_index: si, text: pieces.join('') }));
      });
      const item = { type: 'reasoning', id: rid, summary: answer.reasoning.map((p) => ({ type: 'summary_text', text: p.join('') })) };
      res.write(sse({ type: 'response.output_item.done', output_index: at, item }));
      output.push(item);
      at += 1;
    }
    const deltas = answer.deltas ?? [answer.text ?? ''];
    const text = deltas.join('');
    const itemID = `msg_${n}`;
    res.write(sse({ type: 'response.output_item.added', output_index: at, item: { type: 'message', id: itemID, role: 'assistant', content: [] } }));
    for (const [i, d] of deltas.entries()) {
      res.write(sse({ type: 'response.output_text.delta', item_id: itemID, output_index: at, content_index: 0, delta: d }));
      if (i === 0 && answer.hold) await answer.hold;
    }
    const item = { type: 'message', id: itemID, role: 'assistant', status: 'completed', content: [{ type: 'output_text', text, annotations: [] }] };
    res.write(sse({ type: 'response.output_item.done', output_index: at, item }));
    output.push(item);
  }
  res.write(sse({
    type: 'response.completed',
    response: { id, status: 'completed', output, usage: { input_tokens: 3, output_tokens: 2, total_tokens: 5 },
      ...(answer.metadata ? { metadata: answer.metadata } : {}) },
  }));
  res.end();
}

export async function startMockResponsesAPI({ respond = () => undefined } = {}) {
  const requests = [];
  const held = new Set();
  const server = http.createServer(async (req, res) => {
    let body = '';
    for await (const chunk of req) body += chunk;
    if (req.method === 'GET' && req.url.startsWith('/v1/models')) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ object: 'list', data: [{ id: 'gpt-5.4', object: 'model' }], models: [] }));
      return;
    }
    if (req.method !== 'POST' || !req.url.startsWith('/v1/responses')) {
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ error: { message: 'not here' } }));
      return;
    }
    const parsed = body ? JSON.parse(body) : {};
    requests.push({ url: req.url, headers: req.headers, body: parsed });
    const n = requests.length;
    let answer = await respond(parsed, n);
    if (answer === undefined) answer = { text: `pong ${lastUserText(parsed)}` };
    if (answer.status) {
      res.writeHead(answer.status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(answer.body ?? { error: { message: `status ${answer.status}` } }));
      return;
    }
    await writeResponsesAnswer(res, answer, n, held);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    requests,
    async close() {
      for (const r of held) r.destroy();
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
