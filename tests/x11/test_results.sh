#!/usr/bin/env bash
# Rows out of the real program's grid, as a user takes them: Ctrl+C and the context menu's copies
# read back from the X clipboard, a CSV file of a 100,000-row result parsed back with Python's csv
# module and compared with the database's own rows, and a save cancelled with Esc that leaves no
# file behind, and the value window of a text and of a BLOB.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/x11lib.sh"
x11_setup results "$@"
x11_home
command -v xclip >/dev/null || fail "xclip is missing (scripts/packages.txt)"

first_text_cell_at="110 202"
second_text_cell_at="110 219"
first_blob_cell_at="250 202"   # the fourth column: bytes 00 FF 01
second_blob_cell_at="250 219"  # UTF-8 bytes of text

# 100,000 rows of what breaks naive exports: quotes, commas, line breaks, tabs, Cyrillic and
# emoji, empty strings, NULLs and BLOBs (valid UTF-8 ones show as their text, others as X'..').
python3 - "$work/rows.db" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, txt TEXT, n INTEGER, b BLOB)")
texts = ['Кирилиця, "лапки" 🙂', 'plain {}', 'has, comma {}', 'quote "q" {}', 'line\nbreak {}',
         'crlf\r\nend {}', 'tab\there {}', 'емодзі 👍🏽 {}', '', ' spaced {} ']
def row(i):
    text = texts[i % len(texts)].format(i) if i % 13 else None
    number = None if i % 7 == 0 else i * 3 - 50000
    kind = i % 5
    blob = (None if kind == 0 else bytes([0, 255, i % 256]) if kind == 1 else
            'тест {}'.format(i).encode() if kind == 2 else b'')
    return (i, text, number, blob)
db.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", (row(i) for i in range(1, 100001)))
db.commit()
PY
sqlite_alias "$work/rows.db" >"$work/sqlite.ini"

# The rows as the grid shows them, and checks of a text against them. How a BLOB shows is the
# driver's choice: it is learnt from two BLOB cells the grid copied (blob-samples), then holds for
# every row.
cat >"$work/check.py" <<'PY'
import csv, io, os, sqlite3, subprocess, sys

samples = open(os.path.join(os.path.dirname(sys.argv[0]), 'blob-samples'), encoding='utf-8').read().split('\x00')
if samples[0] == "X'00FF01'":
    blob_prefix, blob_suffix = "X'", "'"
elif samples[0] == '0x00FF01':
    blob_prefix, blob_suffix = '0x', ''
else:
    sys.exit('a BLOB shows as %r' % samples[0])
utf8_blob_as_text = samples[1] == 'тест 2'

def shown(value, is_blob=False):
    if value is None:
        return ''
    if isinstance(value, bytes):
        if not is_blob:
            return value.decode('utf-8')
        if utf8_blob_as_text:
            try:
                return value.decode('utf-8')
            except UnicodeDecodeError:
                pass
        return blob_prefix + value.hex().upper() + blob_suffix
    return str(value)

def rows(database):
    db = sqlite3.connect(database)
    db.text_factory = bytes
    out = [['id', 'txt', 'n', 'b']]
    for record in db.execute("SELECT id, CAST(txt AS BLOB), n, b FROM t ORDER BY id"):
        out.append([shown(record[0]), shown(record[1]), shown(record[2]), shown(record[3], True)])
    return out

def clipboard():
    return subprocess.run(['xclip', '-o', '-selection', 'clipboard'], check=True,
                          capture_output=True).stdout.decode('utf-8')

what, database = sys.argv[1], sys.argv[2]
expected = rows(database)
if what == 'cell':
    got, want = clipboard(), expected[1][1]
elif what == 'second-cell':
    got, want = clipboard(), expected[2][1]
elif what == 'row':
    got = clipboard()
    want = '\t'.join(f if not any(c in f for c in '\t\r\n"') else '"' + f.replace('"', '""') + '"'
                     for f in expected[1])
elif what == 'all':
    got = list(csv.reader(io.StringIO(clipboard(), newline=''), delimiter='\t'))
    want = expected
elif what == 'csv':
    with open(sys.argv[3], newline='', encoding='utf-8') as f:
        got = list(csv.reader(f))
    with open(sys.argv[3], 'rb') as f:
        raw = f.read()
    if not raw.startswith(b'id,txt,n,b\r\n') or raw.count(b'\r\n') < len(expected):
        sys.exit('not CRLF lines: %r' % raw[:60])
    want = expected
if got != want:
    if isinstance(got, list):
        print('rows: got %d, want %d' % (len(got), len(want)))
        for g, w in zip(got, want):
            if g != w:
                print('first difference: got %r, want %r' % (g, w))
                break
    else:
        print('got %r, want %r' % (got[:200], want[:200]))
    sys.exit(1)
PY
check() {  # WHAT [FILE]
  python3 "$work/check.py" "$1" "$work/rows.db" "${2:-}" || fail "$1: not the database's rows"
}

