// One result line of a benchmark, in the same form as bench/lib/bench_line.h: what was
// measured, ours, the peer on the same work in the same run, the ratio and the target.
// A missed target is printed as such; benchmarks never fail on a figure.
//   benchLine({what, ours, unit, peer, peerValue, target, higherIsBetter})
// The target applies to ours/peer when a peer is named, else (or with targetOnOurs) to ours.
export function benchLine({ what, ours, unit, peer = '', peerValue = 0, target = 0, higherIsBetter = false, targetOnOurs = false }) {
  const g = (v) => Number(v.toPrecision(3)).toString();
  let measured = ours;
  let peerText = 'peer -';
  let ratioText = 'ratio -';
  if (peer) {
    peerText = `peer ${peer} ${g(peerValue)} ${unit}`;
    measured = peerValue > 0 ? ours / peerValue : 0;
    ratioText = `ratio ${measured.toFixed(2)}x`;
  }
  let targetText = 'target -';
  let missed = false;
  if (targetOnOurs) measured = ours;
  if (target > 0) {
    const op = higherIsBetter ? '>=' : '<=';
    targetText = peer && !targetOnOurs ? `target ${op} ${target.toFixed(2)}x` : `target ${op} ${g(target)} ${unit}`;
    missed = higherIsBetter ? measured < target : measured > target;
  }
  console.log(`${what.padEnd(52)} ours ${g(ours)} ${unit} | ${peerText} | ${ratioText} | ${targetText}${missed ? '  MISSED' : ''}`);
}
