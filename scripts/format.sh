#!/usr/bin/env bash
# The C and C++ sources laid out as .clang-format says.
#   format.sh [ROOT]           rewrites every file that differs from the layout
#   format.sh --check [ROOT]   changes nothing; lists each file that differs, with its first
#                              differing lines, and exits 1 when there is one
# ROOT (default: this checkout) is a git work tree or a plain directory; in a work tree only the
# files git knows are read, so a build directory is never touched.
set -euo pipefail
check=0
if [[ ${1:-} == --check ]]; then check=1; shift; fi
root=$(cd "${1:-$(dirname "${BASH_SOURCE[0]}")/..}" && pwd)
cd "$root"

# Debian 12's clang-format is 14: another major version lays some lines out otherwise.
version=$(clang-format --version | sed -n 's/.*clang-format version \([0-9]*\).*/\1/p')
if [[ $version != 14 ]]; then
    echo "format: clang-format $version found; the layout is checked with version 14 (Debian 12's)" >&2
fi

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -d '' files < <(git ls-files -z --cached --others --exclude-standard -- \
        '*.c' '*.cpp' '*.h' '*.hpp')
else
    mapfile -d '' files < <(find . -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) \
        -not -path './build*' -print0 | sort -z)
fi

if (( ! check )); then
    clang-format -i --style=file "${files[@]}"
    echo "format: ${#files[@]} files laid out"
    exit 0
fi

differing=0
for file in "${files[@]}"; do
    [[ -f $file ]] || continue
    if ! clang-format --style=file "$file" | cmp -s - "$file"; then
        differing=$((differing + 1))
        echo "format: ${file#./} differs from .clang-format:"
        clang-format --style=file "$file" | diff -u --label "${file#./}" --label "${file#./} (formatted)" \
            "$file" - | sed -n '3,12p' | sed 's/^/    /'
    fi
done
if (( differing )); then
    echo "format: $differing of ${#files[@]} files differ; 'make format' lays them out" >&2
    exit 1
fi
echo "format: all ${#files[@]} files as .clang-format lays them out"
