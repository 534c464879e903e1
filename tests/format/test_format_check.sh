#!/usr/bin/env bash
# The layout check on small trees made here, with the project's own .clang-format: a tree laid out
# as it says passes; each row adds one file that differs from it, and the check must fail naming
# that file, in a plain directory and in a git work tree (where a file git does not track yet
# counts too); the check itself changes nothing.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kvelorna-format.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

base=$work/base
mkdir -p "$base/engine"
cp "$source_dir/.clang-format" "$base/"
cat >"$base/engine/Good.cpp" <<'CPP'
#include "engine/Good.h"

namespace engine {

int twice(int value)
{
    return value * 2;  // the comment two spaces after the code
}

}  // namespace engine
CPP
printf '#pragma once\n\nnamespace engine {\nint twice(int value);\n}  // namespace engine\n' >"$base/engine/Good.h"

expect() {  # pass|fail NAME TREE [FILE]
    local want=$1 name=$2 tree=$3 file=${4:-} out rc=0
    out=$(bash "$source_dir/scripts/format.sh" --check "$tree" 2>&1) || rc=$?
    if [[ $want == pass && $rc -ne 0 ]]; then
        echo "FAIL: $name: the check failed on a tree laid out as .clang-format says:"; echo "$out"
        failures=$((failures + 1))
    elif [[ $want == fail && $rc -eq 0 ]]; then
        echo "FAIL: $name: the check passed a tree with $file"; failures=$((failures + 1))
    elif [[ $want == fail && $out != *"$file differs"* ]]; then
        echo "FAIL: $name: the check failed without naming $file:"; echo "$out"
        failures=$((failures + 1))
    else
        echo "ok: $name"
    fi
}

expect pass "a plain directory laid out as the config says" "$base"

rows=(
    "two statements on one line|engine/Line.cpp|int f()\n{\n    int a = 1; int b = 2;\n    return a + b;\n}\n"
    "one space before a trailing comment|engine/Comment.h|#pragma once\nint value;  // fine\nint other; // one space\n"
    "a function's brace on its line's end|engine/Brace.cpp|int f() {\n    return 1;\n}\n"
    "a line past 120 columns|engine/Long.cpp|int f(int aaaaaaaaaaaaaaaaaaaa, int bbbbbbbbbbbbbbbbbbbbbbbbb, int cccccccccccccccccccccccc, int dddddddddddddddddddddd);\n"
    "includes out of order|engine/Includes.cpp|#include <vector>\n#include <string>\n"
    "tabs for indentation|engine/Tabs.cpp|int f()\n{\n\treturn 1;\n}\n"
)
for row in "${rows[@]}"; do
    IFS='|' read -r name file text <<<"$row"
    tree=$work/case
    rm -rf "$tree"; cp -r "$base" "$tree"
    printf "$text" >"$tree/$file"
    before=$(sha256sum "$tree/$file")
    expect fail "$name" "$tree" "$file"
    if [[ $(sha256sum "$tree/$file") != "$before" ]]; then
        echo "FAIL: $name: the check changed $file"; failures=$((failures + 1))
    fi
done

# In a git work tree: tracked files are read, an untracked one too, an ignored one (a build
# directory's) not.
repo=$work/repo
cp -r "$base" "$repo"
git -C "$repo" init -q
printf 'build/\n' >"$repo/.gitignore"
git -C "$repo" add -A
expect pass "a git work tree laid out as the config says" "$repo"
mkdir -p "$repo/build"
printf 'int  f( ){return 1;}\n' >"$repo/build/generated.cpp"
expect pass "a file in an ignored directory is not read" "$repo"
printf 'int  f( ){return 1;}\n' >"$repo/engine/New.cpp"
expect fail "a file git does not track yet" "$repo" "engine/New.cpp"

# Formatting lays out what the check named, and the check passes afterwards.
bash "$source_dir/scripts/format.sh" "$repo" >/dev/null
expect pass "the tree after 'format'" "$repo"
[[ $(cat "$repo/build/generated.cpp") == 'int  f( ){return 1;}' ]] ||
    { echo "FAIL: format rewrote a file in an ignored directory"; failures=$((failures + 1)); }

if (( failures )); then echo "$failures of the layout check's cases failed"; exit 1; fi
echo "every case of the layout check holds"