# Opens the grid's context menu with the Menu key and picks its ENTRY-th entry (1: «Копіювати»,
# 2: «Копіювати рядок», 3: «Копіювати все з заголовками», 4: «Переглянути значення…»,
# 5: «Зберегти як CSV…»).
menu_pick() {  # ENTRY
  xdotool key Menu
  sleep 0.5
  for _ in $(seq "$1"); do xdotool key Down; done
  xdotool key Return
  sleep 0.3
}

# The file dialog: the chosen name typed over the suggested one.
save_as() {  # PATH
  local dialog
  dialog=$(wait_window "Зберегти як CSV")
  focus "$dialog"
  xdotool key ctrl+a
  type_text "$1"
  xdotool key Return
}

run_query() {  # TEXT
    execute "$1"
  sleep 0.5
  [ "$(window_count 'Помилка!!!')" = 0 ] || fail "the query failed: $1"
  click_at "$main" $first_text_cell_at  # the grid's first row, second column

}

DBENGINE_CONFIG="$work/sqlite.ini" "$program" >"$work/program.log" 2>&1 &
program_pid=$!
main=$(wait_window "Квелорна")

step "Ctrl+C, Ctrl+Insert and the menu's copies"
run_query "SELECT id, txt, n, b FROM t ORDER BY id"
click_at "$main" $first_blob_cell_at
xdotool key ctrl+c
sleep 0.3
xclip -o -selection clipboard >"$work/blob-samples" || fail "nothing copied from a BLOB cell"
printf '\0' >>"$work/blob-samples"
click_at "$main" $second_blob_cell_at
xdotool key ctrl+c
sleep 0.3
xclip -o -selection clipboard >>"$work/blob-samples" || fail "nothing copied from a BLOB cell"
click_at "$main" $first_text_cell_at
xdotool key ctrl+c
sleep 0.3
check cell
printf 'other' | xclip -selection clipboard
xdotool key ctrl+Insert
sleep 0.3
check cell
menu_pick 2
check row
# A right click on the second row's text: its value.
xdotool mousemove --window "$main" $second_text_cell_at click 3
sleep 0.5
xdotool key Down Return
sleep 0.3
check second-cell
menu_pick 3
sleep 1
check all

step "«Переглянути значення…»: a text with a line break whole, a BLOB as a hex dump"
# The value window's text, selected and copied with the keys.
viewed() {  # TITLE
  local viewer
  viewer=$(wait_window "$1")
  focus "$viewer"
  xdotool key ctrl+a ctrl+c
  sleep 0.3
  xclip -o -selection clipboard
  xdotool key Escape
  for _ in $(seq 300); do [ "$(window_count "$1")" = 0 ] && break; sleep 0.1; done
  [ "$(window_count "$1")" = 0 ] || fail "the value window did not close with Esc"
}
fourth_text_cell_at="110 253"  # id 4: a line feed inside
click_at "$main" $fourth_text_cell_at
menu_pick 4
text=$(viewed "Значення поля txt")
[ "$text" = $'line\nbreak 4' ] || fail "the value window showed $(printf %q "$text")"
click_at "$main" $first_blob_cell_at
menu_pick 4
dump=$(viewed "Значення поля b")
case "$dump" in
  "00000000  00 ff 01 "*"|...|") ;;
  *) fail "the BLOB's window showed $(printf %q "$dump")" ;;
esac
click_at "$main" $first_text_cell_at

step "Save as CSV: the titles and all 100,000 rows"
mkdir "$work/out"
menu_pick 5
save_as "$work/out/rows.csv"
# The file appears whole, renamed into place at the end; a busy machine may take a while.
for _ in $(seq 600); do [ -f "$work/out/rows.csv" ] && break; sleep 0.1; done
[ -f "$work/out/rows.csv" ] || fail "no CSV file after a minute"
sleep 0.5
check csv "$work/out/rows.csv"
[ "$(ls "$work/out")" = rows.csv ] || fail "more than the file was left: $(ls "$work/out")"

step "A save cancelled with Esc leaves no file"
run_query "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x, 'text' FROM c"
menu_pick 5
save_as "$work/out/endless.csv"
reading=$(wait_window "Читання рядків")
xdotool key Escape
for _ in $(seq 600); do [ "$(window_count 'Читання рядків')" = 0 ] && break; sleep 0.1; done
[ "$(window_count 'Читання рядків')" = 0 ] || fail "the reading did not stop"
sleep 0.5
[ ! -e "$work/out/endless.csv" ] || fail "a cancelled save left its file"
[ "$(ls "$work/out")" = rows.csv ] || fail "a cancelled save left a file: $(ls "$work/out")"
[ "$(window_count 'Помилка!!!')" = 0 ] || fail "the cancel showed an error"

focus "$main"
click_at "$main" $exit_at
expect_exit 0
echo "PASS"
