#!/usr/bin/env python3
"""Keeps the layers' arrows pointing down and each layer to its own libraries.

Each layer includes only the layers below it: querytext nothing of ours; engine querytext at most;
history nothing of ours; platform engine, history and querytext; units platform and querytext; app
units and platform. Beyond our own code: querytext takes the standard C++ library only, the engine
Qt Core and the databases' client libraries, the history Qt Core and SQLite's header alone; no
other layer touches a client library, and no layer uses Qt SQL. Inside a layer the files point one
way too: no files (a source and its header count as one) whose includes go round in a circle.

An include is judged by the file it reaches, however it is spelt: "platform/X.h", <platform/X.h>,
"../platform/X.h", a path through a symbolic link, with comments or line splices inside the
directive, or as the <header> and <include> elements of a window's design (.ui), which the
design's generated code includes. An include whose header the check cannot read (one named by a
macro) is a fault too. Prints every fault and fails when there is one.

usage: check_layers.py SOURCE-DIR [--qt-headers DIR]
"""

import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

LAYERS = ["querytext", "engine", "history", "platform", "units", "app"]
ALLOWED = {
    "querytext": {"querytext"},
    "engine": {"engine", "querytext"},
    "history": {"history"},
    "platform": {"platform", "engine", "history", "querytext"},
    "units": {"units", "platform", "querytext"},
    "app": {"app", "units", "platform"},
}
# The folders a layer's code finds headers in besides the including file's own: the source tree's
# root, and for the windows and the program the windows' folder too (units/CMakeLists.txt).
SEARCH = {layer: [""] for layer in LAYERS}
SEARCH["units"] = ["", "units"]
SEARCH["app"] = ["", "units"]

SOURCE_SUFFIXES = (".h", ".hh", ".hpp", ".hxx", ".h++", ".c", ".cc", ".cpp", ".cxx", ".c++",
                   ".ipp", ".inl", ".tcc", ".txx", ".ixx", ".cppm")

STANDARD_CXX = set("""
algorithm any array atomic barrier bit bitset charconv chrono codecvt compare complex concepts
condition_variable coroutine deque exception execution expected filesystem flat_map flat_set format
forward_list fstream functional future generator initializer_list iomanip ios iosfwd iostream
istream iterator latch limits list locale map mdspan memory memory_resource mutex new numbers
numeric optional ostream print queue random ranges ratio regex scoped_allocator semaphore set
shared_mutex source_location span spanstream sstream stack stacktrace stdexcept stdfloat stop_token
streambuf string string_view strstream syncstream system_error text_encoding thread tuple
type_traits typeindex typeinfo unordered_map unordered_set utility valarray variant vector version
cassert cctype cerrno cfenv cfloat cinttypes climits clocale cmath csetjmp csignal cstdarg cstddef
cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype ccomplex ciso646 cstdalign cstdbool
ctgmath
assert.h ctype.h errno.h fenv.h float.h inttypes.h limits.h locale.h math.h setjmp.h signal.h
stdarg.h stddef.h stdint.h stdio.h stdlib.h string.h time.h uchar.h wchar.h wctype.h complex.h
iso646.h stdalign.h stdbool.h tgmath.h
""".split())

# The databases' client libraries (SQLite, libpq, MariaDB Connector/C): the engine's alone.
CLIENT_LIBRARY = re.compile(
    r"^(sqlite3(ext)?\.h|libpq-fe\.h|libpq-events\.h|libpq/.*|postgresql/.*|postgres_ext\.h"
    r"|pg_config(_ext|_manual|_os)?\.h|mysql\.h|mysql/.*|mariadb/.*|mysqld_error\.h|errmsg\.h"
    r"|mysql_com\.h|mysql_version\.h|ma_[a-z_]*\.h|mariadb_[a-z_]*\.h)$")

# The start of an include directive at a line's start: '#' or its digraph '%:', comments and
# blanks anywhere between, include, include_next or import, then the header's name or something
# else (a macro).
BLANK = r"(?:[ \t\f\v]|/\*.*?\*/)*"
DIRECTIVE = re.compile(BLANK + r"(?:#|%:)" + BLANK + r"(include_next|include|import)\b" + BLANK,
                       re.S)


class Fault(Exception):
    pass


