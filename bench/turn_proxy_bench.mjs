// The turn proxy against the straight path and a plain Node proxy, on one SSE stream:
//   node bench/turn_proxy_bench.mjs ./build/bench/turn_proxy_bench [requests] [MiB]
// Measures first-byte latency (p50/p99) over sequential small answers, the paths taken in
// turn for each sample so that a burst of load on the machine falls on all of them alike,
// and throughput of large answers per path (three rounds, the paths interleaved, median
// of each), the
// proxy's throughput with and without the gateway's "X-Kavrino-AI-Error" header (which
// turns on the 16 KiB rejection capture), and the proxy process's peak resident memory.
// Every figure is a result line: ours, the peer, the ratio and the target ("MISSED" when
// a target is missed).
// The Node proxy runs inside this driver's process, so its hops wake no other process;
// ours is a process of its own, as it is beside the engine, and pays those wake-ups.
import http from 'node:http';
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import { benchLine } from './lib/bench_line.mjs';

const [bin, count = '2000', mib = '200'] = process.argv.slice(2);
const KEY = 'kavrino_bench_key';
const WARMUP_ROUNDS = 1000;
const piece = Buffer.alloc(16 * 1024, 'data: {"type":"response.output_text.delta","delta":"x"}\n\n');

const gateway = http.createServer((req, res) => {
  req.resume();
  req.on('end', () => {
    const query = new URL(req.url, 'http://g').searchParams;
    const size = Number(query.get('size') ?? '0');
    const headers = { 'Content-Type': 'text/event-stream' };
    if (query.get('error')) headers['X-Kavrino-AI-Error'] = 'bench_rejection';
    res.writeHead(200, headers);
    res.write('event: response.created\ndata: {}\n\n');
    let left = size;
    const pump = () => {
      while (left > 0) {
        const n = Math.min(left, piece.length);
        left -= n;
        if (!res.write(n === piece.length ? piece : piece.subarray(0, n))) return res.once('drain', pump);
      }
      res.end();
    };
    pump();
  });
});
await new Promise((r) => gateway.listen(0, '127.0.0.1', r));
const gatewayBase = `http://127.0.0.1:${gateway.address().port}/api/ai`;

// The peer: a plain Node reverse proxy.
const nodeProxy = http.createServer((req, res) => {
  const up = http.request(`${gatewayBase}${req.url}`, { method: req.method, headers: req.headers }, (r) => {
    res.writeHead(r.statusCode, r.headers);
    r.pipe(res);
  });
  up.on('error', () => res.destroy());
  req.pipe(up);
});
await new Promise((r) => nodeProxy.listen(0, '127.0.0.1', r));

