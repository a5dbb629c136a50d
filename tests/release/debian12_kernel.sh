#!/usr/bin/env bash
# Runs the end-to-end, SD-card and fault suites on Debian 12's own kernel
# (6.1, the package linux-image-cloud-amd64 of the archive) against a static
# tikola, on both ways of reading: through io_uring, and one file at a time
# under tests/support/without_io_uring.cpp, as ctest runs them here.
#
#   tests/release/debian12_kernel.sh BUILD [STATIC_TIKOLA [TEST_ARGUMENT...]]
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
# Exit status: 0 when every suite passed, 1 when one failed or the machine did
# not finish, 77 (skipped) when qemu-system-x86_64 or the kernel package is
# missing and CI is not "true".
set -euo pipefail

PATH=$PATH:/usr/sbin:/sbin  # mkfs.ext4 and the like, for a user too
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 BUILD [STATIC_TIKOLA]" >&2; exit 2; }
build=$(cd "$1" && pwd)
tests=$build/tests
work=$build/debian12_kernel
mkdir -p "$work"

skip() {
  if [ "${CI:-}" = true ]; then
    echo "FAILED: $1 (required under CI)" >&2
    exit 1
  fi
  echo "skipped: $1"
  exit 77
}

for program in end_to_end_tests case_insensitive_tests fault_tests without_io_uring; do
  [ -x "$tests/$program" ] || { echo "$tests/$program is missing: build the tests first" >&2; exit 1; }
done
command -v qemu-system-x86_64 > /dev/null || skip "qemu-system-x86_64 is not installed (Debian: qemu-system-x86)"
for tool in file mkfs.ext4 cpio busybox dash mkfs.exfat mount.exfat-fuse mkfs.vfat fusefat mcopy losetup umount \
            strace; do
  command -v "$tool" > /dev/null || skip "$tool is not installed"
done
busybox=$(command -v busybox)
file -L "$busybox" | grep -q 'statically linked' || skip "$busybox is not static (Debian: busybox-static)"

# The kernel: the image package that the archive's linux-image-cloud-amd64 names.
kernel_package=$(apt-cache depends linux-image-cloud-amd64 2>/dev/null |
                   sed -n 's/^ *Depends: \(linux-image-[^ ]*-cloud-amd64\)$/\1/p' | head -n 1)
[ -n "$kernel_package" ] || skip "the package archive names no linux-image-cloud-amd64 (apt-get update?)"
deb=$(ls "$work/$kernel_package"_*.deb 2> /dev/null | head -n 1 || true)
if [ -z "$deb" ]; then
  rm -f "$work"/linux-image-*.deb  # an older kernel's
  (cd "$work" && apt-get download -q "$kernel_package" > /dev/null 2>&1) ||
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
if [ -z "$tikola" ]; then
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
  cp -L "$1" "$root$2"
  ldd "$1" 2> /dev/null | grep -o '/[^ ]*' | while read -r library; do
    mkdir -p "$root$(dirname "$library")"
    [ -e "$root$library" ] || cp -L "$library" "$root$library"
  done
}
# /bin/sh is Debian's dash: busybox's own shell runs its applets before any
# program on the PATH (its losetup knows no --find).
copy_with_libraries "$(command -v dash)" /bin/sh
for tool in mkfs.exfat mount.exfat-fuse mkfs.vfat fusefat mcopy mdir mmd losetup umount mount strace \
            cp dd stat truncate mkdir; do
  path=$(command -v "$tool")
  copy_with_libraries "$path" "$path"
done
for program in end_to_end_tests case_insensitive_tests fault_tests without_io_uring; do
  copy_with_libraries "$tests/$program" "/suites/$program"
done
cp "$tikola" "$root/suites/tikola"
# mtools converts names through iconv, from code page 850.
gconv=/usr/lib/x86_64-linux-gnu/gconv
mkdir -p "$root$gconv"
cp -r "$gconv"/gconv-modules* "$gconv/IBM850.so" "$root$gconv/"
nss=$(ls /lib/x86_64-linux-gnu/libnss_files.so.2 2> /dev/null || true)
[ -z "$nss" ] || { mkdir -p "$root/lib/x86_64-linux-gnu"; cp -L "$nss" "$root$nss"; }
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
for applet in $("$busybox" --list); do  # busybox for what the real tools leave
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
suite case_insensitive \$S/case_insensitive_tests --program \$S/tikola --reads ring
suite faults \$S/fault_tests --program \$S/tikola --reads ring
suite end_to_end_without_io_uring \$S/without_io_uring missing \$S/end_to_end_tests --program \$S/tikola --reads sequential
suite case_insensitive_without_io_uring \$S/without_io_uring missing \$S/case_insensitive_tests --program \$S/tikola --reads sequential
suite faults_without_io_uring \$S/without_io_uring missing \$S/fault_tests --program \$S/tikola --reads sequential
suite faults_io_uring_refused \$S/without_io_uring refused \$S/fault_tests --program \$S/tikola --reads sequential
suite end_to_end_io_uring_broken \$S/without_io_uring broken \$S/end_to_end_tests --program \$S/tikola --reads sequential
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
  timeout "$seconds" qemu-system-x86_64 "${accel[@]}" -smp 4 -m 3072 -nographic -no-reboot \
    -kernel "$vmlinuz" -initrd "$work/initramfs.gz" \
    -append "console=ttyS0 panic=-1 quiet loglevel=3 $*" \
    -drive "file=$disk,if=virtio,format=raw,cache=unsafe" < /dev/null > "$output" 2>&1
}
accel=(-accel tcg,thread=multi -cpu max)
if [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
  saved=("${accel[@]}")
  accel=(-enable-kvm -cpu host)
  boot 20 "$work/kvm-probe.log" tikola.probe || true
  grep -aq 'TIKOLA-VM booted' "$work/kvm-probe.log" || accel=("${saved[@]}")
fi
log=$work/console.log
echo "booting $(basename "$vmlinuz") under qemu-system-x86_64 ${accel[*]}; console: $log"
start=$(date +%s)
status=0
boot 1500 "$log" || status=$?
rm -f "$disk"
echo "the machine ran $(($(date +%s) - start)) s (qemu exit status $status)"
grep -a 'TIKOLA-VM\|FAILED  \]\|Failure\|left open\|^Expected\|Which is\|^  Actual' "$log" |
  tr -d '\r' | sed 's/.*\(TIKOLA-VM\)/\1/' || true
grep -aq 'TIKOLA-VM done failed=0' "$log" || { echo "FAILED: see $log"; exit 1; }
echo "every suite passed on $(basename "$vmlinuz")"
