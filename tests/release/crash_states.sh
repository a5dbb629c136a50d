#!/usr/bin/env bash
# Every state a power cut can leave on an SD card during a run, write by
# write: Debian 12's kernel (debian12_machine.sh) mounts a card image with its
# own vfat or exfat, a static tikola renames a folder of images on it, and
# qemu's blklogwrites filter logs every write and flush the kernel sends
# (dm-log-writes' format), from the mount to the moment the machine powers off
# right after the run (no sync, no unmount). The log is then played on a copy
# of the starting card, here, by tests/crash_states/card_states:
#   - the whole log must give the final card byte for byte;
#   - prefix states: the card cut after each write (a card without a write
#     cache);
#   - one-missing states: in each flush epoch (the writes between two
#     flushes), all writes before it and all of it but one (a card whose write
#     cache lost one write);
#   - the state at "Done!": the writes before the log's last flush, what a
#     card with a write cache is sure to hold once the program has exited.
# In each state the folder is read as Linux reads it, each image found by its
# first cluster under its old, new or temporary name, beside another entry
# of its clusters under a name not its own ("alias beside": an 8.3 alias), under
# names not its own only ("stranded"), or under none ("lost"); fsck -n gives
# its verdict as in power_cut.sh. The reader is checked against mtools (FAT32)
# or exfat-fuse (exFAT) on a sample of states, and against the kernel's own
# listing of the final card (a second boot, read-only).
#
#   tests/release/crash_states.sh BUILD [STATIC_TIKOLA]
#
# BUILD is a build folder with the tests (its tests/crash_states/card_states
# is built if missing); BUILD/crash_states/ (crash_states-6.12/ for 6.12)
# keeps the kernel package, the cards, logs and reports; without STATIC_TIKOLA
# a static tikola is built from these sources there. Settings, from the
# environment:
#   CRASH_STATES_DRIVERS  "vfat exfat"
#   CRASH_STATES_IMAGES   400 images on each card, named as in power_cut.sh
#   CRASH_STATES_MOUNTS   "desktop default": desktop is udisks' options (vfat
#                         shortname=mixed,utf8=1,flush; exfat iocharset=utf8),
#                         default the driver's own
#   CRASH_STATES_CLUSTERS "512 32768": the FAT32 cards' cluster sizes in bytes
#   CRASH_STATES_JOBS     8 states read and checked at once
#   CRASH_STATES_SAMPLE   50: every 50th distinct state also read by mtools or
#                         exfat-fuse (the final state always)
#   CRASH_STATES_TEMPORARY ".tikola-tmp .tmp": the endings of the program's
#                         temporary names (<new>.tikola-tmp, <new>.tmp where
#                         only that one keeps an exFAT set in place, and with
#                         dashes before the ending for exFAT's moves)
#   MACHINE_KERNEL        6.12 for Debian 12's other kernel series
# Limits, per configuration (a count of states; "" for none; or counts per
# driver, "vfat=0 exfat=2"):
#   CRASH_STATES_PREFIX_LOST 0, CRASH_STATES_PREFIX_STRANDED 0,
#   CRASH_STATES_PREFIX_ALIAS "", CRASH_STATES_MISSING_LOST "vfat=0" (on
#   exFAT a moved set's new entries and the old set's removal reach the card
#   in one flush, which no order of calls closes: counted, not bounded),
#   CRASH_STATES_MISSING_STRANDED 0, CRASH_STATES_MISSING_ALIAS "",
#   CRASH_STATES_FSCK_ERRORS "", and CRASH_STATES_NOT_AT_DONE 0 (renames
#   the run made that the state at "Done!" does not hold).
# The replay must give the final card, and the reader must agree with mtools
# or exfat-fuse and with the kernel, whatever the limits.
#
# Exit status: 0 when every configuration is within the limits; 1 otherwise;
# 77 (skipped) when a tool or the kernel package is missing and CI is not
# "true".
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
source "$source_dir/tests/release/debian12_machine.sh"
source "$source_dir/tests/release/card_images.sh"
[ $# -ge 1 ] || { echo "usage: $0 BUILD [STATIC_TIKOLA]" >&2; exit 2; }
build=$(cd "$1" && pwd)
work=$build/crash_states${MACHINE_KERNEL:+-$MACHINE_KERNEL}
drivers=${CRASH_STATES_DRIVERS:-vfat exfat}
images=${CRASH_STATES_IMAGES:-400}
mounts=${CRASH_STATES_MOUNTS:-desktop default}
clusters=${CRASH_STATES_CLUSTERS:-512 32768}
jobs=${CRASH_STATES_JOBS:-8}
sample=${CRASH_STATES_SAMPLE:-50}

machine_prepare x86_64 "$work"
for tool in fsck.vfat fsck.exfat mkfs.vfat mkfs.exfat mcopy mdir mmd mount.exfat-fuse losetup sha256sum; do
  command -v $tool > /dev/null || machine_skip "$tool is not installed"
done
[ "$(id -u)" = 0 ] || machine_skip "not root: the exFAT cards are written and read through loop devices and FUSE"
states=$build/tests/crash_states/card_states
if [ ! -x "$states" ]; then
  cmake --build "$build" --target card_states > "$work/card_states-build.log" 2>&1 ||
    machine_skip "$build has no card_states (see $work/card_states-build.log)"
fi
echo "kernel: $machine_kernel"
kernel=$(echo "$machine_kernel" | sed 's/.*_\([0-9.]*\)-[^_]*_[^_]*$/\1/')

tikola=$(card_static_tikola "$work" "${2:-}")

images_dir=$work/images-$images
card_images_make "$images_dir" "$images"

# The starting cards, made once: FAT32 written offline by mtools, as a
# camera or Windows writes it (a card of 32 KiB clusters must be large
# enough, 2.3 GiB, sparse, for FAT32's least count of clusters); exFAT
# through exfat-fuse.
make_card() {  # KIND CLUSTER CARD
  local card=$3
  [ ! -f "$card" ] || return 0
  rm -f "$card.new"
  if [ "$1" = fat32 ]; then
    truncate -s "$([ "$2" -ge 4096 ] && echo 2300M || echo 256M)" "$card.new"
    mkfs.vfat -F 32 -s $(($2 / 512)) "$card.new" > /dev/null
    LC_ALL=C.UTF-8 mmd -i "$card.new" ::/roms
    LC_ALL=C.UTF-8 mcopy -i "$card.new" "$images_dir"/roms/* ::/roms/
  else
    truncate -s 256M "$card.new"
    mkfs.exfat "$card.new" > /dev/null
    card_exfat_copy "$card.new" "$images_dir/roms"
  fi
  truncate -s +1M "$card.new"  # room past the file system for the run's end (see below)
  mv "$card.new" "$card"
}

# The machine: in a recording boot the card mounted with the driver and
# options named on the kernel's command line, the program run in its folder
# of images, and the machine powered off at once; in a listing boot the card
# (read-only) mounted and its folder's names printed, one a line. No sync
# before the power goes: the run's share of the log ends with what the kernel
# had sent when the program exited.
machine_root_begin
cp "$tikola" "$machine_root/tikola"
printf 'TIKOLA-VM end of the run' | dd of="$machine_root/end-of-run" bs=512 conv=sync status=none
init=$work/init
{
  machine_init_start
  cat << 'EOF'
word() { sed -n "s/.*tikola\.$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
driver=$(word card) options=$(word options) mode=$(word mode)
[ "$options" != none ] || options=
for i in $(seq 50); do [ -b /dev/vda ] && break; sleep 0.1; done
mkdir /card
if [ "$mode" = list ]; then
  mount -t "$driver" -o "ro${options:+,$options}" /dev/vda /card || { echo "TIKOLA-VM no card"; poweroff -f; }
  cd /card/roms
  for name in * .*; do
    case $name in .|..) ;; *) [ -e "$name" ] && echo "TIKOLA-VM name $name" ;; esac
  done
  echo "TIKOLA-VM listed"
  poweroff -f
fi
mount -t "$driver" ${options:+-o "$options"} /dev/vda /card || { echo "TIKOLA-VM no card"; poweroff -f; }
echo "TIKOLA-VM mounted $(grep ' /card ' /proc/mounts)"
cd /card/roms
/tikola
echo "TIKOLA-VM finished $?"
# The run's end, in the log: a sector past the file system written straight
# to the card (O_DIRECT, which writes nothing else), so that card_states
# tells the run's writes from the flush qemu sends as it closes the card.
dd if=/end-of-run of=/dev/vda bs=512 seek=$(($(cat /sys/block/vda/size) - 1)) oflag=direct conv=notrunc status=none
poweroff -n -f  # busybox's poweroff -f alone syncs first
EOF
} > "$init"
machine_root_finish "$init" "$work/initramfs.gz"
machine_choose_accel "$work/initramfs.gz"
echo "machine: $machine_qemu ${machine_accel[*]}"

# The helpers card_states runs on a state's file: fsck's verdict, and the
# folder as mtools or exfat-fuse reads it, compared with its own listing.
helper=$work/state_helper.sh
cat > "$helper" << EOF
#!/usr/bin/env bash
set -euo pipefail
source "$source_dir/tests/release/card_images.sh"
EOF
cat >> "$helper" << 'EOF'
what=$1 kind=$2 card=$3
if [ "$what" = fsck ]; then
  card_fsck_verdict "$kind" "$card" "$card.fsck"
  grep -av -e '^fsck\.fat ' -e '^exfatprogs version' -e '^Leaving filesystem unchanged' -e "^$card: " -e '^$' \
    "$card.fsck" | head -n 3 | tr '\n' ' '
  exit 0
fi
listing=$4 found=$card.found
if [ "$kind" = fat32 ]; then
  LC_ALL=C.UTF-8 mdir -b -a -i "$card" ::/roms 2>&1 | sed 's|^::/roms/||' | LC_ALL=C sort > "$found"
else
  loop=$(losetup --find --show --read-only "$card")
  mount_point=$(mktemp -d)
  if mount.exfat-fuse -o ro "$loop" "$mount_point" > /dev/null 2>&1; then
    (cd "$mount_point/roms" && ls -1A) | LC_ALL=C sort > "$found" || true
    umount "$mount_point"
  else
    echo "(exfat-fuse could not mount it)" > "$found"
  fi
  rmdir "$mount_point"
  losetup -d "$loop"
fi
LC_ALL=C sort "$listing" | diff - "$found" | head -n 6
EOF
chmod +x "$helper"

# A boot that has not reached its init in 60 s is killed and tried again,
# up to three times: a machine can stop in its firmware ("Booting from ROM")
# before the kernel. RESET (a command) readies the disks before each try.
boot_machine() {  # CONSOLE RESET APPEND QEMU_ARGUMENT...
  local console=$1 reset=$2 append=$3 try boot waited
  shift 3
  for try in 1 2 3; do
    $reset
    rm -f "$console" "$console.pid"
    { machine_boot 900 "$console" "$work/initramfs.gz" "$append" "$@" -pidfile "$console.pid"; } 2> /dev/null &
    boot=$!
    for ((waited = 0; waited < 600; waited++)); do
      grep -aq 'TIKOLA-VM' "$console" 2> /dev/null || ! kill -0 $boot 2> /dev/null && break
      sleep 0.1
    done
    if ! grep -aq 'TIKOLA-VM' "$console" 2> /dev/null && [ -f "$console.pid" ]; then
      kill -KILL "$(cat "$console.pid")" 2> /dev/null || true
    fi
    wait $boot 2> /dev/null || true
    grep -aq 'TIKOLA-VM' "$console" && return 0
    echo "(a boot stopped before its init, try $try: see $console)"
  done
}

# One configuration: DRIVER MOUNT CLUSTER. Prints its table row into
# $work/rows and its faults into $work/NAME.report; fails the check (status)
# beyond the limits.
status=0
# A limit is a count, "" for none, or counts per driver ("vfat=0 exfat=3";
# a driver not named has none).
limit_ok() {  # COUNT LIMIT DRIVER
  local limit=$2 word
  if [[ $limit == *=* ]]; then
    limit=
    for word in $2; do [ "${word%%=*}" != "$3" ] || limit=${word#*=}; done
  fi
  [ -z "$limit" ] || [ "$1" -le "$limit" ]
}
run_configuration() {
  local driver=$1 mount=$2 cluster=$3 kind options list_options name
  kind=$([ "$driver" = vfat ] && echo fat32 || echo exfat)
  case $driver:$mount in
    vfat:desktop) options=shortname=mixed,utf8=1,flush ;;
    exfat:desktop) options=iocharset=utf8 ;;
    *:default) options=none ;;
    *) echo "CRASH_STATES_MOUNTS: desktop or default, not $mount" >&2; exit 2 ;;
  esac
  # The kernel's listing reads the names as UTF-8 whatever the run's options.
  list_options=$([ "$driver" = vfat ] && echo shortname=mixed,utf8=1 || echo iocharset=utf8)
  name=$driver-$mount-$cluster-$images
  local start=$work/card-$kind-$cluster-$images.img card=$work/$name.img log=$work/$name.writes
  make_card "$kind" "$cluster" "$start"
  start_card() { cp --sparse=always "$start" "$card"; rm -f "$log"; : > "$log"; }
  boot_machine "$work/$name.log" start_card "tikola.card=$driver tikola.options=$options tikola.mode=record" \
    -blockdev "driver=file,filename=$card,node-name=card-file" \
    -blockdev "driver=file,filename=$log,node-name=log-file" \
    -blockdev "driver=blklogwrites,node-name=card,file=card-file,log=log-file,log-sector-size=512" \
    -device virtio-blk-pci,drive=card,write-cache=on
  if ! grep -aq 'TIKOLA-VM finished' "$work/$name.log"; then
    echo "$name: the run did not finish (see $work/$name.log)"
    status=1
    return
  fi
  boot_machine "$work/$name.list.log" true "tikola.card=$driver tikola.options=$list_options tikola.mode=list" \
    -drive "file=$card,if=virtio,format=raw,readonly=on"
  sed -n 's/\r$//; s/.*TIKOLA-VM name //p' "$work/$name.list.log" | LC_ALL=C sort > "$work/$name.kernel-names"
  grep -aq 'TIKOLA-VM listed' "$work/$name.list.log" || echo "(no listing)" >> "$work/$name.kernel-names"

  local summary
  if ! summary=$("$states" --start "$start" --log "$log" --final "$card" --images "$images_dir/expected.txt" \
                   --work "$work/$name.states" --jobs "$jobs" --sample "$sample" --helper "$helper" \
                   --temporary "${CRASH_STATES_TEMPORARY:-.tikola-tmp .tmp}" \
                   --final-names "$work/$name.names" > "$work/$name.report" 2> "$work/$name.errors" &&
                 tail -n 1 "$work/$name.report"); then
    echo "$name: card_states failed: $(head -n 3 "$work/$name.errors")"
    status=1
    return
  fi
  local problems=
  if ! diff "$work/$name.names" "$work/$name.kernel-names" > "$work/$name.names.diff"; then
    problems+=" the kernel lists other names than the reader ($work/$name.names.diff);"
  fi
  grep -q '^replay: the final card$' "$work/$name.report" || problems+=" the replay does not give the final card;"
  ! grep -q '^cross: ' "$work/$name.report" || problems+=" mtools or exfat-fuse read states otherwise ($work/$name.report);"
  # summary: writes flushes renames prefix p_lost p_stranded p_alias missing m_lost m_stranded m_alias
  #          fsck_errors fsck_both fsck_free done distinct fsck_orphans
  local w f r p pl ps pa m ml ms ma fe fb ff d distinct fo
  read -r w f r p pl ps pa m ml ms ma fe fb ff d distinct fo <<< "$summary"
  limit_ok "$pl" "${CRASH_STATES_PREFIX_LOST-0}" "$driver" || problems+=" $pl prefix states lose images;"
  limit_ok "$ps" "${CRASH_STATES_PREFIX_STRANDED-0}" "$driver" || problems+=" $ps prefix states strand images;"
  limit_ok "$pa" "${CRASH_STATES_PREFIX_ALIAS-}" "$driver" || problems+=" $pa prefix states with an alias beside;"
  limit_ok "$ml" "${CRASH_STATES_MISSING_LOST-vfat=0}" "$driver" || problems+=" $ml one-missing states lose images;"
  limit_ok "$ms" "${CRASH_STATES_MISSING_STRANDED-0}" "$driver" || problems+=" $ms one-missing states strand images;"
  limit_ok "$ma" "${CRASH_STATES_MISSING_ALIAS-}" "$driver" || problems+=" $ma one-missing states with an alias beside;"
  limit_ok "$fe" "${CRASH_STATES_FSCK_ERRORS-}" "$driver" || problems+=" fsck errors in $fe states;"
  limit_ok $((r - d)) "${CRASH_STATES_NOT_AT_DONE-0}" "$driver" || problems+=" $((r - d)) renames not on the card at \"Done!\";"
  local per_rename
  per_rename=$(awk -v w="$w" -v f="$f" -v r="$r" 'BEGIN { if (r > 0) printf "%.1f / %.1f", w / r, f / r; else print "- / -" }')
  printf '| %s | %s | %s | %s | %s (%s distinct) | %s / %s / %s | %s / %s / %s | %s (both names %s, orphan slots %s, free count %s) | %s of %s |\n' \
    "$driver $mount" "$kernel" "$([ "$kind" = fat32 ] && echo "$cluster" || echo "-")" "$per_rename" \
    "$((p + m))" "$distinct" "$pl" "$ps" "$pa" "$ml" "$ms" "$ma" "$fe" "$fb" "$fo" "$ff" "$d" "$r" >> "$work/rows"
  echo "$name: $w writes, $f flushes, $r renames; prefix states $p: lost $pl, stranded $ps, alias beside $pa;" \
       "one-missing states $m: lost $ml, stranded $ms, alias beside $ma; fsck errors $fe; at \"Done!\" $d of $r renamed" \
       "(report: $work/$name.report)"
  if [ -n "$problems" ]; then
    echo "$name: FAILED:${problems%;}"
    status=1
  fi
  rm -rf "$card" "$work/$name.states"
}

rm -f "$work/rows"
for driver in $drivers; do
  for mount in $mounts; do
    if [ "$driver" = vfat ]; then
      for cluster in $clusters; do run_configuration "$driver" "$mount" "$cluster"; done
    else
      run_configuration "$driver" "$mount" default
    fi
  done
done
echo
echo "| driver, mount | kernel | cluster | writes / flushes per rename | states | prefix: lost / stranded / alias beside | one missing: lost / stranded / alias beside | fsck errors | renamed at \"Done!\" |"
echo "|---|---|---|---|---|---|---|---|---|"
cat "$work/rows" 2> /dev/null || true
echo
[ $status -eq 0 ] && echo "every configuration within its limits" || echo "FAILED: see above"
exit $status