def splice(text):
    """The text with every backslash-newline removed, and for each character left the number of
    the line it stood on."""
    out = []
    lines = []
    line = 1
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c == "\\":
            j = i + 1
            while j < n and text[j] in " \t":
                j += 1  # GCC takes a backslash followed by blanks as a splice too
            if j < n and text[j] == "\n":
                line += 1
                i = j + 1
                continue
        out.append(c)
        lines.append(line)
        if c == "\n":
            line += 1
        i += 1
    return "".join(out), lines


RAW_PREFIX = re.compile(r"(?:u8|u|U|L)?R$")


def includes(text):
    """(line, kind, name) for each include directive: kind '"' or '<' with the header's name, or
    '?' with the rest of the directive when it names no header (a macro)."""
    text, lines = splice(text)
    found = []
    n = len(text)
    i = 0
    line_start = True
    while i < n:
        if line_start:
            match = DIRECTIVE.match(text, i)
            if match:
                j = match.end()
                line = lines[i] if i < n else lines[-1]
                if j < n and text[j] in "<\"":
                    close = ">" if text[j] == "<" else "\""
                    end = text.find(close, j + 1)
                    newline = text.find("\n", j + 1)
                    if end < 0 or (0 <= newline < end):
                        found.append((line, "?", text[j:newline if newline >= 0 else n].strip()))
                        i = newline if newline >= 0 else n
                    else:
                        found.append((line, text[j], text[j + 1:end]))
                        i = end + 1
                else:
                    newline = text.find("\n", j)
                    found.append((line, "?", text[j:newline if newline >= 0 else n].strip()))
                    i = newline if newline >= 0 else n
                line_start = False
                continue
        c = text[i]
        if c == "\n":
            line_start = True
            i += 1
            continue
        if c in " \t\f\v":
            i += 1
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
            continue  # a comment between lines keeps a line's start a start
        line_start = False
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = n if end < 0 else end
            continue
        if c == "\"":
            word = re.search(r"[A-Za-z0-9_]*$", text[max(0, i - 3):i]).group(0)
            if RAW_PREFIX.search(word):
                delimiter_end = text.find("(", i + 1)
                if delimiter_end >= 0:
                    closing = ")" + text[i + 1:delimiter_end] + "\""
                    end = text.find(closing, delimiter_end + 1)
                    i = n if end < 0 else end + len(closing)
                    continue
            i = skip_quoted(text, i, "\"")
            continue
        if c == "'":
            previous = text[i - 1] if i > 0 else ""
            if previous.isalnum() and in_number(text, i):
                i += 1  # a digit separator: 1'000'000
                continue
            i = skip_quoted(text, i, "'")
            continue
        i += 1
    return found


def in_number(text, i):
    """Whether the quote at i stands inside a number (a pp-number starts with a digit, or a dot
    and a digit)."""
    j = i
    while j > 0 and (text[j - 1].isalnum() or text[j - 1] in "_.'"):
        j -= 1
    return text[j].isdigit() or (text[j] == "." and j + 1 < len(text) and text[j + 1].isdigit())


def skip_quoted(text, i, quote):
    j = i + 1
    n = len(text)
    while j < n:
        if text[j] == "\\":
            j += 2
            continue
        if text[j] == quote or text[j] == "\n":
            return j + 1
        j += 1
    return n


