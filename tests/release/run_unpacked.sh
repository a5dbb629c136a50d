#!/bin/sh
# Unpacks a Linux tarball of packaging/downloads.sh into a temporary folder
# and runs a suite against the program in it:
#   run_unpacked.sh TARBALL SUITE [SUITE'S ARGUMENTS...]
# The suite gets --program with the unpacked tikola before its own arguments.
set -eu
tarball=$1 suite=$2
shift 2
out=$(mktemp -d "${TMPDIR:-/tmp}/tikola-unpacked-XXXXXX")
trap 'rm -rf "$out"' EXIT
tar -xzf "$tarball" -C "$out"
folder=$(basename "$tarball" .tar.gz)
[ -x "$out/$folder/tikola" ] || { echo "$(basename "$tarball") holds no $folder/tikola"; exit 1; }
"$suite" --program "$out/$folder/tikola" "$@"
