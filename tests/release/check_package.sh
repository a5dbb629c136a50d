#!/bin/sh
# `cpack -G DEB` makes a package that holds the program and its manual page;
# as root under CI it also installs with dpkg -i, works, and removes cleanly
# with dpkg -r. Exit status 77: that second half was skipped.
set -eu
build=$1 end_to_end=$2
out=$(mktemp -d "${TMPDIR:-/tmp}/tikola-package-XXXXXX")
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" > "$out/cpack.log") || { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/*.deb)
contents=$(dpkg-deb -c "$deb")
for file in ./usr/bin/tikola ./usr/share/man/man1/tikola.1; do
  printf '%s\n' "$contents" | grep -q " $file\$" || { echo "$deb lacks $file"; exit 1; }
done
echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Version) Depends: $(dpkg-deb -f "$deb" Depends)"

if [ "$(id -u)" != 0 ] || [ "${CI:-}" != true ]; then
  echo "dpkg -i and dpkg -r are tried as root under CI only"
  exit 77
fi
if dpkg -s tikola > /dev/null 2>&1; then
  echo "a tikola package is installed already: it is left alone"
  exit 77
fi
dpkg -i "$deb" > /dev/null
"$end_to_end" --program /usr/bin/tikola --gtest_filter='EndToEnd.TidiesAMixedFolder'
man -w tikola > /dev/null || { echo "man does not find the installed page"; dpkg -r tikola; exit 1; }
dpkg -r tikola > /dev/null
if [ -e /usr/bin/tikola ] || [ -e /usr/share/man/man1/tikola.1 ] || dpkg -s tikola > /dev/null 2>&1; then
  echo "dpkg -r left the package behind"
  exit 1
fi
echo "installed with dpkg -i, ran, removed with dpkg -r"
