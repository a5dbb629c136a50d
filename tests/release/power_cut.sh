#!/usr/bin/env bash
# Power cuts on an SD card mounted by Linux's own vfat and exfat drivers: Debian
# 12's kernel (debian12_machine.sh) boots with a card image as its disk, a
# static tikola renames a folder of images on it, and the machine is killed
# (qemu's SIGKILL: what the card holds is what the kernel had written to it)
# at points spread over the renames and at moments after "Done!". Each cut
# card is then read on this system: fsck (fsck.vfat -n, fsck.exfat -n) and
# every image, found by its bytes under its old name, its new one or its
# temporary name (mtools for FAT32, exfat-fuse read-only for exFAT).
#
#   tests/release/power_cut.sh BUILD [STATIC_TIKOLA]
#
# BUILD/power_cut/ keeps the kernel package, the cards and the logs; without
# STATIC_TIKOLA a static tikola is built from these sources there. Settings,
# from the environment:
#   POWER_CUT_DRIVERS   "vfat exfat" (also exfat-fuse and fusefat, the FUSE drivers)
#   POWER_CUT_IMAGES    3000 images on each card, named as cards' dumps are (see below)
#   POWER_CUT_DURING    8 cuts spread evenly over the run, from its start
#   POWER_CUT_AFTER     "0 2 5 10": seconds after "Done!" for the cuts after the run ("": none)
#   POWER_CUT_JOBS      2 machines at once
#   POWER_CUT_WRITEBACK "default" (the kernel's: every 5 s, what is 30 s old) or
#                       "eager" (every 0.2 s, what is 1 s old): writeback that
#                       meets every half-written state, for short runs
# A first run, not cut, measures how long the renames take; the cuts are
# placed after it. One line per cut: the driver, the cut, the images lost,
# under their old, new or temporary names, under a fourth name (any other
# file holding an image's bytes: an 8.3 alias whose long name is gone, a name
# fsck gave), and fsck's verdict: sound,
# both-names (an image under its old and its new name, one set of clusters,
# which fsck mends by truncating the second), free-count (FAT32: the FSInfo sector's count of
# free clusters, a hint that fsck sets right), or errors.
#
# Exit status: 0 when no cut lost an image or left one under a fourth name,
# after "Done!" every image bore
# its new name, and fsck found no errors; 1 otherwise; 77 (skipped) when a
# tool or the kernel package is missing and CI is not "true".
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
source "$source_dir/tests/release/debian12_machine.sh"
source "$source_dir/tests/release/card_images.sh"
[ $# -ge 1 ] || { echo "usage: $0 BUILD [STATIC_TIKOLA]" >&2; exit 2; }
build=$(cd "$1" && pwd)
work=$build/power_cut
drivers=${POWER_CUT_DRIVERS:-vfat exfat}
images=${POWER_CUT_IMAGES:-3000}
during=${POWER_CUT_DURING:-8}
after=${POWER_CUT_AFTER-0 2 5 10}
jobs=${POWER_CUT_JOBS:-2}
writeback=${POWER_CUT_WRITEBACK:-default}
case $writeback in default|eager) ;; *) echo "POWER_CUT_WRITEBACK: default or eager" >&2; exit 2 ;; esac

machine_prepare x86_64 "$work"
for tool in fsck.vfat fsck.exfat mkfs.vfat mkfs.exfat mcopy mmd mount.exfat-fuse losetup sha256sum; do
  command -v $tool > /dev/null || machine_skip "$tool is not installed"
done
echo "kernel: $machine_kernel"

tikola=$(card_static_tikola "$work" "${2:-}")

# The images, named as cards' dumps are (ten kinds, by i mod 10: see
# card_images.sh), and expected.txt: sha256, old, new name (tab-separated).
images_dir=$work/images-$images
card_images_make "$images_dir" "$images"

