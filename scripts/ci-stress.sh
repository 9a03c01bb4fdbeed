#!/usr/bin/env bash
# Runs .ci/run on a fresh clone of the current commit N times (default 1), pinned to two
# cores while stress-ng keeps the same two cores busy: the loaded two-core machine that CI
# may be. Prints each run's status and the tests that failed, and keeps every run's output.
#
#   scripts/ci-stress.sh [N]
#
# Only committed work is run. The compiler cache stays on (the build is not what is under
# test); CORES=0-1 names other cores, LOGS=<folder> keeps the logs somewhere else.
set -uo pipefail

runs="${1:-1}"
if ! [[ "$runs" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [runs]" >&2
  exit 2
fi
cores="${CORES:-0-1}"
ncores=$(taskset -c "$cores" nproc 2>/dev/null) || {
  echo "cannot pin to cores $cores here" >&2
  exit 2
}

if ! command -v stress-ng >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: stress-ng"
  $sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends stress-ng ||
    exit 1
fi

repo="$(cd "$(dirname "$0")/.." && pwd)"
commit="$(git -C "$repo" rev-parse HEAD)"
[ -z "$(git -C "$repo" status --porcelain --untracked-files=no)" ] ||
  echo "note: uncommitted changes are not run" >&2
logs="${LOGS:-$(mktemp -d "${TMPDIR:-/tmp}/kavrino-ci-stress.XXXXXX")}"
mkdir -p "$logs"

load_pid=""
clone=""
cleanup() {
  [ -n "$load_pid" ] && kill "$load_pid" 2>/dev/null && wait "$load_pid" 2>/dev/null
  [ -n "$clone" ] && rm -rf "$clone"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "commit $commit, $runs run(s) on cores $cores ($ncores) under stress-ng --cpu $ncores; logs in $logs"
taskset -c "$cores" stress-ng --cpu "$ncores" --timeout 0 --quiet &
load_pid=$!

summary=()
green=0
for i in $(seq 1 "$runs"); do
  # A fresh clone each run, always in the same folder for these cores: the unity sources the
  # build generates name their files by absolute path, so only a clone at the same path finds
  # the earlier runs' objects in the compiler cache. One rig per set of cores.
  clone="${TMPDIR:-/tmp}/kavrino-ci-stress-src.cores-$cores"
  rm -rf "$clone" && mkdir -p "$clone" || {
    echo "cannot make $clone" >&2
    exit 1
  }
  log="$logs/run-$i.log"
  start=$(date +%s)
  if git clone --quiet --no-checkout "$repo" "$clone" && git -C "$clone" checkout --quiet "$commit"; then
    (cd "$clone" && taskset -c "$cores" ./.ci/run) >"$log" 2>&1
    rc=$?
  else
    echo "clone failed" >"$log"
    rc=1
  fi
  took=$(($(date +%s) - start))
  rm -rf "$clone"
  clone=""
  # ctest's own list of what failed (failed, timed out, crashed), one test a line.
  failed=$(awk '/The following tests FAILED:/ { on = 1; next } on && /^[[:space:]]+[0-9]+ - / { print } on && !/^[[:space:]]/ { on = 0 }' "$log")
  if [ "$rc" -eq 0 ]; then
    green=$((green + 1))
    line="run $i: green in ${took}s"
  else
    line="run $i: FAILED (status $rc) in ${took}s"
  fi
  echo "$line"
  summary+=("$line")
  if [ -n "$failed" ]; then
    echo "$failed"
    summary+=("$failed")
  elif [ "$rc" -ne 0 ]; then
    echo "  (no test list; last lines of $log:)"
    tail -n 20 "$log" | sed 's/^/  /'
  fi
done

echo
echo "$green of $runs run(s) green on cores $cores under load; logs in $logs"
printf '%s\n' "${summary[@]}"
[ "$green" -eq "$runs" ]
