#!/bin/sh
# `cmake --install` into a prefix of the user's puts the program, its
# compressed manual page, the licence and the changelog in place, and
# nothing else; the installed program works.
set -eu
build=$1 end_to_end=$2
prefix=$(mktemp -d "${TMPDIR:-/tmp}/tikola-prefix-XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > /dev/null
installed=$(cd "$prefix" && find . -type f | sort | tr '\n' ' ')
expected="./bin/tikola ./share/doc/tikola/changelog.gz ./share/doc/tikola/copyright ./share/man/man1/tikola.1.gz "
[ "$installed" = "$expected" ] || { echo "installed: $installed"; echo "expected:  $expected"; exit 1; }
test -x "$prefix/bin/tikola" || { echo "bin/tikola is not executable"; exit 1; }
gzip -dc "$prefix/share/man/man1/tikola.1.gz" | grep -q '^\.TH TIKOLA 1 ' || { echo "tikola.1.gz holds no manual page"; exit 1; }
gzip -dc "$prefix/share/doc/tikola/changelog.gz" | head -n 1 | grep -q '^tikola (' || { echo "changelog.gz holds no changelog"; exit 1; }
"$end_to_end" --program "$prefix/bin/tikola" --gtest_filter='EndToEnd.TidiesAMixedFolder:EndToEnd.CollisionsKeepEveryFile'
echo "installed: $installed"