# Which card a driver mounts: FAT32 for vfat and fusefat, exFAT for exfat and exfat-fuse.
card_of() {  # DRIVER
  case $1 in vfat|fusefat) echo fat32 ;; exfat|exfat-fuse) echo exfat ;; *) echo "no driver $1" >&2; exit 2 ;; esac
}

# The cards, made once: FAT32 written offline by mtools, as a camera or
# Windows writes it; exFAT through exfat-fuse.
make_card() {  # DRIVER CARD
  local card=$2
  [ ! -f "$card" ] || return 0
  rm -f "$card.new"
  truncate -s 256M "$card.new"
  if [ "$(card_of "$1")" = fat32 ]; then
    mkfs.vfat -F 32 "$card.new" > /dev/null
    LC_ALL=C.UTF-8 mmd -i "$card.new" ::/roms
    LC_ALL=C.UTF-8 mcopy -i "$card.new" "$images_dir"/roms/* ::/roms/
  else
    mkfs.exfat "$card.new" > /dev/null
    card_exfat_copy "$card.new" "$images_dir/roms"
  fi
  mv "$card.new" "$card"
}

# The machine: the card mounted by the kernel's driver (named on the kernel's
# command line), the program run in its folder of images, its output on the
# console, and then nothing until the machine is killed: no unmount, no sync.
machine_root_begin
cp "$tikola" "$machine_root/tikola"
init=$work/init
{
  machine_init_start
  cat << 'EOF'
driver=$(sed -n 's/.*tikola.card=\([a-z]*\).*/\1/p' /proc/cmdline)
if grep -q tikola.writeback=eager /proc/cmdline; then
  echo 20 > /proc/sys/vm/dirty_writeback_centisecs
  echo 100 > /proc/sys/vm/dirty_expire_centisecs
fi
for i in $(seq 50); do [ -b /dev/vda ] && break; sleep 0.1; done
mkdir /card
case $driver in
  exfat-fuse) mount.exfat-fuse /dev/vda /card ;;
  fusefat) fusefat -o rw+ /dev/vda /card ;;
  *) mount -t "$driver" /dev/vda /card ;;
esac || { echo "TIKOLA-VM no card"; poweroff -f; }
cd /card/roms
echo "TIKOLA-VM start"
/tikola
echo "TIKOLA-VM finished $?"
sleep 100000
EOF
} > "$init"
machine_root_finish "$init" "$work/initramfs.gz"
machine_choose_accel "$work/initramfs.gz"
echo "machine: $machine_qemu ${machine_accel[*]}"

