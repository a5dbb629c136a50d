#!/bin/sh
# The manual page renders without a single warning, and mandoc's lint finds
# nothing in it. Exit status 77: a tool is missing (required under CI).
page=$1
for tool in groff mandoc man; do
  command -v "$tool" > /dev/null 2>&1 && continue
  [ "${CI:-}" = true ] && { echo "CI needs $tool"; exit 1; }
  echo "$tool is not installed: the manual page is not checked"
  exit 77
done
warnings=$(groff -ww -z -man -Tutf8 "$page" 2>&1) || { echo "$warnings"; exit 1; }
[ -z "$warnings" ] || { echo "$warnings"; exit 1; }
lint=$(mandoc -T lint "$page" 2>&1)
[ -z "$lint" ] || { echo "$lint"; exit 1; }
MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q '^EXIT STATUS' || { echo "man -l did not render the page"; exit 1; }
echo "manual page renders without warnings and passes mandoc -T lint"
