#!/usr/bin/env bash
# Each layer includes only the layers below it, and takes only its own libraries: querytext the
# standard C++ library alone, the engine Qt Core and the databases' client libraries. The rules and
# the reading of every spelling of an include are in check_layers.py beside this script.
# usage: check_layers.sh SOURCE-DIR [--qt-headers DIR]
set -euo pipefail
exec python3 "$(dirname "${BASH_SOURCE[0]}")/check_layers.py" "$@"
