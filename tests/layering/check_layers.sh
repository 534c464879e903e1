#!/usr/bin/env bash
# Each layer includes only the layers below it: querytext nothing of ours; engine querytext at
# most; platform engine and querytext; units platform and querytext; app units and platform.
# Prints every include that points up or sideways and fails when there is one.
set -euo pipefail
root=${1:?usage: check_layers.sh SOURCE-DIR}
cd "$root"

declare -A allowed=(
  [querytext]="querytext"
  [engine]="engine querytext"
  [platform]="platform engine querytext"
  [units]="units platform querytext"
  [app]="app units platform"
)
layers="querytext engine platform units app"

bad=0
for layer in $layers; do
  while IFS= read -r -d '' file; do
    while IFS=: read -r line target; do
      target_layer=${target%%/*}
      case " $layers " in *" $target_layer "*) ;; *) continue ;; esac
      case " ${allowed[$layer]} " in
        *" $target_layer "*) ;;
        *) echo "$file:$line: $layer includes $target"; bad=1 ;;
      esac
    done < <(grep -n -o -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' "$file" |
             sed -E 's/^([0-9]+):.*"([^"]+)"$/\1:\2/')
  done < <(find "$layer" -type f \( -name '*.h' -o -name '*.cpp' \) -print0)
done
if [ "$bad" -ne 0 ]; then
  echo "A layer includes a layer above its own (see above)." >&2
  exit 1
fi
echo "layers: every include points down"
