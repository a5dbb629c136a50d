# shellcheck shell=bash
# The images and fsck verdicts that the card checks share (power_cut.sh,
# crash_states.sh). Source it from bash under `set -euo pipefail`.
#
#   card_images_make FOLDER IMAGES
#       FOLDER/roms/ of IMAGES images named as cards' dumps are (see below),
#       and FOLDER/expected.txt: sha256, old, new name (tab-separated). Made
#       once: a FOLDER with its expected.txt is kept.
#   card_fsck_verdict KIND CARD LOG
#       fsck -n of CARD (KIND fat32 or exfat) into LOG, and its verdict on
#       standard output: sound, both-names, orphan-slots, free-count or errors
#       (see below). On FAT32 the boot sector's dirty flag is cleared in CARD
#       first.
#   card_exfat_copy CARD FOLDER
#       FOLDER copied onto the exFAT image CARD through exfat-fuse, as a
#       card written elsewhere holds it.
#   card_static_tikola WORK [GIVEN]
#       the static tikola to run: GIVEN, or one built in WORK/static from the
#       sources at $source_dir (the caller's).

# Image i is 16 KiB, titled "SPACE RACE nnnn" (or "SRnnnn", or "GAMEnnnn"),
# and named as cards' dumps are, by i mod 10:
#   0 Space Race nnnn (World).bin              2 long-name slots, as many new ones
#   1 Space Race nnnn (World) (Rev 1) [!].gb   3 slots, a shorter new name
#   2 Race nnnn.bin                            1 slot, a longer new name
#   3 Space_Race_nnnn.gb                       a new name of the same length
#   4 Space Race nnnn.gb                       a case-only rename of a long name
#   5 スペースレース nnnn (Japan).gb            another script (UTF-8 on the card)
#   6 Pokémon Course nnnn (France) (Rev 2).gb  3 slots beyond ASCII
#   7 Space Race nnnn (World) (Rev 1).gb       3 slots, new name srnnnn.gb (1 slot)
#   8 Rnnnn.BIN                                an 8.3 name, a long new one
#   9 GAMEnnnn.GB                              a case-only rename of an 8.3 name
# The new names mostly take no more slots than the old ones, so that they
# reuse the slots that earlier renames freed; on exFAT most sets are
# rewritten in place.
# Image I's name and title, by I mod 10 (above): card_dump_old and
# card_dump_title.
card_dump_name() {  # I
  local i=$1 n
  n=$(printf '%04d' "$i")
  card_dump_title="SPACE RACE $n"
  case $((i % 10)) in
    0) card_dump_old="Space Race $n (World).bin" ;;
    1) card_dump_old="Space Race $n (World) (Rev 1) [!].gb" ;;
    2) card_dump_old="Race $n.bin" ;;
    3) card_dump_old="Space_Race_$n.gb" ;;
    4) card_dump_old="Space Race $n.gb" ;;
    5) card_dump_old="スペースレース $n (Japan).gb" ;;
    6) card_dump_old="Pokémon Course $n (France) (Rev 2).gb" ;;
    7) card_dump_old="Space Race $n (World) (Rev 1).gb"; card_dump_title="SR$n" ;;
    8) card_dump_old="R$i.BIN" ;;
    9) card_dump_old="GAME$n.GB"; card_dump_title="GAME$n" ;;
  esac
}

