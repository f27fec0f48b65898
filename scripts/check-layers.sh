#!/usr/bin/env bash
# Fails when a source file includes a header of a layer above its own.
# Layers only point down: base <- audit, net <- relay, hwvideo <- app.
set -euo pipefail
cd "$(dirname "$0")/.."

# layer: the top-level folders its files may include from
declare -A allowed=(
  [base]="base"
  [audit]="base audit"
  [net]="base net"
  [relay]="base net relay"
  [hwvideo]="base hwvideo"
  [app]="base audit net relay hwvideo app"
)

bad=0
for layer in "${!allowed[@]}"; do
  while IFS=: read -r file line target; do
    top=${target%%/*}
    case " ${allowed[$layer]} " in
      *" $top "*) ;;
      *)
        echo "$file:$line: $layer may not include $target" >&2
        bad=1
        ;;
    esac
  done < <(grep -rnoE --include='*.h' --include='*.cpp' '^#include "[a-z_]+/[^"]*"' "$layer" |
             sed -E 's/#include "([^"]*)"/\1/')
done

if [ "$bad" -ne 0 ]; then
  echo "check-layers: a lower layer includes a higher one" >&2
  exit 1
fi
echo "check-layers: every include points down"
