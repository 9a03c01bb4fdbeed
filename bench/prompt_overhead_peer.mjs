// Peer of prompt_overhead_bench: the floor any desktop-to-engine hop costs. A minimal Node
// `ws` server takes the prompt frame on /ws, parses it with JSON.parse and answers "done".
// The answer carries the moment the frame was parsed, from the monotonic clock the bench
// stamps its own frames with (process.hrtime and the C++ steady clock both read
// CLOCK_MONOTONIC on Linux), so both sides are measured from frame written to engine called.
// Prints its port on the first line of standard output; ends when standard input closes,
// so it never outlives the bench.
import { WebSocketServer } from '../tests/e2e/node_modules/ws/wrapper.mjs';

const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, path: '/ws' });
wss.on('listening', () => process.stdout.write(`${wss.address().port}\n`));
wss.on('connection', (ws) => {
  ws.on('message', (data) => {
    let frame;
    try {
      frame = JSON.parse(data.toString());
    } catch (err) {
      ws.send(JSON.stringify({ type: 'error', error: String(err.message) }));
      return;
    }
    const engineAt = process.hrtime.bigint();
    ws.send(JSON.stringify({ type: 'done', session_id: frame.session_id, engine_at_ns: engineAt.toString() }));
  });
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
