#!/usr/bin/env bash
# The layering check on small trees made here: a tree whose arrows all point down passes, and each
# row adds one file (or one design, or one build file) to a fresh copy of it. A row marked fail must
# make the check fail and name the row's file; a row marked pass must leave it passing. The fail
# rows are the ways an include can point up or reach a library outside its layer's own, spelt in
# every way the compiler reads them, and files of one layer whose includes go round in a circle.
# usage: test_check_layers.sh [--qt-headers DIR]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kvelorna-layering.XXXXXX")
trap 'rm -rf "$work"' EXIT

# --- a tree whose arrows point down ------------------------------------------------------------
base=$work/base
mkdir -p "$base"/{querytext,engine,platform,units,app}
printf '#include <string>\n#include <vector>\n' >"$base/querytext/Rules.h"
printf '#include "querytext/Rules.h"\n#include <QString>\n#include <sqlite3.h>\n' >"$base/engine/Engine.h"
printf '#include <QWidget>\n#include "engine/Engine.h"\n' >"$base/platform/Form.h"
printf '#include "platform/Form.h"\n#include "ui_Unit1.h"\n' >"$base/units/Unit1.h"
printf '#include "Unit1.h"\nint main() { return 0; }\n' >"$base/app/main.cpp"
design() {  # HEADER-ELEMENTS: a window's design whose custom widgets name those headers
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<ui version="4.0">\n <class>Form</class>\n'
  printf ' <widget class="QWidget" name="Form"/>\n <customwidgets>\n  <customwidget>\n'
  printf '   <class>TForm</class>\n   <extends>QWidget</extends>\n   %s\n' "$1"
  printf '  </customwidget>\n </customwidgets>\n</ui>\n'
}
design '<header>platform/Form.h</header>' >"$base/units/Unit1.ui"

checker=(bash "$here/check_layers.sh")
qt_args=("$@")

check_rc=0
output=$("${checker[@]}" "$base" "${qt_args[@]}" 2>&1) || check_rc=$?
[ "$check_rc" = 0 ] || { echo "FAIL: the tree whose arrows point down does not pass:"; echo "$output"; exit 1; }

