#!/usr/bin/env bash
# Runs the end-to-end, SD-card and fault suites on Debian 12's own kernel
# (6.1, the package linux-image-cloud-amd64 of the archive) against a static
# tikola, on both ways of reading: through io_uring, and one file at a time
# under tests/support/without_io_uring.cpp, as ctest runs them here.
#
#   tests/release/debian12_kernel.sh [--machine arm64] BUILD [STATIC_TIKOLA [TEST_ARGUMENT...]]
#
# BUILD is a build folder with the tests built (BUILD/tests/...). Without
# STATIC_TIKOLA, a static tikola (TIKOLA_STATIC) is built from these sources into
# BUILD/debian12_kernel/static ("" does so too); TEST_ARGUMENTs go to every
# suite (--gtest_filter=..., --gtest_repeat=...). The kernel package is fetched with
# `apt-get download` into BUILD/debian12_kernel/ (kept for the next run) and
# booted under qemu-system-x86_64 (KVM where it boots there, else TCG)
# with an initramfs made by debian12_machine.sh: busybox, the modules the
# suites need (virtio, loop, fuse, fat, vfat, exfat, nls_*), the test programs
# with the shared libraries this Debian 12 system gives them, and the tools
# the suites start (mkfs.exfat, mount.exfat-fuse, mkfs.vfat, fusefat, mtools,
# losetup, umount, strace, and coreutils' cp, dd and stat). The suites
# run as root with CI=true, so that nothing skips, in a folder on an ext4
# disk image. Their output comes back on the serial console, into
# BUILD/debian12_kernel/console.log.
#
# With MACHINE_KERNEL=6.12 in the environment, Debian 12's other kernel
# series (linux-image-6.12-cloud-amd64, from its security archive), in
# BUILD/debian12_kernel_6.12/.
#
# With --machine arm64 (a release check, too slow for CI: TCG alone) the same
# runs on Debian 12's arm64 kernel (linux-image-cloud-arm64) under
# qemu-system-aarch64 -M virt -cpu max. Everything is then for arm64, in
# BUILD/debian12_kernel_arm64/: the test programs and a static tikola are
# cross-built there (cmake/aarch64-linux-gnu.cmake, TIKOLA_CROSS_TESTS, TIKOLA_STATIC;
# BUILD needs no tests of its own, STATIC_TIKOLA "" or an arm64 one), and
# busybox and the tools come from the archive's arm64 packages, fetched with
# `apt-get download` and unpacked there with dpkg-deb, never installed, their
# shared libraries found by readelf among them and in this system's arm64
# multiarch folders (libc6:arm64, libstdc++6:arm64). Debian 12 has no fusefat
# for arm64: the FAT32 and FAT16 cards' tests are left out there (-*FAT32*:*FAT16*; a
# --gtest_filter among the TEST_ARGUMENTs replaces that one). On arm64 the
# static program runs under Android's app sandbox too (tests/support/android_sandbox.cpp):
# the end-to-end suite under the arm64 allowlist of every release in
# $TIKOLA_ANDROID_ALLOWLISTS (../shared/android beside the sources), the
# SD-card suite under the oldest and the newest. On both machines the SD-card
# suite takes ext4 with casefold too (--ext4-casefold: Debian's kernel has
# the Unicode tables, mkfs.ext4 comes along).
#
# Exit status: 0 when every suite passed, 1 when one failed or the machine did
# not finish, 77 (skipped) when qemu, a tool or the kernel package is
# missing and CI is not "true".
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
source "$source_dir/tests/release/debian12_machine.sh"
machine=x86_64
if [ "${1:-}" = --machine ]; then
  machine=${2:-}
  shift 2 || true
