#!/bin/sh
# `cmake --install` into a prefix of the user's puts the program and its
# manual page in place, and the installed program works.
set -eu
build=$1 end_to_end=$2
prefix=$(mktemp -d "${TMPDIR:-/tmp}/tikola-prefix-XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > /dev/null
test -x "$prefix/bin/tikola" || { echo "no bin/tikola"; exit 1; }
test -f "$prefix/share/man/man1/tikola.1" || { echo "no share/man/man1/tikola.1"; exit 1; }
"$end_to_end" --program "$prefix/bin/tikola" --gtest_filter='EndToEnd.TidiesAMixedFolder:EndToEnd.CollisionsKeepEveryFile'
echo "installed: $(cd "$prefix" && find . -type f | sort | tr '\n' ' ')"
