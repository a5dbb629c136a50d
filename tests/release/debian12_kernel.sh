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
# with an initramfs made here: busybox, the modules the suites need (virtio,
# loop, fuse), the test programs with the shared libraries this Debian 12
# system gives them, and the tools the suites start (mkfs.exfat,
# mount.exfat-fuse, mkfs.vfat, fusefat, mtools, losetup, umount, strace, and
# coreutils' cp, dd and stat). The suites
# run as root with CI=true, so that nothing skips, in a folder on an ext4
# disk image. Their output comes back on the serial console, into
# BUILD/debian12_kernel/console.log.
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
# SD-card suite under the oldest and the newest.
#
# Exit status: 0 when every suite passed, 1 when one failed or the machine did
# not finish, 77 (skipped) when qemu, a tool or the kernel package is
# missing and CI is not "true".
set -euo pipefail

PATH=$PATH:/usr/sbin:/sbin  # mkfs.ext4 and the like, for a user too
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
machine=x86_64
if [ "${1:-}" = --machine ]; then
  machine=${2:-}
  shift 2 || true
fi
case $machine in x86_64|arm64) ;; *) echo "$0: --machine x86_64 or arm64" >&2; exit 2 ;; esac
[ $# -ge 1 ] || { echo "usage: $0 [--machine arm64] BUILD [STATIC_TIKOLA [TEST_ARGUMENT...]]" >&2; exit 2; }
build=$(cd "$1" && pwd)
tests=$build/tests
work=$build/debian12_kernel
qemu=qemu-system-x86_64
kernel_flavour=cloud-amd64
package_suffix=
arm64_root=
card_filter=
console=ttyS0
if [ $machine = arm64 ]; then
  work=$build/debian12_kernel_arm64
  tests=$work/cross/tests
  qemu=qemu-system-aarch64
  kernel_flavour=cloud-arm64:arm64
  package_suffix=:arm64
  card_filter="'--gtest_filter=-*FAT32*:*FAT16*'"  # no fusefat for arm64 in Debian 12
  console=ttyAMA0
fi
mkdir -p "$work"

skip() {
  if [ "${CI:-}" = true ]; then
    echo "FAILED: $1 (required under CI)" >&2
    exit 1
  fi
  echo "skipped: $1"
  exit 77
}

# The tools the suites start, found on this system's PATH (x86_64) or among
# the arm64 packages.
tools="mkfs.exfat mount.exfat-fuse mkfs.vfat fusefat mcopy mdir mmd losetup umount mount strace
       cp dd stat truncate mkdir"
if [ $machine = x86_64 ]; then
  for program in end_to_end_tests case_insensitive_tests fault_tests without_io_uring android_sandbox; do
    [ -x "$tests/$program" ] || { echo "$tests/$program is missing: build the tests first" >&2; exit 1; }
  done
fi
command -v $qemu > /dev/null || skip "$qemu is not installed (Debian: qemu-system-x86 or qemu-system-arm)"
host_tools="file mkfs.ext4 cpio"
[ $machine = arm64 ] || host_tools="$host_tools busybox dash $tools"
[ $machine = x86_64 ] || host_tools="$host_tools aarch64-linux-gnu-g++ readelf qemu-aarch64"
for tool in $host_tools; do
  command -v "$tool" > /dev/null || skip "$tool is not installed"
done
if [ $machine = x86_64 ]; then
  busybox=$(command -v busybox)
  file -L "$busybox" | grep -q 'statically linked' || skip "$busybox is not static (Debian: busybox-static)"
  library_path=
else
  # The arm64 packages, unpacked into one folder (kept with their .debs for the next run).
  packages=$work/packages
  arm64_root=$work/arm64-root
  mkdir -p "$packages"
  arm64_packages="busybox-static dash coreutils mount exfat-fuse exfatprogs dosfstools mtools strace
                  libacl1 libattr1 libgmp10 libselinux1 libpcre2-8-0 libblkid1 libmount1 libsmartcols1 libfuse2"
  wanted=
  for package in $arm64_packages; do
    ls "$packages/${package}"_*_arm64.deb > /dev/null 2>&1 || wanted="$wanted $package:arm64"
  done
  if [ -n "$wanted" ]; then
    (cd "$packages" && apt-get download -q $wanted > "$work/packages.log" 2>&1) ||
      skip "apt-get download of the arm64 tools failed (dpkg --add-architecture arm64, apt-get update?): see $work/packages.log"
    rm -rf "$arm64_root"
  fi
  if [ ! -d "$arm64_root" ]; then
    for deb in "$packages"/*_arm64.deb; do dpkg-deb -x "$deb" "$arm64_root.new"; done
    mv "$arm64_root.new" "$arm64_root"
  fi
  busybox=$arm64_root/bin/busybox
  # Where an arm64 program's shared libraries are looked for: the packages,
  # then this system's multiarch folders.
  library_path="$arm64_root/lib/aarch64-linux-gnu $arm64_root/usr/lib/aarch64-linux-gnu
                /lib/aarch64-linux-gnu /usr/lib/aarch64-linux-gnu"
fi

# The kernel: the image package that the archive's linux-image-$kernel_flavour names.
kernel_package=$(apt-cache depends linux-image-$kernel_flavour 2>/dev/null |
                   sed -n 's/^ *Depends: \(linux-image-[^ ]*-cloud-[a-z0-9]*\)\(:arm64\)\?$/\1/p' | head -n 1)
[ -n "$kernel_package" ] || skip "the package archive names no linux-image-$kernel_flavour (apt-get update?)"
deb=$(ls "$work/$kernel_package"_*.deb 2> /dev/null | head -n 1 || true)
if [ -z "$deb" ]; then
  rm -f "$work"/linux-image-*.deb  # an older kernel's
  (cd "$work" && apt-get download -q "$kernel_package$package_suffix" > /dev/null 2>&1) ||
    skip "apt-get download $kernel_package failed"
  deb=$(ls "$work/$kernel_package"_*.deb | head -n 1)
fi
kernel_root=$work/kernel
if [ ! -f "$kernel_root/.from" ] || [ "$(cat "$kernel_root/.from")" != "$deb" ]; then
  rm -rf "$kernel_root"
  dpkg-deb -x "$deb" "$kernel_root"
  echo "$deb" > "$kernel_root/.from"
fi
vmlinuz=$(ls "$kernel_root"/boot/vmlinuz-* | head -n 1)
modules=$(ls -d "$kernel_root"/lib/modules/* | head -n 1)
echo "kernel: $(basename "$deb")"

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
  file -L "$tikola" | grep -q 'ARM aarch64' || { echo "$tikola is not an arm64 program" >&2; exit 1; }
elif [ -z "$tikola" ]; then
  static_build=$work/static
  cmake -S "$source_dir" -B "$static_build" -DBUILD_TESTING=OFF -DTIKOLA_FULL_CHECKS=OFF \
    -DTIKOLA_STATIC=ON > "$work/static-build.log"
  grep -q 'many reads at once through io_uring' "$work/static-build.log" ||
    { echo "the static build found no liburing (Debian: liburing-dev): see $work/static-build.log" >&2; exit 1; }
  cmake --build "$static_build" --target tikola -j 8 >> "$work/static-build.log"
  tikola=$static_build/tikola
fi
file -L "$tikola" | grep -q 'statically linked' || { echo "$tikola is not a static program" >&2; exit 1; }

# The initramfs: busybox for the shell and the small tools, the real tools
# the suites name, each with the shared libraries ldd finds for it.
root=$(mktemp -d "${TMPDIR:-/tmp}/tikola-initramfs-XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,etc,proc,sys,dev,tmp,root,run,modules,suites}
chmod 755 "$root"  # as / is: the user nobody must get through it
cp "$busybox" "$root/bin/busybox"
copy_with_libraries() {  # PROGRAM DESTINATION
  mkdir -p "$root$(dirname "$2")"
  cp -L "$1" "$root$2"
  if [ -z "$library_path" ]; then
    ldd "$1" 2> /dev/null | grep -o '/[^ ]*' | while read -r library; do
      mkdir -p "$root$(dirname "$library")"
      [ -e "$root$library" ] || cp -L "$library" "$root$library"
    done
    return
  fi
  # Another machine's program: its NEEDED libraries, and theirs, from
  # library_path into /lib/<triplet>, where its loader looks.
  local name folder found
  for name in $(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    [ ! -e "$root/lib/aarch64-linux-gnu/$name" ] || continue
    found=
    for folder in $library_path; do
      [ -e "$folder/$name" ] && { found=$folder/$name; break; }
    done
    [ -n "$found" ] || { echo "no $name for $1 (in $library_path)" >&2; exit 1; }
    copy_with_libraries "$found" "/lib/aarch64-linux-gnu/$name"
  done
}
tool_path() {  # TOOL: where the tool is, on this system or among the arm64 packages
  if [ $machine = x86_64 ]; then
    command -v "$1"
    return
  fi
  local folder
  for folder in usr/sbin usr/bin sbin bin; do
    [ ! -e "$arm64_root/$folder/$1" ] || { echo "$arm64_root/$folder/$1"; return; }
  done
  echo "the arm64 packages have no $1" >&2
  exit 1
}
# /bin/sh is Debian's dash: busybox's own shell runs its applets before any
# program on the PATH (its losetup knows no --find).
copy_with_libraries "$(tool_path dash)" /bin/sh
if [ $machine = arm64 ]; then
  mkdir -p "$root/lib/aarch64-linux-gnu"
  cp -L /lib/ld-linux-aarch64.so.1 "$root/lib/ld-linux-aarch64.so.1"
  tools=$(echo $tools | sed 's/ fusefat / /')  # none in Debian 12 for arm64
fi
for tool in $tools; do
  path=$(tool_path "$tool")
  copy_with_libraries "$path" "/${path#"$arm64_root"/}"
done
for program in end_to_end_tests case_insensitive_tests fault_tests without_io_uring android_sandbox; do
  copy_with_libraries "$tests/$program" "/suites/$program"
done
cp "$tikola" "$root/suites/tikola"
# Android's allowlists for arm64, one file per release, into /android.
if [ $machine = arm64 ]; then
  allowlists=${TIKOLA_ANDROID_ALLOWLISTS:-$source_dir/../shared/android}
  ls "$allowlists"/*/arm64.allowed > /dev/null 2>&1 || skip "no Android allowlists in $allowlists"
  mkdir -p "$root/android"
  for allowlist in "$allowlists"/*/arm64.allowed; do
    cp "$allowlist" "$root/android/$(basename "$(dirname "$allowlist")").allowed"
  done
fi
# mtools converts names through iconv, from code page 850.
triplet=x86_64-linux-gnu
[ $machine = x86_64 ] || triplet=aarch64-linux-gnu
gconv=/usr/lib/$triplet/gconv
mkdir -p "$root$gconv"
cp -r "$gconv"/gconv-modules* "$gconv/IBM850.so" "$root$gconv/"
nss=$(ls /lib/$triplet/libnss_files.so.2 2> /dev/null || true)
[ -z "$nss" ] || { mkdir -p "$root/lib/$triplet"; cp -L "$nss" "$root$nss"; }
module_order="virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci virtio_blk loop fuse"
for module in $module_order; do
  found=$(find "$modules" -name "$module.ko*" | head -n 1)
  [ -n "$found" ] || { echo "the kernel package has no module $module" >&2; exit 1; }
  case $found in
    *.xz) xz -dc "$found" > "$root/modules/$module.ko" ;;
    *.zst) zstd -qdc "$found" > "$root/modules/$module.ko" ;;
    *) cp "$found" "$root/modules/$module.ko" ;;
  esac
done
printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/false\n' > "$root/etc/passwd"
printf 'root:x:0:\nnogroup:x:65534:\n' > "$root/etc/group"
printf 'passwd: files\ngroup: files\nshadow: files\n' > "$root/etc/nsswitch.conf"
ln -s /proc/self/mounts "$root/etc/mtab"  # FUSE then leaves mtab alone
busybox_list=("$busybox" --list)
[ $machine = x86_64 ] || busybox_list=(qemu-aarch64 "$busybox" --list)
for applet in $("${busybox_list[@]}"); do  # busybox for what the real tools leave
  [ -e "$root/usr/bin/$applet" ] || [ -e "$root/usr/sbin/$applet" ] || [ -e "$root/bin/$applet" ] ||
    ln -s busybox "$root/bin/$applet"
done

cat > "$root/init" << EOF
#!/bin/sh
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root CI=true TMPDIR=/tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
if grep -q tikola.probe /proc/cmdline; then echo "TIKOLA-VM booted"; poweroff -f; fi
for module in $module_order; do
  insmod /modules/\$module.ko || echo "insmod \$module failed"
done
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
suite case_insensitive \$S/case_insensitive_tests $card_filter --program \$S/tikola --reads ring
suite faults \$S/fault_tests --program \$S/tikola --reads ring
suite end_to_end_without_io_uring \$S/without_io_uring missing \$S/end_to_end_tests --program \$S/tikola --reads sequential
suite case_insensitive_without_io_uring \$S/without_io_uring missing \$S/case_insensitive_tests $card_filter --program \$S/tikola --reads sequential
suite faults_without_io_uring \$S/without_io_uring missing \$S/fault_tests --program \$S/tikola --reads sequential
suite faults_io_uring_refused \$S/without_io_uring refused \$S/fault_tests --program \$S/tikola --reads sequential
suite end_to_end_io_uring_broken \$S/without_io_uring broken \$S/end_to_end_tests --program \$S/tikola --reads sequential
# Under Android's app sandbox. Up to Android 10 statx is trapped, and the
# check before a plain rename on a FUSE card asks fstatat, which the kernel's
# cache answers for a name an image has left: a case-only rename after
# another image of that title looked at the name is not made there.
for allowlist in /android/*.allowed; do
  [ -e "\$allowlist" ] || continue
  release=\$(basename "\$allowlist" .allowed)
  sandbox="--launcher \$S/android_sandbox --launcher \$allowlist --reads sequential"
  suite end_to_end_android_\$release \$S/end_to_end_tests --program \$S/tikola \$sandbox
  case \$release in
    android-8.0.0_r51) suite case_insensitive_android_\$release \$S/case_insensitive_tests \
      '--gtest_filter=-*FAT32*:*FAT16*:*CaseOnlyRenameAfterAnotherImageOfThatTitle*' --program \$S/tikola \$sandbox ;;
    main-*) suite case_insensitive_android_\$release \$S/case_insensitive_tests $card_filter --program \$S/tikola \$sandbox ;;
  esac
done
echo "TIKOLA-VM done failed=\$failed"
umount /tmp
poweroff -f
EOF
chmod 755 "$root/init"
(cd "$root" && find . | cpio -o -H newc -R 0:0 --quiet | gzip -1) > "$work/initramfs.gz"

# The suites' folder: an ext4 disk, made anew for each run.
disk=$work/tmp-ext4.img
rm -f "$disk"
truncate -s 4G "$disk"
mkfs.ext4 -q -F "$disk"

# KVM where it boots the kernel (nested under another hypervisor it may not:
# it hangs or fails to emulate an instruction), else TCG.
boot() {  # TIMEOUT LOG [APPEND...]
  local seconds=$1 output=$2
  shift 2
  timeout "$seconds" $qemu "${accel[@]}" -smp 4 -m 3072 -nographic -no-reboot \
    -kernel "$vmlinuz" -initrd "$work/initramfs.gz" \
    -append "console=$console panic=-1 quiet loglevel=3 $*" \
    -drive "file=$disk,if=virtio,format=raw,cache=unsafe" < /dev/null > "$output" 2>&1
}
accel=(-accel tcg,thread=multi -cpu max)
machine_time=1500
if [ $machine = arm64 ]; then
  accel=(-M virt "${accel[@]}")  # another machine: TCG alone
  machine_time=3600
elif [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
  saved=("${accel[@]}")
  accel=(-enable-kvm -cpu host)
  boot 20 "$work/kvm-probe.log" tikola.probe || true
  grep -aq 'TIKOLA-VM booted' "$work/kvm-probe.log" || accel=("${saved[@]}")
fi
log=$work/console.log
echo "booting $(basename "$vmlinuz") under $qemu ${accel[*]}; console: $log"
start=$(date +%s)
status=0
boot $machine_time "$log" || status=$?
rm -f "$disk"
echo "the machine ran $(($(date +%s) - start)) s (qemu exit status $status)"
grep -a 'TIKOLA-VM\|FAILED  \]\|Failure\|left open\|^Expected\|Which is\|^  Actual' "$log" |
  tr -d '\r' | sed 's/.*\(TIKOLA-VM\)/\1/' || true
grep -aq 'TIKOLA-VM done failed=0' "$log" || { echo "FAILED: see $log"; exit 1; }
echo "every suite passed on $(basename "$vmlinuz")"
