#!/usr/bin/env bash
# Draws the icon's PNGs (resources/icons/kvelorna-SIZE.png, for the hicolor theme) from its SVG,
# resources/kvelorna.svg. Run after changing the SVG; the PNGs are kept in the source tree.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
command -v rsvg-convert >/dev/null || { echo "rsvg-convert is missing (scripts/packages.txt)" >&2; exit 1; }
for size in 16 22 24 32 48 64 128 256 512; do
  rsvg-convert -w "$size" -h "$size" "$here/resources/kvelorna.svg" -o "$here/resources/icons/kvelorna-$size.png"
done
