#!/usr/bin/env bash
# Times a cold CI run of the current commit: clones it into a temporary folder and runs the
# steps of .ci/run (set-up, configure, sanitizer build, every test) pinned to N cores
# (default 2) with the compiler cache off. Prints wall and CPU (user+sys) seconds per step
# and the ten slowest translation units from ninja's log.
#
#   scripts/ci-time.sh [cores]
#
# Only committed work is measured. KEEP=1 keeps the clone for a closer look; CORES=6-7 pins
# to other cores than the first N (for a measure beside other work on the rest).
set -uo pipefail

cores="${1:-2}"
if ! [[ "$cores" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [cores]" >&2
  exit 2
fi
available=$(nproc --all)
if [ "$cores" -gt "$available" ]; then
  echo "only $available cores here" >&2
  exit 2
fi

repo="$(cd "$(dirname "$0")/.." && pwd)"
commit="$(git -C "$repo" rev-parse HEAD)"
[ -z "$(git -C "$repo" status --porcelain --untracked-files=no)" ] ||
  echo "note: uncommitted changes are not measured" >&2

work="$(mktemp -d "${TMPDIR:-/tmp}/kavrino-ci-time.XXXXXX")"
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$work"' EXIT
git clone --quiet --no-checkout "$repo" "$work/src" && git -C "$work/src" checkout --quiet "$commit" || exit 1
cd "$work/src" || exit 1

export CCACHE_DISABLE=1
pin=(taskset -c "${CORES:-0-$((cores - 1))}")
TIMEFORMAT='%R %U %S'
total_wall=0
total_cpu=0
failed=0
results=()

add() { awk -v a="$1" -v b="$2" 'BEGIN { print a + b }'; }

# step <name> <command...>: runs the command pinned, its output in <name>.log.
step() {
  local name="$1"
  shift
  local t rc
  t=$({ time "${pin[@]}" "$@" >"$work/$name.log" 2>&1; } 2>&1)
  rc=$?
  read -r wall user sys <<<"$t"
  local cpu
  cpu=$(add "$user" "$sys")
  total_wall=$(add "$total_wall" "$wall")
  total_cpu=$(add "$total_cpu" "$cpu")
  results+=("$(printf '%-10s %9.1f %9.1f%s' "$name" "$wall" "$cpu" "$([ $rc -eq 0 ] || echo "   FAILED (status $rc)")")")
  if [ $rc -ne 0 ]; then
    failed=1
    echo "--- $name failed; last lines of its output:" >&2
    tail -n 40 "$work/$name.log" >&2
    # The clone goes at the end; the failed step's whole output stays for a closer look.
    if [ "${KEEP:-0}" != 1 ]; then
      local kept="${TMPDIR:-/tmp}/kavrino-ci-time-${commit:0:12}-$name.log"
      cp "$work/$name.log" "$kept" && echo "--- its whole output is kept in $kept" >&2
    fi
  fi
  return $rc
}

echo "commit $commit on $cores cores (load average $(cut -d' ' -f1-3 /proc/loadavg)), in $work/src"
step setup ./scripts/setup.sh &&
  step configure cmake --preset asan &&
  step build cmake --build --preset asan -j "$cores"
# Tests run even when the build stopped early, so every failure shows in one run.
[ -d build/asan ] && step tests ctest --preset asan -j "$((2 * cores))"

echo
printf '%-10s %9s %9s\n' step wall_s cpu_s
printf '%s\n' "${results[@]}"
printf '%-10s %9.1f %9.1f\n' total "$total_wall" "$total_cpu"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

log=build/asan/.ninja_log
if [ -f "$log" ]; then
  echo
  echo "build steps by kind (wall seconds summed over steps, as ninja saw them):"
  awk -F'\t' '!/^#/ {
      d = ($2 - $1) / 1000
      if ($4 ~ /cmake_pch/) k = "precompiled headers"
      else if ($4 ~ /\.o$/) k = "compiles"
      else if ($4 ~ /\.a$/) k = "archives"
      else k = "links and other"
      sum[k] += d; n[k]++
    }
    END { for (k in sum) printf "  %-20s %5d steps %9.1f s\n", k, n[k], sum[k] }' "$log" | sort -k4 -rn
  echo
  echo "ten slowest translation units (wall seconds):"
  awk -F'\t' '!/^#/ && $4 ~ /\.o$/ { printf "%9.1f  %s\n", ($2 - $1) / 1000, $4 }' "$log" |
    sort -rn | head -n 10
fi
exit $failed
