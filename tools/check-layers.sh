#!/usr/bin/env bash
# Fails when a library folder includes a header of a folder above it. The
# layers, lowest first (a folder may include its own layer and those below):
#
#   platform < diagnostics < common < packets < transport < client
#     < server_client < guard < runner < installer
#
# guard and runner sit below installer because the library compiles in the
# process utilities and the service controller. tools/, tests/, bench/ and
# fuzz/ are users of everything and are not checked; no library includes them.
#
# Usage: tools/check-layers.sh [SOURCE_ROOT]   (default: this tree)
set -uo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
layers=(platform diagnostics common packets transport client server_client guard runner installer)
users=(tools tests bench fuzz)

declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done
for u in "${users[@]}"; do rank[$u]=99; done

checked=0
report=$(
  for from in "${layers[@]}"; do
    [ -d "$root/$from" ] || continue
    find "$root/$from" -type f \( -name '*.h' -o -name '*.cc' -o -name '*.inc' \) -print0 |
      xargs -0 -r grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+"' |
      sed -E 's/^([^:]+):([0-9]+):.*"([^"]+)".*$/\1 \2 \3/' |
      while read -r file line target; do
        to=${target%%/*}
        # Includes of other folders (third-party headers) are not ours.
        [ -n "${rank[$to]:-}" ] || continue
        [ "${rank[$to]}" -gt "${rank[$from]}" ] &&
          echo "${file#"$root"/}:$line: $from includes $target, which is above it"
      done
  done
)
for from in "${layers[@]}"; do
  [ -d "$root/$from" ] || continue
  checked=$((checked + $(find "$root/$from" -type f \( -name '*.h' -o -name '*.cc' -o -name '*.inc' \) | wc -l)))
done
bad=0
[ -n "$report" ] && { echo "$report"; bad=$(printf '%s\n' "$report" | wc -l); }

if [ "$checked" = 0 ]; then
  echo "check-layers: no sources under $root"
  exit 2
fi
if [ "$bad" -gt 0 ]; then
  echo "check-layers: $bad include(s) point up the layers"
  exit 1
fi
echo "check-layers: $checked files, every include points down or across"
