#!/usr/bin/env bash
# Installs what the build and the tests need, builds, and runs every test:
# once in the normal build and once under AddressSanitizer + UndefinedBehaviorSanitizer;
# then, where clang is installed, a short run of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)

bash scripts/build.sh build -DVESK_WERROR=ON
(cd build && ctest --output-on-failure -j "$jobs" --timeout 300 -LE veth)
# The veth sessions measure picture age and gaps on real shaped links: they run
# on their own, after the rest, so a loaded machine does not stand in for a slow
# path; one retry absorbs a scheduling hiccup on a shared machine.
(cd build && ctest --output-on-failure --timeout 600 -L veth --repeat until-pass:2)

if [ "${VESK_SKIP_SANITIZERS:-}" != "1" ]; then
  bash scripts/build.sh build-asan -DVESK_WERROR=ON -DVESK_SANITIZE=address -DVESK_BUILD_BENCH=OFF
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j "$jobs" --timeout 300 -LE nosan)
fi

# 30 s per target, half the cores at a time; longer runs: scripts/fuzz.sh SECONDS.
if [ "${VESK_SKIP_FUZZ:-}" != "1" ] && command -v clang++ >/dev/null; then
  bash scripts/fuzz.sh 30
fi
