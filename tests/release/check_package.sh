#!/bin/sh
# `cpack -G DEB` makes a package that holds the program, its compressed
# manual page, the licence and the changelog, and in which lintian finds no
# error and no warning; as root under CI it also installs with dpkg -i,
# works, and removes cleanly with dpkg -r. Exit status 77: a part was
# skipped (every part is required under CI).
set -eu
build=$1 end_to_end=$2
skip() {
  [ "${CI:-}" = true ] && { echo "CI: $1"; exit 1; }
  echo "$1"
  exit 77
}
for tool in dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" > /dev/null 2>&1 || skip "$tool is not installed (dpkg-dev): no package is made"
done
out=$(mktemp -d "${TMPDIR:-/tmp}/tikola-package-XXXXXX")
trap 'rm -rf "$out"' EXIT
(cd "$build" && cpack -G DEB -B "$out" > "$out/cpack.log") || { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/*.deb)
contents=$(dpkg-deb -c "$deb")
files="./usr/bin/tikola ./usr/share/man/man1/tikola.1.gz ./usr/share/doc/tikola/copyright ./usr/share/doc/tikola/changelog.gz"
for file in $files; do
  printf '%s\n' "$contents" | grep -q " $file\$" || { echo "$deb lacks $file"; exit 1; }
done
echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Version) Depends: $(dpkg-deb -f "$deb" Depends)"

command -v lintian > /dev/null 2>&1 || skip "lintian is not installed: the package is not checked"
# Every tag is shown, the informational ones too; errors and warnings fail.
lintian --fail-on error,warning --display-info --pedantic "$deb" 2> "$out/lintian.err" || {
  cat "$out/lintian.err"; echo "lintian finds errors or warnings in the package"; exit 1; }
echo "lintian: no error, no warning"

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
for file in $files; do
  if [ -e "${file#.}" ]; then echo "dpkg -r left ${file#.} behind"; exit 1; fi
done
if dpkg -s tikola > /dev/null 2>&1; then
  echo "dpkg -r left the package installed"
  exit 1
fi
echo "installed with dpkg -i, ran, removed with dpkg -r"