class Checker:
    def __init__(self, root, qt_headers):
        self.root = os.path.realpath(root)
        self.qt_headers = qt_headers
        self.qt_index = None
        self.faults = []
        # Within a layer, which file (its name without the suffix: a source and its header are one)
        # includes which: the files of a layer point one way too, with no circle among them.
        self.edges = {}

    # --- where a header lies ---------------------------------------------------------------------
    def layer_of(self, path):
        """The layer a path of the tree lies in (through any symbolic link), or None."""
        real = os.path.realpath(path)
        if real != self.root and not real.startswith(self.root + os.sep):
            return None
        first = os.path.relpath(real, self.root).split(os.sep)[0]
        return first if first in LAYERS else None

    def candidates(self, layer, including_dir, kind, name):
        paths = []
        if kind == "\"" and including_dir is not None:
            paths.append(os.path.join(including_dir, name))
        for folder in SEARCH[layer]:
            paths.append(os.path.join(self.root, folder, name))
        if including_dir is None:
            # A design's generated code lies in the build tree, whose place below or beside the
            # sources is not known here: a path that climbs out first is judged by where it goes in.
            parts = os.path.normpath(name).split(os.sep)
            while parts and parts[0] in ("..", "."):
                parts.pop(0)
            if parts:
                paths.append(os.path.join(self.root, *parts))
        return paths

    # --- the libraries ---------------------------------------------------------------------------
    def qt_module(self, name):
        """The Qt module a header of Qt's belongs to ('QtCore', 'QtWidgets', ...), '?' for a name
        of Qt's shape that no module has, None for a header that is not Qt's."""
        if self.qt_index is None:
            self.qt_index = {}
            if not self.qt_headers or not os.path.isdir(os.path.join(self.qt_headers, "QtCore")):
                raise Fault("Qt's headers are not found (QtCore under %r): pass --qt-headers"
                            % self.qt_headers)
            for module in os.listdir(self.qt_headers):
                folder = os.path.join(self.qt_headers, module)
                if not module.startswith("Qt") or not os.path.isdir(folder):
                    continue
                for entry in os.listdir(folder):
                    self.qt_index.setdefault(entry, set()).add(module)
        parts = os.path.normpath(name).split(os.sep)
        if len(parts) > 1:
            if parts[0].startswith("Qt") and os.path.isdir(os.path.join(self.qt_headers, parts[0])):
                return parts[0]
            return "?" if re.match(r"^Qt[A-Z]", parts[0]) else None
        modules = self.qt_index.get(name)
        if modules:
            return "QtCore" if "QtCore" in modules else sorted(modules)[0]
        return "?" if re.match(r"^Qt?[A-Z]", name) else None

    def library_faults(self, layer, kind, name):
        spelt = "\"%s\"" % name if kind == "\"" else "<%s>" % name
        normal = os.path.normpath(name)
        module = self.qt_module(name)
        if layer == "querytext":
            if normal not in STANDARD_CXX:
                yield "querytext includes %s, which is no header of the standard C++ library" % spelt
            return
        if module == "QtSql":
            yield "%s includes %s of Qt SQL: the databases are reached through their own client " \
                  "libraries" % (layer, spelt)
        elif layer in ("engine", "history") and module is not None and module != "QtCore":
            where = "no module of Qt's" if module == "?" else module
            yield "%s includes %s (%s): the %s uses Qt Core only" % (layer, spelt, where, layer)
        if layer == "history" and normal == "sqlite3.h":
            return  # the history file's own library
        if layer != "engine" and CLIENT_LIBRARY.match(normal):
            yield "%s includes %s of a database client library: only the engine touches one" \
                  % (layer, spelt)

    # --- one include -----------------------------------------------------------------------------
    def check_include(self, layer, file, line, including_dir, kind, name):
        where = "%s:%d" % (os.path.relpath(file, self.root), line)
        if kind == "?":
            self.faults.append("%s: %s has an include whose header the check cannot read: %s"
                               % (where, layer, name))
            return
        paths = self.candidates(layer, including_dir, kind, name)
        found = next((path for path in paths if os.path.isfile(path)), None)
        if found is not None:
            if self.layer_of(found) == layer and file.endswith(SOURCE_SUFFIXES):
                unit, target = os.path.splitext(file)[0], os.path.splitext(os.path.realpath(found))[0]
                if unit != target:
                    self.edges.setdefault(unit, {}).setdefault(target, where)
            targets = [self.layer_of(found)]
            outside = self.layer_of(found) is None and not self.inside(found)
        else:
            # Not in the tree: each place it would be looked for first is judged, then the libraries.
            targets = [self.layer_of(path) for path in paths]
            outside = True
        for target in targets:
            if target is not None and target not in ALLOWED[layer]:
                self.faults.append("%s: %s includes %s (%s)" % (where, layer, name, target))
                return
        if outside:
            for fault in self.library_faults(layer, kind, name):
                self.faults.append("%s: %s" % (where, fault))

    def inside(self, path):
        real = os.path.realpath(path)
        return real.startswith(self.root + os.sep)

    # --- the files -------------------------------------------------------------------------------
    def check_source(self, layer, path):
        try:
            with open(path, encoding="utf-8", errors="surrogateescape") as source:
                text = source.read()
        except OSError as error:
            self.faults.append("%s: cannot be read: %s" % (os.path.relpath(path, self.root), error))
            return
        for line, kind, name in includes(text):
            self.check_include(layer, path, line, os.path.dirname(path), kind, name)

    def check_design(self, layer, path):
        relative = os.path.relpath(path, self.root)
        if layer in ("querytext", "engine", "history"):
            self.faults.append("%s: a window's design in %s, whose code has no Qt Widgets"
                               % (relative, layer))
        try:
            tree = ElementTree.parse(path)
        except (OSError, ElementTree.ParseError) as error:
            self.faults.append("%s: cannot be read as a design: %s" % (relative, error))
            return
        for element in tree.iter():
            if element.tag not in ("header", "include"):
                continue
            name = (element.text or "").strip()
            if not name:
                continue
            kind = "<" if element.get("location") == "global" else "\""
            # The generated code lies in the build tree: a name is found through the layer's
            # search folders, never beside the design.
            line = self.line_of(path, name)
            self.check_include(layer, path, line, None, kind, name)

    @staticmethod
    def line_of(path, name):
        with open(path, encoding="utf-8", errors="surrogateescape") as design:
            for number, text in enumerate(design, 1):
                if name in text:
                    return number
        return 0

    def check_build_files(self, layer, path):
        """The Qt modules a layer links: querytext none, the engine Qt Core alone."""
        with open(path, encoding="utf-8", errors="surrogateescape") as build:
            for number, text in enumerate(build, 1):
                code = text.split("#", 1)[0]
                for module in re.findall(r"\bQt6?::(\w+)", code):
                    if layer == "querytext" or (layer in ("engine", "history") and module != "Core"):
                        self.faults.append("%s:%d: %s links Qt %s" % (
                            os.path.relpath(path, self.root), number, layer, module))

    def run(self):
        for layer in LAYERS:
            top = os.path.join(self.root, layer)
            for folder, folders, files in os.walk(top):
                folders.sort()
                for name in sorted(files):
                    path = os.path.join(folder, name)
                    if name.endswith(SOURCE_SUFFIXES):
                        self.check_source(layer, path)
                    elif name.endswith(".ui"):
                        self.check_design(layer, path)
                    elif name == "CMakeLists.txt" or name.endswith(".cmake"):
                        self.check_build_files(layer, path)
        self.check_circles()
        return self.faults

    def check_circles(self):
        """Files of one layer that reach each other through their includes, each circle once."""
        index, low, stack, on_stack, circles = {}, {}, [], set(), []

        def visit(unit):  # Tarjan's strongly connected components
            index[unit] = low[unit] = len(index)
            stack.append(unit)
            on_stack.add(unit)
            for target in sorted(self.edges.get(unit, {})):
                if target not in index:
                    visit(target)
                    low[unit] = min(low[unit], low[target])
                elif target in on_stack:
                    low[unit] = min(low[unit], index[target])
            if low[unit] == index[unit]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == unit:
                        break
                if len(component) > 1:
                    circles.append(sorted(component))

        for unit in sorted(self.edges):
            if unit not in index:
                visit(unit)
        for circle in circles:
            members = set(circle)
            wheres = sorted(where for unit in circle for target, where in self.edges.get(unit, {}).items()
                            if target in members)
            self.faults.append("%s include each other (%s): each file points one way" % (
                " and ".join(os.path.relpath(unit, self.root) for unit in circle), ", ".join(wheres)))


def qt_headers_default():
    for tool in ("qtpaths6", "qmake6", "qtpaths", "qmake"):
        try:
            result = subprocess.run([tool, "-query", "QT_INSTALL_HEADERS"], capture_output=True,
                                    text=True, timeout=30)
        except (OSError, subprocess.SubprocessError):
            continue
        if result.returncode == 0 and result.stdout.strip():
            return result.stdout.strip()
    return None


def main(arguments):
    if not arguments or arguments[0].startswith("-"):
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    root = arguments[0]
    qt_headers = None
    if len(arguments) >= 3 and arguments[1] == "--qt-headers":
        qt_headers = arguments[2]
    qt_headers = qt_headers or qt_headers_default()
    try:
        faults = Checker(root, qt_headers).run()
    except Fault as fault:
        print("layers: %s" % fault, file=sys.stderr)
        return 2
    for fault in faults:
        print(fault)
    if faults:
        print("A layer includes a layer above its own or a library outside its own, or files of a layer "
              "include each other (see above).",
              file=sys.stderr)
        return 1
    print("layers: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
