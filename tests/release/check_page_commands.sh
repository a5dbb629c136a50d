#!/usr/bin/env bash
# The commands of the user's pages, taken from the pages themselves, run as
# they stand there; any that fails fails the check.
#   check_page_commands.sh readme SOURCE
#     README.md's ```sh blocks, in a fresh clone of SOURCE (with its work
#     tree's changes and new files), with a home folder of its own: the
#     build and tidy (on a folder of test images in place of /path/to/roms),
#     the install, the Debian package, the quick tests; then, with the
#     installed program on the PATH, the try-first run on a copy, and the
#     checksums, the run and the undo on a folder of images named as dumps
#     are (long names, other scripts, 8.3 names, case-only renames, two
#     identical images), which must give every file its old name back, on
#     this file system, in BusyBox's shell and tools, and on exFAT through
#     FUSE (as root). The
#     apt-get line's packages must be known to apt; the full test command is
#     not run here but must be the one .ci/run runs.
#   check_page_commands.sh windows SOURCE WINE TIKOLA_EXE
#     packaging/windows/README.txt's Command Prompt lines (an indented
#     "E:\folder> command"), each under Wine's cmd in its prompt's folder, a
#     drive E: of test images made for the page's example; where the page
#     shows a command's output, the output must be that. PowerShell is not
#     run: there is none here.
# Exit status 77: git, or a tool the page uses, is missing (required under CI).
set -euo pipefail
source "$(cd "$(dirname "$0")" && pwd)/card_images.sh"  # card_dump_name: the dumps' names
mode=$1 source=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/tikola-pages-XXXXXX")
cleanup() { rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
skip() {
  [ "${CI:-}" = true ] && fail "CI needs $*"
  echo "skipped: $*"; exit 77
}

# Images as header_reader recognises them: the logo at 0x104, the title at
# 0x134 (15 bytes and the colour flag 0x80 with "cgb"), 16 KiB in all.
logo='\xce\xed\x66\x66\xcc\x0d\x00\x0b\x03\x73\x00\x83\x00\x0c\x00\x0d\x00\x08\x11\x1f\x88\x89\x00\x0e'
logo+='\xdc\xcc\x6e\xe6\xdd\xdd\xd9\x99\xbb\xbb\x67\x63\x6e\x0e\xec\xcc\xdd\xdc\x99\x9f\xbb\xb9\x33\x3e'
head_fill=$(printf '%260s' '' | sed 's/ /\\x5a/g')
title_tail=$(printf '%*s' $((16384 - 0x144)) '' | sed 's/ /\\x5a/g')
make_image() {  # file title [cgb]
  local length=16 flag=
  [ "${3:-}" = cgb ] && length=15 flag='\x80'
  local padding
  padding=$(printf '%*s' $((length - ${#2})) '' | sed 's/ /\\x00/g')
  # shellcheck disable=SC2059  # the format is the image's bytes
  printf "$head_fill$logo%s$padding$flag$title_tail" "$2" > "$1"
}

# A card's folder of dumps: power_cut.sh's ten kinds of name, twice each,
# two identical images, a hidden one, one of an empty title, names that a
# shell or an option parser would take for something else, a save, a note
# and a subfolder.
make_dumps() {  # folder [card]: on a card, no name a card cannot hold
  local folder=$1 i old title
  mkdir -p "$folder/media"
  for ((i = 0; i < 20; i++)); do
    card_dump_name "$i"
    old=$card_dump_old title=$card_dump_title
    make_image "$folder/$old" "$title"
  done
  make_image "$folder/Twin (World).gb" TWIN
  cp "$folder/Twin (World).gb" "$folder/Twin (World) (Rev 1).gb"
  make_image "$folder/.hidden dump.gb" HIDDEN
  make_image "$folder/Homebrew (PD).gb" ''
  make_image "$folder/-dash.gb" DASH
  if [ "${2:-}" = card ]; then make_image "$folder/it's \$HOME & [1].gbc" 'QUOTE COLOUR' cgb
  else make_image "$folder/it's \"q\" \$HOME & *.gbc" 'QUOTE COLOUR' cgb; fi
  printf 'a save\n' > "$folder/Space Race 0000 (World).srm"
  printf 'notes\n' > "$folder/notes.txt"
}
# Every regular file of a folder, by name and checksum, sorted.
listing() { (cd "$1" && find . -maxdepth 1 -type f -exec sha256sum -- {} + | LC_ALL=C sort); }

# The ```sh blocks of a Markdown page, each into its own file: block.1 ...
sh_blocks() {  # page folder
  awk -v out="$2" '
    /^ *```sh *$/ { n++; inside = 1; file = out "/block." n; printf "" > file; indent = index($0, "`") - 1; next }
    inside && /^ *```/ { inside = 0; close(file); next }
    inside { print substr($0, indent + 1) > file }' "$1"
}

run_block() {  # name folder file: the block as sh runs it, in folder
  echo "--- $1, in ${2#"$work"/}:"
  sed 's/^/    /' "$3"
  local status=0 path=$work/home/.local/bin:$PATH shell=sh
  [ -n "${only_path:-}" ] && path=$only_path shell=$only_path/sh
  (cd "$2" && env -u CI HOME="$work/home" PATH="$path" "$shell" -e "$3") > "$work/out.log" 2>&1 ||
    status=$?
  [ $status -eq 0 ] || { tail -n 40 "$work/out.log"; fail "$1: the page's command failed (exit status $status)"; }
}

check_readme() {
  command -v git > /dev/null || skip "git"
  git -C "$source" rev-parse --is-inside-work-tree > /dev/null 2>&1 || skip "a git work tree at $source"
  local clone=$work/clone
  git clone -q "$source" "$clone"
  git -C "$source" diff HEAD --binary > "$work/changes.diff"
  [ -s "$work/changes.diff" ] && git -C "$clone" apply "$work/changes.diff"
  (cd "$source" && git ls-files -z --others --exclude-standard | tar --null -T - -cf -) | tar -C "$clone" -xf -
  mkdir "$work/home" "$work/blocks"
  sh_blocks "$clone/README.md" "$work/blocks"
  local block role seen=" " count k
  count=$(find "$work/blocks" -name 'block.*' | wc -l)
  for ((k = 1; k <= count; k++)); do
    block=$work/blocks/block.$k
    case $(cat "$block") in
      'sudo apt-get install '*) role=packages ;;
      *'ctest --test-dir build --output-on-failure --no-tests=error'*) role=full_tests ;;
      *'ctest '*'-L quick'*) role=quick_tests ;;
      *'cmake --install '*) role=install ;;
      *'cpack -G DEB'*) role=debian_package ;;
      *'/path/to/roms'*) role=build_and_tidy ;;
      *'roms-try'*) role=try_first ;;
      *'> ../before.sha256'*) role=before ;;
      *'../after.sha256'*) role=undo ;;
      *) fail "README.md has a sh block this check does not know: $(head -n 1 "$block")" ;;
    esac
    case $seen in *" $role "*) fail "README.md has two $role blocks" ;; esac
    seen+="$role "
    cp "$block" "$work/blocks/$role"
  done
  for role in packages build_and_tidy install debian_package quick_tests full_tests try_first before undo; do
    case $seen in *" $role "*) ;; *) fail "README.md lacks its $role command" ;; esac
  done

  # The manual page gives the same try-first and undo commands, in troff's escapes.
  mkdir "$work/man"
  sed -e 's/\\-/-/g' -e 's/^\\&//' -e 's/\\e/\\/g' "$clone/man/tikola.1.in" |
    awk -v out="$work/man" '/^\.nf/ { n++; file = out "/block." n; printf "" > file; next }
                            /^\.fi/ { close(file); file = ""; next }
                            file != "" { print > file }'
  local found
  for role in try_first before undo; do
    found=
    for block in "$work/man"/block.*; do cmp -s "$block" "$work/blocks/$role" && found=yes; done
    [ -n "$found" ] || fail "the manual page lacks README.md's $role command, as README.md gives it"
  done
  echo "--- try_first, before, undo: the manual page gives them as README.md does"

  # What a developer runs, in the clone.
  local package
  for package in $(sed 's/^sudo apt-get install //' "$work/blocks/packages"); do
    dpkg-query -W "$package" > /dev/null 2>&1 || apt-cache show "$package" > /dev/null 2>&1 ||
      fail "README.md's apt-get line names $package, which apt does not know"
  done
  echo "--- packages: each one known to apt"
  grep -qxF -- "$(cat "$work/blocks/full_tests")" "$source/.ci/run" ||
    fail "README.md's full test command is not the one .ci/run runs"
  echo "--- full_tests: the command .ci/run runs (not run here)"

  make_dumps "$work/tidy"
  local before_tidy
  before_tidy=$(listing "$work/tidy")
  sed "s|/path/to/roms|$work/tidy|g" "$work/blocks/build_and_tidy" > "$work/blocks/build_and_tidy.here"
  run_block build_and_tidy "$clone" "$work/blocks/build_and_tidy.here"
  [ -f "$work/tidy/space race 0001.gb" ] && [ -f "$work/tidy/game0009.gb" ] ||
    fail "build_and_tidy: the folder was not tidied: $(ls "$work/tidy")"
  [ "$(listing "$work/tidy" | cut -c1-64 | sort)" = "$(printf '%s\n' "$before_tidy" | cut -c1-64 | sort)" ] ||
    fail "build_and_tidy: the folder's contents changed"
  run_block install "$clone" "$work/blocks/install"
  [ -x "$work/home/.local/bin/tikola" ] && [ -f "$work/home/.local/share/man/man1/tikola.1.gz" ] ||
    fail "install: no ~/.local/bin/tikola and its manual page"
  if command -v dpkg-shlibdeps > /dev/null; then
    run_block debian_package "$clone" "$work/blocks/debian_package"
    ls "$clone"/build/tikola_*.deb > /dev/null 2>&1 || fail "debian_package: no package in build/"
  else
    [ "${CI:-}" = true ] && fail "CI needs dpkg-dev for the Debian package"
    echo "--- debian_package: not run, dpkg-shlibdeps (dpkg-dev) is missing"
  fi
  run_block quick_tests "$clone" "$work/blocks/quick_tests"
  grep -q '100% tests passed' "$work/out.log" || { cat "$work/out.log"; fail "quick_tests: not every test passed"; }
  grep -q 'android_sandbox_traps .*Skipped' "$work/out.log" ||
    fail "quick_tests: android_sandbox_traps did not skip in a clone without ../shared/android"

  # What a user runs, with the installed program.
  mkdir "$work/user"
  make_dumps "$work/user/roms"
  local original
  original=$(listing "$work/user/roms")
  run_block try_first "$work/user" "$work/blocks/try_first"
  [ "$(listing "$work/user/roms")" = "$original" ] || fail "try_first: the folder itself changed"
  [ -f "$work/user/roms-try/space race 0001.gb" ] || fail "try_first: the copy was not tidied"
  rm -rf "$work/user/roms-try"
  run_block before "$work/user" "$work/blocks/before"
  [ -f "$work/user/before.sha256" ] || fail "before: no ../before.sha256"
  local tidied
  tidied=$(listing "$work/user/roms")
  case $tidied in
    *"./space race 0005.gb"*"./space race 0015.gb"*) ;;
    *) fail "before: the run did not tidy the folder: $tidied" ;;
  esac
  case $tidied in *スペースレース*|*GAME0009.GB*) fail "before: an image kept its old name: $tidied" ;; esac
  run_block undo "$work/user" "$work/blocks/undo"
  [ "$(listing "$work/user/roms")" = "$original" ] ||
    { diff <(printf '%s\n' "$original") <(listing "$work/user/roms") || true; fail "undo: not every old name came back"; }
  [ -d "$work/user/roms/media" ] || fail "undo: the subfolder went"
  # The same with BusyBox's shell and tools alone, as on many handhelds.
  if command -v busybox > /dev/null; then
    local tool
    mkdir -p "$work/busybox/bin" "$work/busybox/user"
    for tool in sh cp ls find sha256sum grep mv; do ln -s "$(command -v busybox)" "$work/busybox/bin/$tool"; done
    cp "$work/home/.local/bin/tikola" "$work/busybox/bin/"
    make_dumps "$work/busybox/user/roms"
    original=$(listing "$work/busybox/user/roms")
    for role in try_first before undo; do
      only_path=$work/busybox/bin run_block "$role, in BusyBox" "$work/busybox/user" "$work/blocks/$role"
    done
    [ "$(listing "$work/busybox/user/roms")" = "$original" ] || fail "undo, in BusyBox: not every old name came back"
    [ -f "$work/busybox/user/roms-try/space race 0001.gb" ] || fail "try_first, in BusyBox: the copy was not tidied"
    echo "--- try_first, before, undo: in BusyBox too, every old name back"
  else
    [ "${CI:-}" = true ] && fail "CI needs busybox for the undo in BusyBox"
    echo "--- the undo in BusyBox: not run, busybox is missing"
  fi

  # The same on a card that ignores letter case (exFAT through FUSE), where
  # a case-only rename is undone in two steps too.
  if [ "$(id -u)" = 0 ] && command -v mount.exfat-fuse mkfs.exfat losetup > /dev/null 2>&1; then
    truncate -s 64M "$work/card.img"
    mkfs.exfat "$work/card.img" > /dev/null
    card_loop=$(losetup -f --show "$work/card.img")
    mkdir "$work/card"
    mount.exfat-fuse "$card_loop" "$work/card" > /dev/null 2>&1
    cleanup() { umount "$work/card" 2> /dev/null; losetup -d "$card_loop"; rm -rf "$work"; }
    make_dumps "$work/card/roms" card
    original=$(listing "$work/card/roms")
    run_block before "$work/card" "$work/blocks/before"
    [ -f "$work/card/roms/game0009.gb" ] || fail "before, on exFAT: the run did not tidy the card"
    run_block undo "$work/card" "$work/blocks/undo"
    [ "$(listing "$work/card/roms")" = "$original" ] ||
      { diff <(printf '%s\n' "$original") <(listing "$work/card/roms") || true; fail "undo, on exFAT: not every old name came back"; }
    echo "--- before, undo: on exFAT too, every old name back"
  else
    [ "${CI:-}" = true ] && fail "CI needs root, exfat-fuse and losetup for the undo on a card"
    echo "--- the undo on exFAT: not run, it needs root, exfat-fuse and losetup"
  fi
  echo "README.md: every command ran; the undo gave back every old name"
}

check_windows() {
  local wine=$3 program=$4 page=$source/packaging/windows/README.txt
  [ -n "${WINEPREFIX:-}" ] || fail "WINEPREFIX is not set"
  # Drive E: of the prefix: the folder of the page's example.
  local drive=$work/E example=$work/E/roms/gb
  mkdir -p "$example" "$work/path"
  make_image "$example/Dr. Mario (World).gb" DR.MARIO
  make_image "$example/Pokemon - Gold Version (USA, Europe) (SGB Enhanced) (GB Compatible).gbc" POKEMON_GLDAAUE cgb
  make_image "$example/Super Mario Land (World) (Rev 1).gb" 'SUPER MARIOLAND'
  make_image "$example/Tetris (World) (Rev 1).gb" TETRIS
  printf 'a save\n' > "$example/Tetris (World) (Rev 1).sav"
  printf 'notes\n' > "$example/notes.txt"
  cp "$program" "$work/path/tikola.exe"
  drive_e=$WINEPREFIX/dosdevices/e:
  [ -e "$drive_e" ] && fail "the prefix has a drive E: already"
  ln -s "$drive" "$drive_e"
  cleanup() { rm -f "$drive_e"; rm -rf "$work"; }
  local path_folder
  path_folder=$(cd "$work/path" && "$wine" cmd /c cd | tr -d '\r')
  # The page's indented prompt lines, each with the output the page shows.
  awk '
    /^    [A-Z]:\\[^>]*> / { if (n) printf "\n"; n++; line = substr($0, 5); print "C " line; next }
    n && /^    / { print "O " substr($0, 5); next }
    n && /^$/ { print "O "; next }
    { if (n) printf "\n"; n = 0 }' "$page" > "$work/commands"
  [ -s "$work/commands" ] || fail "README.txt shows no Command Prompt line"
  local kind text folder command ran=0 shown='' output
  check_output() {
    [ -n "$command" ] || return 0
    # A batch file, as Wine would quote the quotes of a command given to cmd /c.
    printf '@echo off\r\ncd /d %s\r\n%s\r\n' "$folder" "$command" > "$work/line.bat"
    output=$(cd "$work" && WINEPATH="$path_folder" "$wine" cmd /c line.bat 2>&1 | tr -d '\r') ||
      fail "\"$command\" in $folder failed: $output"
    ran=$((ran + 1))
    # A rename is checked by its result: Wine's cmd answers 0 to a failed one.
    if [[ $command =~ ^ren\ \"([^\"]+)\"\ ([^\"]+)$ ]]; then
      local unix_folder=$drive${folder#E:}
      unix_folder=${unix_folder//\\//}
      [ -f "$unix_folder/${BASH_REMATCH[2]}" ] && [ ! -e "$unix_folder/${BASH_REMATCH[1]}" ] ||
        fail "\"$command\" in $folder renamed nothing: $(ls "$unix_folder")"
    fi
    shown=$(printf '%s' "$shown" | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}')
    output=$(printf '%s\n' "$output" | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}')
    if [ -n "$shown" ] && [ "$shown" != "$output" ]; then
      diff <(printf '%s\n' "$shown") <(printf '%s\n' "$output") || true
      fail "\"$command\" in $folder does not print what README.txt shows"
    fi
  }
  command=
  while IFS= read -r text; do
    kind=${text:0:1} text=${text:2}
    case $kind in
      C) check_output
         folder=${text%%> *} command=${text#*> } shown=
         echo "--- $folder> $command" ;;
      O) shown+=$text$'\n' ;;
      '') check_output; command= ;;
    esac
  done < <(cat "$work/commands"; echo)
  check_output
  grep -q 'Get-FileHash' "$page" && echo "--- README.txt's PowerShell lines are not run: there is no PowerShell here"
  echo "README.txt: $ran Command Prompt lines ran as the page shows them"
}

case $mode in
  readme) check_readme ;;
  windows) check_windows "$@" ;;
  *) echo "usage: $0 readme SOURCE | windows SOURCE WINE TIKOLA_EXE"; exit 2 ;;
esac