const ours = spawn(bin, [gatewayBase, KEY], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = readline.createInterface({ input: ours.stdout });
const out = lines[Symbol.asyncIterator]();
const oursBase = (await out.next()).value;

const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
function exchange(url, size, query = '') {
  return new Promise((resolve, reject) => {
    const start = process.hrtime.bigint();
    let first = 0n;
    let bytes = 0;
    const req = http.request(`${url}?size=${size}${query}`, { method: 'POST', agent, headers: { 'X-Kavrino-API-Key': KEY, 'Content-Type': 'application/json' } }, (res) => {
      res.on('data', (d) => {
        if (!first) first = process.hrtime.bigint();
        bytes += d.length;
      });
      res.on('end', () => resolve({ firstMs: Number(first - start) / 1e6, totalMs: Number(process.hrtime.bigint() - start) / 1e6, bytes }));
    });
    req.on('error', reject);
    req.end('{"input":[]}');
  });
}
const pct = (xs, p) => xs.slice().sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];
const paths = { direct: `${gatewayBase}/responses`, 'turn proxy': `${oursBase}/responses`, 'node proxy': `http://127.0.0.1:${nodeProxy.address().port}/responses` };
const results = {};
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
{
  const entries = Object.entries(paths);
  const firsts = Object.fromEntries(entries.map(([name]) => [name, []]));
  const round = async (i, keep) => {
    // Each path leads in turn, so none is always the one right after another's answer.
    for (let k = 0; k < entries.length; k++) {
      const [name, url] = entries[(i + k) % entries.length];
      const firstMs = (await exchange(url, 0)).firstMs;
      if (keep) firsts[name].push(firstMs);
    }
  };
  // Warm-up in the same pattern as the samples. This driver's own compiler and heap
  // sweeper run on background threads for the first few thousand exchanges; on the cores
  // it shares with the proxy they take whole time slices, and every wake-up of the proxy
  // process queued behind one shows as a first-byte tail of a scheduler tick or more.
  for (let i = 0; i < WARMUP_ROUNDS; i++) await round(i, false);
  for (let i = 0; i < Number(count); i++) await round(i, true);
  for (const [name] of entries) results[name] = { p50: pct(firsts[name], 0.5), p99: pct(firsts[name], 0.99), rates: [] };
}
for (let round = 0; round < 3; round++) {
  for (const [name, url] of Object.entries(paths)) {
    const big = await exchange(url, Number(mib) * 1024 * 1024);
    results[name].rates.push(big.bytes / 1048576 / (big.totalMs / 1e3));
  }
}
for (const r of Object.values(results)) r.mibps = median(r.rates);
const proxied = results['turn proxy'];
console.log(`turn proxy: first byte over ${count} small answers per path after ${WARMUP_ROUNDS} warm-up rounds, paths interleaved, ${mib} MiB answers median of 3, against node proxy and direct`);
for (const stat of ['p50', 'p99']) {
  for (const peer of ['node proxy', 'direct']) {
    const what = peer === 'direct' ? `turn proxy first byte vs direct, ${stat}` : `turn proxy first byte, ${stat}`;
    benchLine({ what, ours: proxied[stat], unit: 'ms', peer, peerValue: results[peer][stat] });
  }
}
benchLine({ what: 'turn proxy stream throughput', ours: proxied.mibps, unit: 'MiB/s', peer: 'node proxy', peerValue: results['node proxy'].mibps, target: 1.5, higherIsBetter: true });
benchLine({ what: 'turn proxy stream throughput vs direct', ours: proxied.mibps, unit: 'MiB/s', peer: 'direct', peerValue: results.direct.mibps, target: 0.6, higherIsBetter: true });
benchLine({ what: 'turn proxy first byte added, p99', ours: proxied.p99 - results.direct.p99, unit: 'ms', peer: 'node proxy', peerValue: results['node proxy'].p99 - results.direct.p99, target: 1, targetOnOurs: true });
{
  // The rejection capture: the same large answer through the proxy with and without the
  // error header, alternating, best of three each.
  const plain = [];
  const flagged = [];
  for (let i = 0; i < 3; i++) {
    const a = await exchange(paths['turn proxy'], Number(mib) * 1024 * 1024);
    plain.push(a.bytes / 1e6 / (a.totalMs / 1e3));
    const b = await exchange(paths['turn proxy'], Number(mib) * 1024 * 1024, '&error=1');
    flagged.push(b.bytes / 1e6 / (b.totalMs / 1e3));
  }
  // The capture may cost at most 5 % of the throughput.
  benchLine({ what: 'turn proxy with rejection capture, best of 3', ours: Math.max(...flagged), unit: 'MB/s',
    peer: 'without capture', peerValue: Math.max(...plain), target: 0.95, higherIsBetter: true });
}
ours.stdin.end();
const hwm = /^VmHWM:\s*(\d+) kB/.exec((await out.next()).value ?? '');
if (!hwm) throw new Error('turn_proxy_bench printed no peak resident memory');
benchLine({ what: 'turn proxy process peak RSS', ours: Number(hwm[1]) / 1024, unit: 'MiB' });
agent.destroy();
nodeProxy.close();
gateway.close();
