#!/usr/bin/env bash
# Fails when a source file includes a header of a layer above its own.
# Layers only point down: base <- audit, net <- relay, hwvideo <- app; inside
# the app, protocol <- input <- host, protocol <- viewer, host + viewer <- relay
# <- the window (app/src/main), and unattended access (app/src/unattended, on
# base alone) <- the window.
set -euo pipefail
cd "$(dirname "$0")/.."

# folder: the folders its files may include from
declare -A allowed=(
  [base]="base"
  [audit]="base audit"
  [net]="base net"
  [relay]="base net relay"
  [hwvideo]="base hwvideo"
  [app/src/protocol]="base hwvideo app/src/protocol"
  [app/src/input]="base hwvideo app/src/protocol app/src/input"
  [app/src/host]="base audit net hwvideo app/src/protocol app/src/input app/src/host"
  [app/src/viewer]="base net hwvideo app/src/protocol app/src/viewer"
  [app/src/relay]="base audit net relay hwvideo app/src/protocol app/src/input app/src/host app/src/viewer app/src/relay"
  [app/src/unattended]="base app/src/unattended"
  [app/src/main]="base audit net relay hwvideo app"
)

bad=0
for folder in "${!allowed[@]}"; do
  while IFS=: read -r file line target; do
    ok=0
    for prefix in ${allowed[$folder]}; do
      case "$target" in "$prefix"/*) ok=1 ;; esac
    done
    if [ "$ok" -eq 0 ]; then
      echo "$file:$line: $folder may not include $target" >&2
      bad=1
    fi
  done < <(grep -rnoE --include='*.h' --include='*.cpp' '^#include "[a-z_]+/[^"]*"' "$folder" |
             sed -E 's/#include "([^"]*)"/\1/')
done

if [ "$bad" -ne 0 ]; then
  echo "check-layers: a lower layer includes a higher one" >&2
  exit 1
fi
echo "check-layers: every include points down"
