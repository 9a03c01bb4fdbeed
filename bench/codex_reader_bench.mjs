// The Codex notification reader against Node's readline + JSON.parse on the same stream,
// in one run: node bench/codex_reader_bench.mjs ./build/bench/codex_reader_bench [N]
// Runs ours (codex_reader_bench N, which keeps its per-notification log lines, written to
// /dev/null) and the Node reader five times each, alternating, and compares the medians of
// notifications per second and of CPU seconds (both swing by a third from run to run on a
// shared machine).
import { spawn, execFileSync } from 'node:child_process';
import readline from 'node:readline';
import { benchLine } from './lib/bench_line.mjs';

const [bin, count = '200000'] = process.argv.slice(2);
const n = Number(count);
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function nodeReader() {
  return new Promise((resolve) => {
    const cpu0 = process.cpuUsage();
    const start = process.hrtime.bigint();
    const child = spawn(bin, ['--emit', String(n)], { stdio: ['pipe', 'pipe', 'inherit'] });
    let got = 0;
    const rl = readline.createInterface({ input: child.stdout });
    rl.on('line', (line) => {
      const m = JSON.parse(line);
      if (m.method) got++;
      if (got === n) {
        const secs = Number(process.hrtime.bigint() - start) / 1e9;
        const used = process.cpuUsage(cpu0);
        child.stdin.end();
        rl.close();
        resolve({ rate: got / secs, cpu: (used.user + used.system) / 1e6 });
      }
    });
  });
}

function oursReader() {
  const out = execFileSync(bin, [String(n)], { encoding: 'utf8' });
  const m = /= (\d+)\/s, cpu ([\d.]+) s/.exec(out);
  if (!m) throw new Error(`unexpected output: ${out}`);
  return { rate: Number(m[1]), cpu: Number(m[2]) };
}

const ours = [];
const node = [];
for (let i = 0; i < 5; i++) {
  ours.push(oursReader());
  node.push(await nodeReader());
}
const o = { rate: median(ours.map((r) => r.rate)), cpu: median(ours.map((r) => r.cpu)) };
const p = { rate: median(node.map((r) => r.rate)), cpu: median(node.map((r) => r.cpu)) };
benchLine({ what: 'codex notification reader', ours: o.rate, unit: 'msg/s', peer: 'node readline', peerValue: p.rate, target: 1.0, higherIsBetter: true });
benchLine({ what: 'codex notification reader CPU', ours: o.cpu, unit: 's', peer: 'node readline', peerValue: p.cpu, target: 1.0 });
