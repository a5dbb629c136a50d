#!/bin/sh
# The manual page renders without a single warning, mandoc's lint finds
# nothing in it, and as groff and mandoc render it, it holds the words of its
# source, none run together, lost or changed (page_words.awk): neither tool
# warns when a font-alternating macro such as .BR is given a whole phrase,
# which it prints as one word. Exit status 77: a tool is missing (required
# under CI).
page=$1
for tool in groff mandoc man awk; do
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

# Lines too long to fill, so that no word is hyphenated at a line's end.
rendered=$(mktemp -d "${TMPDIR:-/tmp}/tikola-page-XXXXXX")
trap 'rm -rf "$rendered"' EXIT
groff -man -Tascii -rLL=1000n -P-c "$page" > "$rendered/groff.txt" 2>&1 || { cat "$rendered/groff.txt"; exit 1; }
mandoc -T ascii -O width=1000 "$page" > "$rendered/mandoc.txt" 2>&1 || { cat "$rendered/mandoc.txt"; exit 1; }
for renderer in groff mandoc; do
  awk -f "$(dirname "$0")/page_words.awk" "$page" "$rendered/$renderer.txt" ||
    { echo "as $renderer renders it"; exit 1; }
done
echo "manual page renders without warnings, passes mandoc -T lint, and keeps its words apart in groff and mandoc"
