#!/bin/sh
# Coverage-guided fuzzing of the parsers of untrusted input with AFL++,
# built with g++ and AddressSanitizer/UndefinedBehaviorSanitizer.
# scripts/test.sh runs it briefly (15 s per target). Run as root on Debian 12:
#   scripts/fuzz.sh [-t SECONDS] [-b BUILD_DIR] [TARGET...]
# TARGET is any of packet dhcpv4 dhcpv6 config server (default: all, one after the
# other), SECONDS the time per target (default 60, or $FUZZ_SECONDS).
# Corpora and findings stay in BUILD_DIR/fuzz-out/<target>; a later run
# resumes from there. Exits 1 when any crash or hang has been saved.
set -eu
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
build=build-fuzz
while getopts t:b: opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    b) build=$OPTARG ;;
    *) echo "usage: $0 [-t SECONDS] [-b BUILD_DIR] [TARGET...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
targets=${*:-packet dhcpv4 dhcpv6 config server}

scripts/install-deps.sh
if ! command -v afl-fuzz >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends afl++
fi

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTALLOWGATE_SANITIZE=ON \
  -DTALLOWGATE_FUZZ=ON -DTALLOWGATE_TESTS=OFF -DTALLOWGATE_BENCH=OFF >/dev/null
for t in $targets; do
  cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" --target "${t}_fuzz"
done

out=$build/fuzz-out
python3 fuzz/make_seeds.py "$out/seeds"

# afl-fuzz needs ASan to abort (not exit) and not symbolize in the hot loop;
# UBSan findings must stop the run too.
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
# AFL_NO_AFFINITY: one target follows another, and a core still held by the
# one before (or by anything else pinned) must not end the run.
export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_AUTORESUME=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_AFFINITY=1

# afl-fuzz can leave its target's fork servers behind when it ends; they
# would keep the output folder locked (and a core taken) for the next run.
reap() { pkill -KILL -f "^$build/fuzz/$1_fuzz" 2>/dev/null || true; }

for t in $targets; do
  dict=""
  [ "$t" = config ] && dict="-x $out/seeds/config.dict"
  echo "== fuzzing $t for ${seconds}s"
  reap "$t"
  # -c 0: the target itself serves as the CmpLog binary (trace-cmp hooks).
  # shellcheck disable=SC2086
  afl-fuzz -i "$out/seeds/$t" -o "$out/$t" -c 0 -t 1000 -V "$seconds" $dict \
    -- "$build/fuzz/${t}_fuzz" >"$out/$t.log" 2>&1 || {
    echo "afl-fuzz failed; see $out/$t.log" >&2
    tail -n 20 "$out/$t.log" >&2
    reap "$t"
    exit 1
  }
  reap "$t"
done

found=0
for t in $targets; do
  stats=$out/$t/default/fuzzer_stats
  printf '%-7s %s execs, %s edges, corpus %s, %s crashes, %s hangs\n' "$t" \
    "$(sed -n 's/^execs_done *: //p' "$stats")" "$(sed -n 's/^edges_found *: //p' "$stats")" \
    "$(sed -n 's/^corpus_count *: //p' "$stats")" "$(sed -n 's/^saved_crashes *: //p' "$stats")" \
    "$(sed -n 's/^saved_hangs *: //p' "$stats")"
  for f in "$out/$t/default/crashes"/id:* "$out/$t/default/hangs"/id:*; do
    [ -e "$f" ] || continue
    found=1
    echo "  finding: $f"
    # Replay once with symbols for the first lines of the report.
    ASAN_OPTIONS=symbolize=1:detect_leaks=0 timeout 10 "$build/fuzz/${t}_fuzz" "$f" 2>&1 |
      grep -E 'ERROR|SUMMARY|runtime error|#[0-3] ' | head -n 6 | sed 's/^/    /'
  done
done
[ "$found" = 0 ] && echo "no findings"
exit "$found"
