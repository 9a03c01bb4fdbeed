// The desktop application's side of /ws for the end-to-end tests: connect with the token
// subprotocol, wait until the server made the connection the active one, collect messages.
import WebSocket from 'ws';

export const ORIGIN = 'https://app.kavrino.com';

// The connection's messages are kept in order; next(pred) takes the first that matches,
// now or when it arrives. all holds every message ever received.
export function connect(server, { protocols, origin = ORIGIN, token = server.token() } = {}) {
  const offered = protocols ?? ['kavrino.v1', `kavrino.auth.${token}`];
  const ws = new WebSocket(`ws://127.0.0.1:${server.port}/ws`, offered, origin ? { origin } : {});
  const messages = [];
  const waiters = [];
  ws.all = [];
  ws.on('message', (data) => {
    const m = JSON.parse(data.toString());
    messages.push(m);
    ws.all.push(m);
    for (const w of waiters.splice(0)) w();
  });
  ws.next = (pred = () => true, timeoutMs = 10000) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no matching message; got ${JSON.stringify(messages)}`)), timeoutMs);
    const check = () => {
      const i = messages.findIndex(pred);
      if (i >= 0) {
        clearTimeout(timer);
        resolve(messages.splice(i, 1)[0]);
      } else waiters.push(check);
    };
    check();
  });
  ws.opened = new Promise((resolve, reject) => {
    ws.once('open', () => resolve(ws));
    ws.once('unexpected-response', (_req, res) => reject(Object.assign(new Error(`refused ${res.statusCode}`), { status: res.statusCode })));
    ws.once('error', reject);
  });
  return ws;
}

// The client sees the 101 before the server has made the connection the active one;
// wait for the server's line for this connection.
export async function attached(server, ws) {
  const before = server.countLines('>>> WebSocket upgraded');
  await ws.opened;
  const deadline = Date.now() + 10000;
  while (server.countLines('>>> WebSocket upgraded') <= before && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 20));
  }
  return ws;
}

export const closed = (ws) => new Promise((resolve) => (ws.readyState === WebSocket.CLOSED ? resolve() : ws.once('close', resolve)));
