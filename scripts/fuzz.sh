#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer) in build-fuzz and runs
# each for a while, several at once, starting from its seed corpus.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
# SECONDS_PER_TARGET defaults to 30; TARGET names a fuzz/*.cpp stem (default:
# all). VESK_FUZZ_JOBS sets how many run at once (default: half the cores).
# Fails when a target finds a crash, a leak, a timeout or runs out of memory;
# the finding and the log are kept in build-fuzz/fuzz-logs/. What a run adds to
# the corpus stays in build-fuzz/fuzz-corpus/, never in the source tree.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
shift || true
dir=build-fuzz

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not found" >&2
  exit 1
fi
CC=clang CXX=clang++ bash scripts/build.sh "$dir" -DVESK_BUILD_FUZZ=ON \
  -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCH=OFF >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*.cpp; do
    targets+=("$(basename "$src" .cpp)")
  done
fi
jobs=${VESK_FUZZ_JOBS:-$(( $(nproc) / 2 ))}
[ "$jobs" -ge 1 ] || jobs=1

logs=$dir/fuzz-logs
mkdir -p "$logs" "$dir/fuzz-corpus"

run_one() {
  local t=$1 work=$dir/fuzz-corpus/$1 rc
  mkdir -p "$work"
  local seeds=()
  [ -d "fuzz/corpus/$t" ] && seeds=("fuzz/corpus/$t")
  # New inputs go to the first directory, the work corpus.
  rm -f "$logs/$t.rc"
  ASAN_OPTIONS=detect_leaks=1 "$dir/fuzz/fuzz_$t" "$work" "${seeds[@]}" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$logs/$t-" >"$logs/$t.log" 2>&1 && rc=0 || rc=$?
  echo "$rc" >"$logs/$t.rc"
}

# At most $jobs at once; each leaves its exit status in $logs/<target>.rc.
for t in "${targets[@]}"; do
  [ -x "$dir/fuzz/fuzz_$t" ] || { echo "fuzz: no target fuzz_$t" >&2; exit 1; }
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$t" &
done
wait
failed=()
for t in "${targets[@]}"; do
  [ "$(cat "$logs/$t.rc" 2>/dev/null)" = 0 ] || failed+=("$t")
done

printf '%-24s %10s %8s %8s\n' target 'runs/s' cov ft
for t in "${targets[@]}"; do
  done_line=$(grep -a 'DONE' "$logs/$t.log" | tail -n 1 || true)
  rate=$(grep -a 'stat::average_exec_per_sec' "$logs/$t.log" | awk '{print $2}' || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  printf '%-24s %10s %8s %8s\n' "$t" "${rate:--}" "${cov:--}" "${ft:--}"
done

if [ ${#failed[@]} -gt 0 ]; then
  for t in "${failed[@]}"; do
    echo "=== fuzz_$t failed; log: $logs/$t.log" >&2
    grep -a -A 30 -m 1 -E 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|==[0-9]+== ERROR|deadly signal' \
      "$logs/$t.log" >&2 || tail -n 40 "$logs/$t.log" >&2
  done
  exit 1
fi