# --- the rows ------------------------------------------------------------------------------------
# expected | what | file | its contents (printf %b) | a command run in the tree first (optional)
rows=$(cat <<'ROWS'
fail|a quoted path from the root|engine/Bad.h|#include "platform/Form.h"\n
fail|an angle-bracket path from the root|engine/Bad.h|#include <platform/Form.h>\n
fail|a path from the including file's folder|engine/Bad.h|#include "../platform/Form.h"\n
fail|a path through . and ..|engine/Bad.cpp|#include "./../engine/../platform/Form.h"\n
fail|a path with a doubled slash|engine/Bad.cpp|#include "platform//Form.h"\n
fail|a path into a layer through a symbolic link|engine/Bad.h|#include "up/Form.h"\n|ln -s ../platform engine/up
fail|blanks around the hash and tabs|engine/Bad.h|  #\t include\t"platform/Form.h"\n
fail|a comment between the hash and include|engine/Bad.h|# /* why not */ include "platform/Form.h"\n
fail|the hash's digraph|engine/Bad.h|%%:include "platform/Form.h"\n
fail|a line splice inside the directive|engine/Bad.h|#inc\\\nlude "platform/Form.h"\n
fail|include_next|engine/Bad.h|#include_next <platform/Form.h>\n
fail|import|engine/Bad.h|#import "platform/Form.h"\n
fail|an include by macro|engine/Bad.h|#define FORM "platform/Form.h"\n#include FORM\n
fail|a .hpp header|engine/Bad.hpp|#include "platform/Form.h"\n
fail|a .cc source|engine/Bad.cc|#include "platform/Form.h"\n
fail|a block comment opened inside a string does not hide the next line|engine/Bad.cpp|const char *s = "/*";\n#include "platform/Form.h"\n// */\n
fail|the program includes the engine|app/Bad.cpp|#include "engine/Engine.h"\n
fail|a window includes the engine|units/Bad.h|#include <engine/Engine.h>\n
fail|querytext includes the engine|querytext/Bad.h|#include "../engine/Engine.h"\n
fail|querytext includes Qt|querytext/Bad.h|#include <QString>\n
fail|querytext includes Qt by module path|querytext/Bad.h|#include <QtCore/qstring.h>\n
fail|querytext includes a POSIX header|querytext/Bad.cpp|#include <unistd.h>\n
fail|the engine includes a widget|engine/Bad.h|#include <QWidget>\n
fail|the engine includes Qt Widgets by module path|engine/Bad.h|#include <QtWidgets/QPushButton>\n
fail|the engine includes the whole of Qt GUI|engine/Bad.h|#include <QtGui>\n
fail|the engine includes a Qt GUI header by its file name|engine/Bad.cpp|#include <qpixmap.h>\n
fail|the engine includes a Qt GUI class in quotes|engine/Bad.cpp|#include "QImage"\n
fail|a window includes Qt SQL|units/Bad.cpp|#include <QSqlQuery>\n
fail|a window includes SQLite|units/Bad.cpp|#include <sqlite3.h>\n
fail|the platform includes libpq|platform/Bad.cpp|#include <libpq-fe.h>\n
fail|the program includes Connector/C|app/Bad.cpp|#include "mysql.h"\n
fail|a window's design names an engine header|units/Bad.ui|@design <header>engine/Engine.h</header>
fail|a window's design names a global engine header|units/Bad.ui|@design <header location="global">engine/Engine.h</header>
fail|a window's design includes an engine header|units/Bad.ui|@design <header>platform/Form.h</header></customwidget></customwidgets><includes><include location="local">engine/Engine.h</include></includes><customwidgets><customwidget><class>X</class>
fail|a design of the platform names a window|platform/Bad.ui|@design <header>units/Unit1.h</header>
fail|a design of the platform names a window by a relative path|platform/Bad.ui|@design <header>../units/Unit1.h</header>
fail|a design in the engine|engine/Bad.ui|@design <header>engine/Engine.h</header>
fail|a design that cannot be read|units/Bad.ui|<ui><header>engine/Engine.h</header>
fail|the engine links Qt Widgets|engine/CMakeLists.txt|target_link_libraries(engine PUBLIC Qt6::Core Qt6::Widgets)\n
fail|querytext links Qt Core|querytext/CMakeLists.txt|target_link_libraries(querytext PRIVATE Qt6::Core)\n
fail|two files of a layer that include each other|platform/Bad.h|#include "platform/Form.h"\n|echo '#include "platform/Bad.h"' >>platform/Form.h
fail|three files of a layer in a circle|platform/Bad.h|#include "platform/Form.h"\n|echo '#include "platform/Third.h"' >>platform/Form.h; echo '#include "platform/Bad.h"' >platform/Third.h
fail|a window's source and another window's header that include each other|units/Bad.cpp|#include "units/Unit1.h"\n|echo '#include "units/Bad.h"' >>units/Unit1.h; echo '' >units/Bad.h
pass|a source that includes its own header, which includes another of its layer|platform/Good.cpp|#include "platform/Good.h"\n#include "platform/Form.h"\n|echo '#include "platform/Form.h"' >platform/Good.h
pass|an include in a line comment|engine/Good.h|// #include "platform/Form.h"\n
pass|an include in a block comment|engine/Good.h|/*\n#include "platform/Form.h"\n*/\n
pass|an include in a raw string|engine/Good.cpp|const char *s = R"x(\n#include "platform/Form.h"\n)x";\n
pass|a digit separator and a quote character|engine/Good.cpp|int n = 1'000'000; char q = '"';\n#include <vector>\n
pass|the engine's own Qt Core, spelt three ways|engine/Good.cpp|#include <QtCore/QString>\n#include <qstring.h>\n#include <QtCore>\n
pass|the engine reaches querytext through its parent folder|engine/Good.cpp|#include "../querytext/Rules.h"\n
pass|the engine's client libraries|engine/Good.cpp|#include <libpq-fe.h>\n#include <mysql.h>\n
pass|the engine links Qt Core|engine/CMakeLists.txt|target_link_libraries(engine PUBLIC Qt6::Core)  # not Qt6::Widgets\n
pass|a window's design names a window and a global platform header|units/Good.ui|@design <header>Unit1.h</header><header location="global">platform/Form.h</header>
pass|the program includes a window from the windows' folder|app/Good.cpp|#include <Unit1.h>\n
ROWS
)

failures=0
count=0
while IFS='|' read -r expected what file contents setup; do
  [ -n "$what" ] || continue
  count=$((count + 1))
  tree=$work/row$count
  cp -a "$base" "$tree"
  mkdir -p "$(dirname "$tree/$file")"
  case $contents in
    @design\ *) design "${contents#@design }" >"$tree/$file" ;;
    *) printf "$contents" >"$tree/$file" ;;
  esac
  [ -z "$setup" ] || (cd "$tree" && eval "$setup")
  check_rc=0
  output=$("${checker[@]}" "$tree" "${qt_args[@]}" 2>&1) || check_rc=$?
  case $expected in
    fail)
      if [ "$check_rc" != 1 ] || ! grep -qF "$file" <<<"$output"; then
        echo "FAIL ($what): the check did not fail naming $file (exit code $check_rc):"
        sed 's/^/   /' <<<"$output"
        failures=$((failures + 1))
      else
        echo "ok: $what: $(grep -F "$file" <<<"$output" | head -n1)"
      fi
      ;;
    pass)
      if [ "$check_rc" != 0 ]; then
        echo "FAIL ($what): the check failed (exit code $check_rc):"
        sed 's/^/   /' <<<"$output"
        failures=$((failures + 1))
      else
        echo "ok: $what: passes"
      fi
      ;;
  esac
done <<<"$rows"

[ "$failures" = 0 ] || { echo "FAIL: $failures of $count rows"; exit 1; }
echo "PASS"
