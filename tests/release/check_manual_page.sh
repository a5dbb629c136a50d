#!/bin/sh
# The manual page renders without a single warning.
page=$1
warnings=$(groff -ww -z -man -Tutf8 "$page" 2>&1) || { echo "$warnings"; exit 1; }
[ -z "$warnings" ] || { echo "$warnings"; exit 1; }
MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q '^EXIT STATUS' || { echo "man -l did not render the page"; exit 1; }
echo "manual page renders without warnings"
