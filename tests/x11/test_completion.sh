#!/usr/bin/env bash
# The editor's completion through the real program on SQLite, PostgreSQL and MariaDB: Ctrl+Space
# offers the tables after FROM (the ones found by their bare name first, then qualified ones),
# the columns of the table an alias names, a name that needs quoting quoted the database's way,
# the letters of a name in order (ctpop: cities.population), a table made by a statement seen
# after it; a list that is not taken loses and changes nothing typed. What the editor holds is
# read back as the statement history records it when it runs.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/x11running.sh"
running_setup completion "$@"

list_title="Доповнення"
history_file="$XDG_DATA_HOME/kvelorna/history.sqlite3"

list_count() { window_count "$list_title"; }
wait_list() {  # WHAT
  for _ in $(seq 50); do [ "$(list_count)" != 0 ] && return; sleep 0.1; done
  fail "$1: the list did not open"
}
expect_no_list() {  # WHAT
  sleep 0.3
  [ "$(list_count)" = 0 ] || fail "$1: the list is open"
}

# Runs what the editor holds and waits until the history has it; prints it.
ran_text() {
  local before got
  before=$(sqlite3 "$history_file" "SELECT coalesce(max(id), 0) FROM history" 2>/dev/null || echo 0)
  click_at "$main" $execute_at
  for _ in $(seq 50); do
    got=$(sqlite3 "$history_file" "SELECT text FROM history WHERE id > $before ORDER BY id DESC LIMIT 1" 2>/dev/null || true)
    [ -n "$got" ] && break
    sleep 0.1
  done
  # A box the statement brought (no rows, or an error) is closed.
  for title in "$error_title" "$main_title"; do
    local want=1
    [ "$title" = "$main_title" ] && want=2
    [ "$(window_count "$title")" -ge "$want" ] && close_box "$title" "the run of «$got»" >/dev/null
  done
  printf '%s' "$got"
}

expect_ran() {  # EXPECTED WHAT
  local got
  got=$(ran_text)
  [ "$got" = "$1" ] || fail "$2: the editor held «$got», not «$1»"
}

# Types TEXT, then puts the cursor LEFT characters back from its end.
type_at() {  # TEXT [LEFT]
  put_text "$1"
  local left=${2:-0}
  [ "$left" -gt 0 ] && xdotool key --delay 10 $(printf 'Left %.0s' $(seq "$left"))
  sleep 0.2
}

complete_once() { xdotool key ctrl+space; sleep 0.4; }

# The steps every database goes through. QUOTED: the insert of the table "My Table";
# KEYWORD_TABLE: the insert of the table order; OTHER: the qualified name of a table outside the
# search path or current database.
run_cases() {  # NAME QUOTED KEYWORD_TABLE OTHER MAKE-TABLE-SQL
  local name=$1 quoted=$2 keyword_table=$3 other=$4 make=$5

  step "$name: tables after FROM; one candidate goes in at once"
  sleep 1  # the catalog is read in idle time after the start
  type_at "SELECT * FROM citi"
  complete_once
  expect_no_list "$name: a single table"
  expect_ran "SELECT * FROM cities" "$name: the table after FROM"

  step "$name: the columns of the table an alias names"
  type_at "SELECT c.popu FROM cities c" 14
  complete_once
  expect_ran "SELECT c.population FROM cities c" "$name: a column after the alias"

  step "$name: names that need quoting are quoted"
  type_at "SELECT * FROM My"
  complete_once
  expect_ran "SELECT * FROM $quoted" "$name: a name with a space and capitals"
  type_at "SELECT * FROM ord"
  complete_once
  expect_ran "SELECT * FROM $keyword_table" "$name: a table named by a keyword"

  step "$name: a table outside the search path is offered qualified"
  type_at "SELECT * FROM regi"
  complete_once
  expect_ran "SELECT * FROM $other" "$name: the qualified table"

  step "$name: the letters in order find a column of the statement's table"
  type_at "SELECT ctpop FROM cities" 12
  complete_once
  expect_ran "SELECT cities.population FROM cities" "$name: ctpop"

  step "$name: the list opens, narrows as letters are typed, Enter takes the name"
  type_at "SELECT * FROM "
  complete_once
  wait_list "$name: the tables"
  type_text "ci"
  sleep 0.3
  [ "$(list_count)" = 1 ] || fail "$name: typing a letter closed the list"
  xdotool key Return
  expect_no_list "$name: Enter"
  expect_ran "SELECT * FROM cities" "$name: Enter took the name and added no line"

  step "$name: Esc closes the list and changes nothing; a key that is no letter goes in as typed"
  type_at "SELECT * FROM "
  complete_once
  wait_list "$name: the tables again"
  xdotool key Escape
  expect_no_list "$name: Esc"
  type_text "cities"
  expect_ran "SELECT * FROM cities" "$name: Esc"
  type_at "SELECT name FROM cities WHERE "
  complete_once
  wait_list "$name: the columns and keywords"
  type_text "1 = 1"
  expect_no_list "$name: a key that is no letter"
  expect_ran "SELECT name FROM cities WHERE 1 = 1" "$name: a key that is no letter"

  step "$name: a table made by a statement is offered after it"
  put_text "$make"
  ran_text >/dev/null
  sleep 1
  type_at "SELECT * FROM town"
  complete_once
  expect_ran "SELECT * FROM towns" "$name: the new table"
  exit_program
}

step "SQLite"
sqlite3 "$work/c.db" <<'SQL'
CREATE TABLE cities (name TEXT, population INTEGER);
CREATE TABLE "My Table" (id INTEGER);
CREATE TABLE "order" (id INTEGER);
SQL
sqlite3 "$work/other.db" "CREATE TABLE regions (id INTEGER);"
sqlite_alias "$work/c.db" >"$work/sqlite.ini"
start_program "$work/sqlite.ini"
# An attached database's table is offered qualified.
put_text "ATTACH DATABASE '$work/other.db' AS other"
ran_text >/dev/null
run_cases SQLite '"My Table"' '"order"' other.regions "CREATE TABLE towns (id INTEGER, mayor TEXT)"

step "PostgreSQL"
pg_setup <<'SQL'
CREATE TABLE cities (name text, population integer);
CREATE TABLE "My Table" (id integer);
CREATE TABLE "order" (id integer);
CREATE SCHEMA other;
CREATE TABLE other.regions (id integer);
SQL
pg_alias "$pg_port" >"$work/pg.ini"
start_program "$work/pg.ini" asks-login
run_cases PostgreSQL '"My Table"' '"order"' other.regions "CREATE TABLE towns (id integer, mayor text)"
pg_stop

step "MariaDB"
maria_start
maria_sql <<'SQL'
CREATE TABLE cities (name VARCHAR(40), population INT);
CREATE TABLE `My Table` (id INT);
CREATE TABLE `order` (id INT);
CREATE DATABASE other;
CREATE TABLE other.regions (id INT);
SQL
maria_alias "$maria_port" >"$work/maria.ini"
start_program "$work/maria.ini" asks-login
run_cases MariaDB '`My Table`' '`order`' other.regions "CREATE TABLE towns (id INT, mayor TEXT)"

echo PASS