# One run on a copy of the card, killed CUT seconds after the renames'
# start ("during") or after "Done!" ("after"); "none" waits 40 s after
# "Done!" (the kernel's writeback then has written everything), then kills.
# Writes the seconds from the start to "Done!" to NAME.time where it came.
# A boot that has not reached its init in 120 s (a machine can stop in its
# firmware, "Booting from ROM", before the kernel) is killed and tried again,
# up to three times.
cut_run() {  # DRIVER WHEN CUT NAME
  local try
  for try in 1 2 3; do
    cut_run_once "$@" && return 0
    echo "(a boot of $4 stopped before its init, try $try)"
  done
}
cut_run_once() {  # DRIVER WHEN CUT NAME
  local driver=$1 when=$2 cut=$3 name=$4 log=$work/$4.log pidfile=$work/$4.pid
  rm -f "$log" "$pidfile" "$work/$name.time" "$work/$name.hung"
  cp --sparse=always "$work/card-$(card_of "$driver")-$images.img" "$work/$name.img"
  { machine_boot 1800 "$log" "$work/initramfs.gz" "tikola.card=$driver tikola.writeback=$writeback" \
      -drive "file=$work/$name.img,if=virtio,format=raw,cache=writeback" -pidfile "$pidfile"; } 2> /dev/null &
  local boot=$! booted started= finished= now
  booted=$(date +%s.%N)
  while kill -0 $boot 2> /dev/null; do
    now=$(date +%s.%N)
    if [ -z "$started" ] && grep -aq 'TIKOLA-VM start' "$log" 2> /dev/null; then started=$now; fi
    if [ -z "$started" ] && ! grep -aq 'TIKOLA-VM' "$log" 2> /dev/null && awk "BEGIN { exit !($now - $booted >= 120) }"; then
      kill -KILL "$(cat "$pidfile" 2> /dev/null)" 2> /dev/null || kill -KILL $boot 2> /dev/null || true
      wait $boot 2> /dev/null || true
      return 1
    fi
    if [ -n "$started" ] && [ -z "$finished" ] && grep -aq 'TIKOLA-VM finished' "$log"; then
      finished=$now
      echo "$started $finished" | awk '{ printf "%.1f\n", $2 - $1 }' > "$work/$name.time"
    fi
    # A machine that has not finished in three times the run's time (and
    # two minutes) is taken for hung: killed, and said so.
    if [ -n "$started" ] && [ -z "$finished" ] && [ -n "${run_time:-}" ] &&
       awk "BEGIN { exit !($now - $started >= 3 * $run_time + 120) }"; then
      echo "the machine hung before \"Done!\"" > "$work/$name.hung"
    fi
    if [ -f "$work/$name.hung" ] || { [ "$when" = during ] && [ -n "$started" ] && awk "BEGIN { exit !($now - $started >= $cut) }"; } ||
       { [ "$when" = after ] && [ -n "$finished" ] && awk "BEGIN { exit !($now - $finished >= $cut) }"; } ||
       { [ "$when" = none ] && [ -n "$finished" ] && awk "BEGIN { exit !($now - $finished >= 40) }"; }; then
      kill -KILL "$(cat "$pidfile")"
      break
    fi
    sleep 0.05
  done
  wait $boot 2> /dev/null || true
}

# What a cut card holds: NAME.result, one line "lost L old O new N temporary T fsck F",
# F one of sound, both-names, free-count (see below) or errors.
check_card() {  # DRIVER NAME
  local driver=$1 name=$2 card=$work/$2.img files=$work/$2.files fsck_log=$work/$2.fsck fsck
  rm -rf "$files"
  mkdir -p "$files"
  # fsck's verdict: sound, both-names, free-count or errors (card_images.sh).
  fsck=$(card_fsck_verdict "$(card_of "$driver")" "$card" "$fsck_log")
  if [ "$(card_of "$driver")" = fat32 ]; then
    LC_ALL=C.UTF-8 mcopy -s -n -i "$card" ::/roms "$files/" 2>> "$fsck_log" || true
  else
    local loop mount_point
    loop=$(losetup --find --show --read-only "$card")
    mount_point=$(mktemp -d)
    if mount.exfat-fuse -o ro "$loop" "$mount_point" >> "$fsck_log" 2>&1; then
      cp -r "$mount_point/roms" "$files/" 2>> "$fsck_log" || true
      umount "$mount_point"
    fi
    rmdir "$mount_point"
    losetup -d "$loop"
  fi
  (cd "$files/roms" 2> /dev/null && find . -type f -printf '%P\n' | while read -r f; do
     printf '%s %s\n' "$(sha256sum < "$f" | cut -c1-64)" "$f"; done) > "$work/$name.found" || true
  # Each image by its bytes: under its new name, its temporary one or its old
  # one (the spelling as stored first: a case-only rename's two names fold
  # alike), else lost. Any other file that holds an image's bytes (an 8.3
  # alias such as SPACER~1.GB, a name fsck gave) is a fourth name.
  awk -v fsck="$fsck" '
    function lower(s) { return tolower(s) }
    FILENAME == ARGV[1] { sum = $1; name = substr($0, 66); exact[sum " " name] = 1; folded[sum " " lower(name)] = 1
                          found[++found_count] = sum; found_name[found_count] = name; next }
    { split($0, field, "\t"); sum = field[1]; old = field[2]; new = field[3]
      known[sum " " lower(old)] = 1; known[sum " " lower(new)] = 1; known[sum " " lower(new) ".tikola-tmp"] = 1
      known[sum " " lower(new) ".tmp"] = 1
      image[sum] = 1
      if ((sum " " new) in exact) kept_new++
      else if ((sum " " new ".tikola-tmp") in exact || (sum " " new ".tmp") in exact) kept_temporary++
      else if ((sum " " old) in exact) kept_old++
      else if (lower(new) != lower(old) && (sum " " lower(new)) in folded) kept_new++
      else if ((sum " " lower(new) ".tikola-tmp") in folded || (sum " " lower(new) ".tmp") in folded) kept_temporary++
      else if ((sum " " lower(old)) in folded) kept_old++
      else lost++ }
    END { for (k = 1; k <= found_count; k++)
            if ((found[k] in image) && !((found[k] " " lower(found_name[k])) in known)) {
              fourth++; if (fourth <= 3) example = example " \"" found_name[k] "\"" }
          printf "lost %d old %d new %d temporary %d fourth %d fsck %s%s\n", lost, kept_old, kept_new, kept_temporary,
                 fourth, fsck, fourth ? " (" substr(example, 2) ")" : "" }
  ' "$work/$name.found" "$images_dir/expected.txt" > "$work/$name.result"
  rm -rf "$files" "$card"
}

