// The turn proxy against the straight path and a plain Node proxy, on one SSE stream:
//   node bench/turn_proxy_bench.mjs ./build/bench/turn_proxy_bench [requests] [MiB]
// Prints first-byte latency (p50/p99) over sequential small answers, throughput of large
// answers per path (three rounds, the paths interleaved, median of each), the comparison
// lines (ours, peer, ratio, target; "MISSED" when a target is missed), the proxy's
// throughput with and without the gateway's
// "X-Kavrino-AI-Error" header (which turns on the 16 KiB rejection capture), and the proxy
// process's peak resident memory.
import http from 'node:http';
import { spawn } from 'node:child_process';
import readline from 'node:readline';
import { benchLine } from './lib/bench_line.mjs';

const [bin, count = '500', mib = '200'] = process.argv.slice(2);
const KEY = 'kavrino_bench_key';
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
for (const [name, url] of Object.entries(paths)) {
  for (let i = 0; i < 20; i++) await exchange(url, 0);  // warm connections
  const firsts = [];
  for (let i = 0; i < Number(count); i++) firsts.push((await exchange(url, 0)).firstMs);
  results[name] = { p50: pct(firsts, 0.5), p99: pct(firsts, 0.99), rates: [] };
}
for (let round = 0; round < 3; round++) {
  for (const [name, url] of Object.entries(paths)) {
    const big = await exchange(url, Number(mib) * 1024 * 1024);
    results[name].rates.push(big.bytes / 1048576 / (big.totalMs / 1e3));
  }
}
for (const [name, r] of Object.entries(results)) {
  r.mibps = median(r.rates);
  console.log(`${name.padEnd(10)} first byte p50 ${r.p50.toFixed(3)} ms p99 ${r.p99.toFixed(3)} ms; ${mib} MiB at ${r.mibps.toFixed(0)} MiB/s (median of 3)`);
}
const proxied = results['turn proxy'];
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
  const p = Math.max(...plain);
  const f = Math.max(...flagged);
  console.log(`rejection capture: ${mib} MiB with "X-Kavrino-AI-Error" at ${f.toFixed(0)} MB/s, without ${p.toFixed(0)} MB/s: ` +
    `cost ${(100 * (1 - f / p)).toFixed(1)} % (budget 5 %)`);
}
ours.stdin.end();
const hwm = (await out.next()).value;
console.log(`turn proxy process ${hwm}`);
agent.destroy();
nodeProxy.close();
gateway.close();
