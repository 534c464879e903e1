#!/usr/bin/env bash
# Prepares the demo: an SQLite database from demo/demo.sql and an alias file that points "ZIV" at
# it. Both are made only when absent, so changes made through the program survive a new `make run`.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
out=${1:?usage: make-demo.sh OUTPUT-DIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)
if [ ! -f "$out/demo.db" ]; then
  sqlite3 "$out/demo.db.new" < "$here/demo/demo.sql"
  mv "$out/demo.db.new" "$out/demo.db"
fi
if [ ! -f "$out/aliases.ini" ]; then
  cat > "$out/aliases.ini" <<INI
; The alias the program opens. SQLite needs no login, so no USER NAME line.
[ZIV]
DRIVER=SQLITE
DATABASE NAME=$out/demo.db
INI
fi
echo "$out/aliases.ini"
