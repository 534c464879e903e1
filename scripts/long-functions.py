#!/usr/bin/env python3
"""Lists the functions whose bodies are longer than a number of lines.

    scripts/long-functions.py [LIMIT] [FOLDER...]    (default: 60, the production folders)

Counts braces with strings, characters, raw strings and comments blanked out; a brace opens a
function when the text before it ends in a parameter list (and const, noexcept, override, a
trailing return type or a constructor's initialisers), and not in if/for/while/switch/catch.
Members defined in a class are counted; lambdas count with the function they are in.
Exits 1 when it lists any.
"""
import os
import re
import sys

FOLDERS = ["engine", "platform", "units", "app", "querytext", "history"]
OPENS_FUNCTION = re.compile(r"\)\s*(const)?\s*(noexcept)?\s*(override)?\s*(->[^{;]*)?\s*(:[^;{}]*)?$")
OPENS_STATEMENT = re.compile(r"\b(if|for|while|switch|catch)\s*\(.*\)\s*$")


def blanked(source):
    """The source with its strings and comments turned to spaces, line ends kept."""
    out, at, size = [], 0, len(source)

    def blank(end):
        out.append("".join(c if c == "\n" else " " for c in source[at:end]))
        return end

    while at < size:
        if source.startswith("//", at):
            end = source.find("\n", at)
            at = blank(size if end < 0 else end)
        elif source.startswith("/*", at):
            end = source.find("*/", at + 2)
            at = blank(size if end < 0 else end + 2)
        elif source.startswith('R"', at) and re.match(r'R"([^(\s]*)\(', source[at:]):
            delimiter = re.match(r'R"([^(\s]*)\(', source[at:]).group(1)
            end = source.find(")" + delimiter + '"', at)
            at = blank(size if end < 0 else end + len(delimiter) + 2)
        elif source[at] in "\"'":
            quote, end = source[at], at + 1
            while end < size and source[end] != quote and source[end] != "\n":
                end += 2 if source[end] == "\\" else 1
            at = blank(min(end + 1, size))
        else:
            out.append(source[at])
            at += 1
    return "".join(out)


def long_functions(path, limit):
    with open(path, encoding="utf-8") as file:
        lines = blanked(file.read()).split("\n")
    opened = []  # (line, is a function)
    for number, line in enumerate(lines, 1):
        for column, c in enumerate(line):
            if c == "{":
                before = (" ".join(lines[max(0, number - 3):number - 1]) + " " + line[:column]).rstrip()
                is_function = bool(OPENS_FUNCTION.search(before)) and not OPENS_STATEMENT.search(before)
                opened.append((number, is_function))
            elif c == "}" and opened:
                start, is_function = opened.pop()
                inside_function = any(outer for _, outer in opened)
                if is_function and not inside_function and number - start + 1 > limit:
                    yield start, number - start + 1


def main(arguments):
    limit = int(arguments[0]) if arguments and arguments[0].isdigit() else 60
    folders = [a for a in arguments if not a.isdigit()] or FOLDERS
    found = 0
    for folder in folders:
        for root, subfolders, files in os.walk(folder):
            subfolders.sort()
            for name in sorted(files):
                if name.endswith((".cpp", ".h")):
                    path = os.path.join(root, name)
                    for line, length in long_functions(path, limit):
                        print("%s:%d: %d lines" % (path, line, length))
                        found += 1
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