fi
case $machine in x86_64|arm64) ;; *) echo "$0: --machine x86_64 or arm64" >&2; exit 2 ;; esac
[ $# -ge 1 ] || { echo "usage: $0 [--machine arm64] BUILD [STATIC_TIKOLA [TEST_ARGUMENT...]]" >&2; exit 2; }
build=$(cd "$1" && pwd)
tests=$build/tests
# A kernel series of MACHINE_KERNEL (debian12_machine.sh) keeps a folder of its own.
series=${MACHINE_KERNEL:+_$MACHINE_KERNEL}
work=$build/debian12_kernel$series
card_filter=
if [ $machine = arm64 ]; then
  work=$build/debian12_kernel_arm64$series
  tests=$work/cross/tests
  card_filter="'--gtest_filter=-Card/*FAT32*:Card/*FAT16*'"  # no fusefat for arm64 in Debian 12
fi

if [ $machine = x86_64 ]; then
  for program in end_to_end_tests case_insensitive_tests fault_tests without_io_uring android_sandbox; do
    [ -x "$tests/$program" ] || { echo "$tests/$program is missing: build the tests first" >&2; exit 1; }
  done
else
  command -v aarch64-linux-gnu-g++ > /dev/null || machine_skip "aarch64-linux-gnu-g++ is not installed"
fi
machine_prepare $machine "$work"
echo "kernel: $machine_kernel"
machine_tools="$machine_tools mkfs.ext4"  # the SD-card suite's ext4 with casefold
# The fault suite's UDF folder, a file system outside those that keep a
# rename whole (Debian: udftools); on x86_64 alone, which has its packages.
udf_flag=
if [ $machine = x86_64 ]; then
  command -v mkudffs > /dev/null || machine_skip "mkudffs is not installed (Debian: udftools)"
  machine_tools="$machine_tools mkudffs"
  machine_modules="$machine_modules cdrom crc-itu-t udf"
  udf_flag=--udf
fi

# The program: static, so that it is the download a user would copy.
tikola=${2:-}
test_arguments=("${@:3}")
if [ $machine = arm64 ]; then
  # The test programs and the static program, cross-built in one folder.
  cross_build=$work/cross
  cmake -S "$source_dir" -B "$cross_build" -DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/aarch64-linux-gnu.cmake" \
    -DTIKOLA_CROSS_TESTS=ON -DTIKOLA_STATIC=ON -DTIKOLA_FULL_CHECKS=OFF > "$work/cross-build.log"
  grep -q 'many reads at once through io_uring' "$work/cross-build.log" ||
    { echo "the arm64 build found no liburing (Debian: liburing-dev:arm64): see $work/cross-build.log" >&2; exit 1; }
  cmake --build "$cross_build" -j 8 --target tikola end_to_end_tests case_insensitive_tests fault_tests \
    without_io_uring android_sandbox >> "$work/cross-build.log"
  [ -n "$tikola" ] || tikola=$cross_build/tikola
  file -L "$tikola" | grep 'ARM aarch64' > /dev/null || { echo "$tikola is not an arm64 program" >&2; exit 1; }
elif [ -z "$tikola" ]; then
  static_build=$build/debian12_kernel/static  # one static program for every kernel series
  cmake -S "$source_dir" -B "$static_build" -DBUILD_TESTING=OFF -DTIKOLA_FULL_CHECKS=OFF \
    -DTIKOLA_STATIC=ON > "$work/static-build.log"
  grep -q 'many reads at once through io_uring' "$work/static-build.log" ||
    { echo "the static build found no liburing (Debian: liburing-dev): see $work/static-build.log" >&2; exit 1; }
  cmake --build "$static_build" --target tikola -j 8 >> "$work/static-build.log"
  tikola=$static_build/tikola
fi
file -L "$tikola" | grep 'statically linked' > /dev/null || { echo "$tikola is not a static program" >&2; exit 1; }

# The initramfs: busybox, the tools and the modules, the suites and the program.
machine_root_begin
for program in end_to_end_tests case_insensitive_tests fault_tests without_io_uring android_sandbox; do
  machine_add "$tests/$program" "/suites/$program"
done
cp "$tikola" "$machine_root/suites/tikola"
# Android's allowlists for arm64, one file per release, into /android.
if [ $machine = arm64 ]; then
  allowlists=${TIKOLA_ANDROID_ALLOWLISTS:-$source_dir/../shared/android}
  ls "$allowlists"/*/arm64.allowed > /dev/null 2>&1 || machine_skip "no Android allowlists in $allowlists"
  mkdir -p "$machine_root/android"
  for allowlist in "$allowlists"/*/arm64.allowed; do
    cp "$allowlist" "$machine_root/android/$(basename "$(dirname "$allowlist")").allowed"
  done
fi
init=$work/init
{
  machine_init_start
  cat << EOF
for i in \$(seq 50); do [ -b /dev/vda ] && break; sleep 0.1; done
mount -t ext4 /dev/vda /tmp || { echo "TIKOLA-VM no ext4 disk"; poweroff -f; }
chmod 1777 /tmp
echo "TIKOLA-VM kernel \$(uname -r), \$(nproc) CPUs, /tmp: \$(grep ' /tmp ' /proc/mounts)"
failed=0
suite() {  # NAME COMMAND...
  name=\$1
  shift
  start=\$(date +%s)
  "\$@" --gtest_brief=1 ${test_arguments[*]} < /dev/null
  status=\$?
  echo "TIKOLA-VM suite \$name exit \$status in \$((\$(date +%s) - start)) s"
  [ \$status -eq 0 ] || failed=1
}
cd /suites
S=/suites
suite end_to_end \$S/end_to_end_tests --program \$S/tikola --reads ring
suite case_insensitive \$S/case_insensitive_tests --ext4-casefold $card_filter --kernel-cards --program \$S/tikola --reads ring
suite faults \$S/fault_tests $udf_flag --program \$S/tikola --reads ring
suite end_to_end_without_io_uring \$S/without_io_uring missing \$S/end_to_end_tests --program \$S/tikola --reads sequential
suite case_insensitive_without_io_uring \$S/without_io_uring missing \$S/case_insensitive_tests --ext4-casefold $card_filter --kernel-cards --program \$S/tikola --reads sequential
suite faults_without_io_uring \$S/without_io_uring missing \$S/fault_tests $udf_flag --program \$S/tikola --reads sequential
suite faults_io_uring_refused \$S/without_io_uring refused \$S/fault_tests $udf_flag --program \$S/tikola --reads sequential
suite end_to_end_io_uring_broken \$S/without_io_uring broken \$S/end_to_end_tests --program \$S/tikola --reads sequential
# Under Android's app sandbox. Up to Android 10 statx is trapped, and the
# check before a plain rename on a FUSE card asks fstatat, which the kernel's
# cache answers for a name an image has left: a case-only rename after
# another image of that title looked at the name is not made there. The test
# of a card's failed syncfs is left out: strace injects the error by making
# the call number -1, which the sandbox traps, so the program sees ENOSYS.
for allowlist in /android/*.allowed; do
  [ -e "\$allowlist" ] || continue
  release=\$(basename "\$allowlist" .allowed)
  sandbox="--launcher \$S/android_sandbox --launcher \$allowlist --reads sequential"
  suite end_to_end_android_\$release \$S/end_to_end_tests --program \$S/tikola \$sandbox
  case \$release in
    android-8.0.0_r51) suite case_insensitive_android_\$release \$S/case_insensitive_tests --ext4-casefold \
      '--gtest_filter=-*FAT32*:*FAT16*:*CaseOnlyRenameAfterAnotherImageOfThatTitle*:*FailedSyncOfTheCardSyncsNothingElse*:*NoRenameFollowsAFlushTheCardFailed*' --program \$S/tikola \$sandbox ;;
    main-*) suite case_insensitive_android_\$release \$S/case_insensitive_tests --ext4-casefold \
      '--gtest_filter=-*FAT32*:*FAT16*:*FailedSyncOfTheCardSyncsNothingElse*:*NoRenameFollowsAFlushTheCardFailed*' --program \$S/tikola \$sandbox ;;
  esac
done
echo "TIKOLA-VM done failed=\$failed"
umount /tmp
poweroff -f
EOF
} > "$init"
machine_root_finish "$init" "$work/initramfs.gz"

# The suites' folder: an ext4 disk, made anew for each run.
disk=$work/tmp-ext4.img
rm -f "$disk"
truncate -s 4G "$disk"
mkfs.ext4 -q -F "$disk"

machine_choose_accel "$work/initramfs.gz"
machine_time=1500
[ $machine = x86_64 ] || machine_time=3600
log=$work/console.log
echo "booting $(basename "$machine_vmlinuz") under $machine_qemu ${machine_accel[*]}; console: $log"
start=$(date +%s)
status=0
machine_boot $machine_time "$log" "$work/initramfs.gz" "" \
  -drive "file=$disk,if=virtio,format=raw,cache=unsafe" || status=$?
rm -f "$disk"
echo "the machine ran $(($(date +%s) - start)) s (qemu exit status $status)"
grep -a 'TIKOLA-VM\|FAILED  \]\|Failure\|left open\|^Expected\|Which is\|^  Actual' "$log" |
  tr -d '\r' | sed 's/.*\(TIKOLA-VM\)/\1/' || true
grep -aq 'TIKOLA-VM done failed=0' "$log" || { echo "FAILED: see $log"; exit 1; }
echo "every suite passed on $(basename "$machine_vmlinuz")"
