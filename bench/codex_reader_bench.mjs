// Node's readline + JSON.parse on the stream that codex_reader_bench reads, for
// comparison: node bench/codex_reader_bench.mjs ./build/bench/codex_reader_bench [N]
import { spawn } from 'node:child_process';
import readline from 'node:readline';

const [bin, count = '200000'] = process.argv.slice(2);
const n = Number(count);
const start = process.hrtime.bigint();
const child = spawn(bin, ['--emit', String(n)], { stdio: ['pipe', 'pipe', 'inherit'] });
let got = 0;
const rl = readline.createInterface({ input: child.stdout });
rl.on('line', (line) => {
  const m = JSON.parse(line);
  if (m.method) got++;
  if (got === n) {
    const secs = Number(process.hrtime.bigint() - start) / 1e9;
    console.log(`node readline: ${got} notifications in ${secs.toFixed(3)} s = ${Math.round(got / secs)}/s`);
    child.stdin.end();
    rl.close();
  }
});
