#!/usr/bin/env bash
# Coverage-guided fuzzing of the Codex patch reader with AFL++ in its classic GCC mode
# (its GCC plugin does not load with this compiler, and clang cannot build the code
# base). Builds the target with afl-g++ into build/fuzz-patch, runs afl-fuzz for
# FUZZ_TIME seconds (default 300) from the seed corpus, and copies new findings that
# crash into sourcecontrol/fuzz/findings/ for review before they join the corpus.
#
#   scripts/fuzz_patch.sh [seconds]
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
time="${1:-${FUZZ_TIME:-300}}"
out="$here/build/fuzz-patch"

if ! command -v afl-fuzz >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get install -y -qq --no-install-recommends afl++
fi
driver="$(dpkg -L afl++ | grep -m1 '/libAFLDriver.a$')"
rt="$(dpkg -L afl++ | grep -m1 '/afl-compiler-rt.o$')"

# Only the patch code is instrumented; what it calls comes from the release build's
# libraries.
(cd "$here" && cmake --preset release >/dev/null && cmake --build --preset release --target kavrino_feed)
mkdir -p "$out/obj"
export AFL_CC_COMPILER=GCC
objs=()
for s in sourcecontrol/fuzz/patch_fuzz.cpp sourcecontrol/patch_grammar.cpp; do
  o="$out/obj/$(echo "$s" | tr / _).o"
  (cd "$here" && afl-g++ -std=c++2b -O1 -g -I. -DFMT_SHARED -c "$s" -o "$o")
  objs+=("$o")
done
libs=()
for l in "$here"/build/release/libkavrino_*.a; do
  case "$l" in *sourcecontrol*) ;; *) libs+=("$l") ;; esac
done
g++ -o "$out/patch_fuzz" "${objs[@]}" "$driver" "$rt" -Wl,--start-group "${libs[@]}" -Wl,--end-group \
  $(pkg-config --libs re2 libcurl openssl libarchive libseccomp) -lfmt -lpthread

rm -rf "$out/findings"
AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1 \
  timeout --signal=INT "$time" afl-fuzz -i "$here/sourcecontrol/fuzz/corpus" -o "$out/findings" -- "$out/patch_fuzz" || true

crashes=("$out"/findings/default/crashes/id:*)
if [ -e "${crashes[0]}" ]; then
  mkdir -p "$here/sourcecontrol/fuzz/findings"
  cp "${crashes[@]}" "$here/sourcecontrol/fuzz/findings/"
  echo "crashing inputs copied to sourcecontrol/fuzz/findings/"
  exit 1
fi
echo "no crashes in ${time}s"