card_images_make() {  # FOLDER IMAGES
  local images_dir=$1 images=$2
  [ ! -f "$images_dir/expected.txt" ] || return 0
  rm -rf "$images_dir"
  mkdir -p "$images_dir/roms"
  local logo='\xce\xed\x66\x66\xcc\x0d\x00\x0b\x03\x73\x00\x83\x00\x0c\x00\x0d\x00\x08\x11\x1f\x88\x89\x00\x0e'
  logo+='\xdc\xcc\x6e\xe6\xdd\xdd\xd9\x99\xbb\xbb\x67\x63\x6e\x0e\xec\xcc\xdd\xdc\x99\x9f\xbb\xb9\x33\x3e'
  fill() { local n=$1 s=; while [ $n -gt 0 ]; do s+='\x5a'; n=$((n - 1)); done; printf '%s' "$s"; }
  local head_fill title_tail i title old new padding
  head_fill=$(fill 260)              # 0x000-0x103
  title_tail=$(fill $((16384 - 0x144)))  # 0x144 on: the rest of the header, then the body
  for ((i = 0; i < images; i++)); do
    card_dump_name "$i"
    old=$card_dump_old title=$card_dump_title
    new="${title,,}.gb"
    padding=$(printf '%*s' $((16 - ${#title})) '' | sed 's/ /\\x00/g')
    # shellcheck disable=SC2059  # the format is the image's bytes
    printf "$head_fill$logo$title$padding$title_tail" > "$images_dir/roms/$old"
    printf '%s\t%s\t%s\n' "$(sha256sum < "$images_dir/roms/$old" | cut -c1-64)" "$old" "$new" >> "$images_dir/expected.txt.new"
  done
  mv "$images_dir/expected.txt.new" "$images_dir/expected.txt"
}

# What fsck.vfat finds that a cut between a rename and its flush may leave,
# and its next run mends: an image under both names, one set of clusters
# ("share clusters", the second entry truncated; within a case-only rename
# the two may be one short name twice, "Duplicate directory entry", the
# second renamed FSCK0000.000), and the free-cluster count of the FSInfo
# sector, which FAT32 keeps as a hint only; long-name slots that belong to
# no entry (orphan-slots: slots written before their short entry, or left
# when a short entry's removal was written before theirs), which Linux lists
# as no name and fsck deletes, and the two FATs differing while the second
# is being written. fsck.exfat's word for the first:
# a moved set's new entry written, the old one not yet removed, the second
# found truncated (answered "n" here).
card_fsck_verdict() {  # KIND CARD LOG
  local kind=$1 card=$2 fsck_log=$3 fsck=sound
  local orphan_slots='\(Orphaned long file name part \|Long filename fragment \|A new long file name starts within an old one\.\|Wrong checksum for long file name \|Unfinished long file name \)'
  if [ "$kind" = fat32 ]; then
    # The flag vfat sets in the boot sector while mounted (byte 65), which a
    # cut leaves set, as any card pulled without unmounting: fsck.vfat takes
    # it for a difference from the backup boot sector. Cleared first.
    printf '\0' | dd of="$card" bs=1 seek=65 count=1 conv=notrunc status=none
    fsck.vfat -n "$card" > "$fsck_log" 2>&1 || fsck=errors
  else
    fsck.exfat -n "$card" > "$fsck_log" 2>&1 || fsck=errors
  fi
  if [ "$fsck" = errors ] && [ "$kind" = fat32 ] &&
     ! grep -av -e '^fsck\.fat ' -e '^Leaving filesystem unchanged' -e "^$card: " -e '^$' \
         -e '^Free cluster summary wrong' -e '^  Auto-correcting\.' -e '^/.* and$' -e '^  share clusters\.' \
         -e '^  Truncating second to 0 bytes\.' -e '^  File size is [0-9]* bytes, cluster chain length is 0 bytes\.' \
         -e '^  Truncating file to 0 bytes\.' -e '^  Duplicate directory entry\.' -e '^  First  *Size ' \
         -e '^  Second  *Size ' -e '^  Auto-renaming second\.' -e '^  Renamed to FSCK[0-9]*\.[0-9]*$' \
         -e "^$orphan_slots" -e '^  Auto-deleting\.' -e '^  Not auto-correcting this\.' \
         -e '^  (Maybe the start bit is missing on the last fragment)$' \
         -e '^  (Short name .* may have changed without updating the long name)$' \
         -e '^  (Start may have been overwritten by .*)$' \
         -e '^FATs differ but appear to be intact\.' -e '^  Using first FAT\.' \
         -e '^/' "$fsck_log" | grep -q .; then
    if grep -q 'share clusters' "$fsck_log"; then
      fsck="both-names"
    elif grep -q "^$orphan_slots" "$fsck_log"; then
      fsck="orphan-slots"
    else
      fsck="free-count"
    fi
  fi
  if [ "$fsck" = errors ] && [ "$kind" = exfat ] &&
     grep -q 'cluster is already allocated for the other file' "$fsck_log" &&
     ! grep -a '^ERROR: ' "$fsck_log" | grep -qv 'cluster is already allocated for the other file\. truncated to 0 bytes'; then
    fsck="both-names"
  fi
  echo "$fsck"
}

# The static tikola a card check runs: GIVEN, or one built from these
# sources in WORK/static. Fails where it is not static.
card_static_tikola() {  # WORK [GIVEN]
  local work=$1 tikola=${2:-}
  if [ -z "$tikola" ]; then
    cmake -S "$source_dir" -B "$work/static" -DBUILD_TESTING=OFF -DTIKOLA_FULL_CHECKS=OFF \
      -DTIKOLA_STATIC=ON > "$work/static-build.log"
    cmake --build "$work/static" --target tikola -j 8 >> "$work/static-build.log"
    tikola=$work/static/tikola
  fi
  file -L "$tikola" | grep 'statically linked' > /dev/null || { echo "$tikola is not a static program" >&2; exit 1; }
  echo "$tikola"
}

card_exfat_copy() {  # CARD FOLDER
  local loop mount_point
  loop=$(losetup --find --show "$1")
  mount_point=$(mktemp -d)
  mount.exfat-fuse "$loop" "$mount_point" > /dev/null
  cp -r "$2" "$mount_point/"
  umount "$mount_point"
  rmdir "$mount_point"
  losetup -d "$loop"
}