# Runs "DRIVER WHEN CUT" lines from standard input, JOBS at once, each checked.
run_cuts() {
  local driver when cut name running=0
  while read -r driver when cut; do
    name=$driver-$when-$cut
    (cut_run "$driver" "$when" "$cut" "$name" && check_card "$driver" "$name") &
    running=$((running + 1))
    if [ $running -ge "$jobs" ]; then wait -n || true; running=$((running - 1)); fi
  done
  wait
}

status=0
for driver in $drivers; do
  make_card "$driver" "$work/card-$(card_of "$driver")-$images.img"
  run_time=
  plan=
  if [ "$during" -gt 0 ]; then  # the cuts in the run need its time
    run_cuts <<< "$driver none 0"
    run_time=$(cat "$work/$driver-none-0.time" 2> /dev/null || echo 0)
    echo "$driver: $images images, the run takes $run_time s to \"Done!\" (not cut: $(cat "$work/$driver-none-0.result"))"
    plan="$driver none 0"$'\n'
  fi
  calibration=$plan
  plan=
  for ((k = 1; k <= during; k++)); do
    plan+="$driver during $(awk "BEGIN { printf \"%.1f\", $run_time * $k / ($during + 1) }")"$'\n'
  done
  for seconds in $after; do plan+="$driver after $seconds"$'\n'; done
  run_cuts <<< "${plan%$'\n'}"
  for name in $(echo "$calibration$plan" | awk 'NF { print $1 "-" $2 "-" $3 }'); do
    result=$(cat "$work/$name.result" 2> /dev/null || echo "lost ? (no result: see $work/$name.log)")
    [ ! -f "$work/$name.hung" ] || result="$result ($(cat "$work/$name.hung"): see $work/$name.log)"
    echo "$name: $result"
    case $result in "lost 0 "*" fourth 0 "*) ;; *) status=1 ;; esac
    # After "Done!" every image bears its new name.
    case $name:$result in *-after-*:*" old 0 "*" temporary 0 "*|*-none-*:*" old 0 "*" temporary 0 "*|*-during-*) ;; *) status=1 ;; esac
    case $result in *"fsck errors"*) status=1 ;; esac
    case $result in *"fsck errors"*) sed -n '2,4s/^/    fsck: /p' "$work/$name.fsck" ;; esac
  done
done
[ $status -eq 0 ] && echo "no cut lost an image or left one under a fourth name, and after \"Done!\" every image bore its new name" ||
  echo "FAILED: images lost or under a fourth name, or an image under its old name after \"Done!\""
exit $status
