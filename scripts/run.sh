#!/usr/bin/env bash
# Installs what the program needs, builds it and starts the window.
#   scripts/run.sh
# Run it inside a desktop session: with no display the window system's
# error is printed and the exit status is 1.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -eq 0 ]; then
  bash scripts/install-deps.sh
else
  sudo bash scripts/install-deps.sh
fi
bash scripts/build.sh build-run -DVESK_BUILD_TESTS=OFF -DVESK_BUILD_BENCH=OFF
exec build-run/app/vesk "$@"
