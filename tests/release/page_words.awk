# Reads a manual page's source, then its rendered text (header and footer
# lines left off), and checks that the rendered text holds the source's words
# in order, every space between them kept: words run together, as when a
# font-alternating macro such as .BR is given a whole phrase, or words lost
# or changed, are shown and make the exit status 1.
#   awk -f page_words.awk page.1 rendered.txt
# Alternating macros (.BR, .IR, ...) join their arguments without a space;
# the check allows that only where punctuation is joined to a word: the
# second piece starts with . , ; : ! ? ) ] or a section such as (1), or the
# first is opening brackets only.

function fail(message) {
  print message
  failed = 1
}

function unescape(text) {
  gsub(/\\e/, "\001", text)  # a backslash, as the rendered text's are kept too
  gsub(/\\[&%]/, "", text)  # a zero-width mark, and no hyphenation
  gsub(/\\-/, "-", text)
  gsub(/\\\(dq/, "\"", text)
  gsub(/\\f[BIRP]/, "", text)
  if (index(text, "\\") > 0) fail(FILENAME ":" FNR ": an escape this check does not know: " text)
  return text
}

# Adds the words of `text`; the first may join the word before it.
function add_words(text, first_joins,    count, words, k) {
  count = split(unescape(text), words, /[ \t]+/)
  for (k = 1; k <= count; ++k) {
    if (words[k] == "") continue
    ++pieces
    piece[pieces] = words[k]
    joins[pieces] = first_joins
    line_of[pieces] = FNR
    first_joins = 0
  }
}

# Splits a request's arguments as troff does: at spaces, "..." kept together.
function split_arguments(rest, args,    count, c) {
  count = 0
  while (rest != "") {
    sub(/^[ \t]+/, "", rest)
    if (rest == "") break
    if (substr(rest, 1, 1) == "\"") {
      c = index(substr(rest, 2), "\"")
      if (c == 0) c = length(rest)
      args[++count] = substr(rest, 2, c - 1)
      rest = substr(rest, c + 2)
    } else {
      c = match(rest, /[ \t]/)
      if (c == 0) c = length(rest) + 1
      args[++count] = substr(rest, 1, c - 1)
      rest = substr(rest, c)
    }
  }
  return count
}

function may_join(k) {
  if (!joins[k]) return 0
  if (piece[k] ~ /^[].,;:!?)]/ || piece[k] ~ /^\([0-9]/) return 1
  return piece[k - 1] ~ /^[[(]+$/
}

BEGIN { backspace = sprintf("%c", 8); failed = 0; pieces = 0 }

# The source.
FNR == NR {
  if ($0 ~ /^[.']\\"/) next  # a comment
  if ($0 !~ /^[.']/) { add_words($0, 0); next }
  request = $0
  sub(/^[.'][ \t]*/, "", request)
  name = request
  sub(/[ \t].*$/, "", name)
  rest = substr(request, length(name) + 1)
  delete args
  count = split_arguments(rest, args)
  if (name ~ /^(TH|PP|LP|P|RS|RE|nf|fi|br|sp|ad|na)$/) next
  if (name ~ /^(SH|SS|B|I|SM|SB)$/) {
    for (a = 1; a <= count; ++a) add_words(args[a], 0)
  } else if (name ~ /^(BR|RB|IR|RI|BI|IB)$/) {
    for (a = 1; a <= count; ++a) add_words(args[a], a > 1)
  } else {
    fail(FILENAME ":" FNR ": a request this check does not know: ." name)
  }
  next
}

# The rendered text: overstruck bold and underlining undone.
{
  line = $0
  while ((b = index(line, backspace)) > 1) line = substr(line, 1, b - 2) substr(line, b + 1)
  gsub(/\\/, "\001", line)
  rendered[++rendered_lines] = line
}

END {
  first = 1
  while (first <= rendered_lines && rendered[first] ~ /^[ \t]*$/) ++first
  last = rendered_lines
  while (last >= first && rendered[last] ~ /^[ \t]*$/) --last
  k = 1
  for (r = first + 1; r < last && !failed; ++r) {
    count = split(rendered[r], tokens, /[ \t]+/)
    for (t = 1; t <= count && !failed; ++t) {
      token = tokens[t]
      if (token == "") continue
      if (k > pieces) { fail("rendered \"" token "\" beyond the source's last word"); break }
      want = piece[k]
      start = k++
      while (length(want) < length(token) && k <= pieces && substr(token, 1, length(want)) == want) {
        if (!may_join(k)) {
          fail("words run together in the rendered text: \"" token "\" (source line " line_of[k] \
               ": \"" piece[k - 1] "\" and \"" piece[k] "\" are two words)")
          break
        }
        want = want piece[k++]
      }
      if (!failed && want != token) {
        fail("rendered \"" token "\" where the source has \"" want "\" (source line " line_of[start] ")")
      }
    }
  }
  if (!failed && k <= pieces) {
    fail("the rendered text ends before the source's word \"" piece[k] "\" (source line " line_of[k] ")")
  }
  exit failed
}
