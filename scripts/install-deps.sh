#!/usr/bin/env bash
# Installs the Debian packages that are missing. Runs as root, or through sudo.
# With --check it installs nothing: it names what is missing and fails when anything is.
set -euo pipefail
cd "$(dirname "$0")"
check_only=false
[ "${1:-}" = "--check" ] && check_only=true
mapfile -t wanted < <(grep -v -E '^\s*(#|$)' packages.txt)
missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if $check_only; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Run 'make deps' to install them (or 'make run' / 'make test', which install them first)." >&2
  exit 1
fi
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
# The servers are started by the tests themselves, never as system services.
DEBIAN_FRONTEND=noninteractive RUNLEVEL=1 $sudo apt-get install -y -qq "${missing[@]}"
