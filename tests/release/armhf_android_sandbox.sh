#!/usr/bin/env bash
# Runs the static armhf tikola under Android's app sandbox on a real 32-bit
# ARM kernel: Debian 12's armmp kernel (linux-image-armmp:armhf) under
# qemu-system-arm -M virt (TCG). qemu-user applies no seccomp filter of the
# guest's, so only a booted kernel can show that the program survives one.
#
#   tests/release/armhf_android_sandbox.sh BUILD
#
# In BUILD/armhf_android_sandbox/ the program and the end-to-end suite are
# cross-built, static (cmake/arm-linux-gnueabihf.cmake, TIKOLA_STATIC,
# TIKOLA_CROSS_TESTS), the kernel and busybox-static:armhf fetched with
# `apt-get download` (kept for the next run). The machine's initramfs holds
# them with the arm allowlist of every release in $TIKOLA_ANDROID_ALLOWLISTS
# (../shared/android beside the sources); there a program making a trapped
# call must die of SIGSYS, the end-to-end suite passes through the ring
# without a filter, and under each release's list one file at a time. The
# console: BUILD/armhf_android_sandbox/console.log.
#
# Needs g++-arm-linux-gnueabihf, liburing-dev:armhf, qemu-system-arm, cpio and
# armhf as a dpkg architecture with its package lists. Exit status: 0 when
# all passed, 1 when one failed, 77 when something is missing (1 under CI=true).
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -eq 1 ] || { echo "usage: $0 BUILD" >&2; exit 2; }
mkdir -p "$1"
work=$(cd "$1" && pwd)/armhf_android_sandbox
mkdir -p "$work"
skip() {
  [ "${CI:-}" != true ] || { echo "FAILED: $1 (required under CI)" >&2; exit 1; }
  echo "skipped: $1"
  exit 77
}
for tool in arm-linux-gnueabihf-g++ qemu-system-arm cpio dpkg-deb; do
  command -v $tool > /dev/null || skip "$tool is not installed"
done
allowlists=${TIKOLA_ANDROID_ALLOWLISTS:-$source_dir/../shared/android}
ls "$allowlists"/*/arm.allowed > /dev/null 2>&1 || skip "no Android allowlists in $allowlists"

kernel_package=$(apt-cache depends linux-image-armmp:armhf 2> /dev/null |
                   sed -n 's/^ *Depends: \(linux-image-[^ ]*-armmp\)\(:armhf\)\?$/\1/p' | head -n 1)
[ -n "$kernel_package" ] || skip "the package archive names no linux-image-armmp:armhf (dpkg --add-architecture armhf, apt-get update?)"
for package in "$kernel_package" busybox-static; do
  ls "$work/${package}"_*_armhf.deb > /dev/null 2>&1 ||
    (cd "$work" && apt-get download -q "$package:armhf" > "$work/download.log" 2>&1) ||
    skip "apt-get download $package:armhf failed: see $work/download.log"
done
rm -rf "$work/kernel" "$work/busybox"
dpkg-deb -x "$(ls "$work/$kernel_package"_*_armhf.deb | head -n 1)" "$work/kernel"
dpkg-deb -x "$(ls "$work"/busybox-static_*_armhf.deb | head -n 1)" "$work/busybox"

# Static test programs too: the initramfs then needs no C library.
cross=$work/cross
cmake -S "$source_dir" -B "$cross" --toolchain "$source_dir/cmake/arm-linux-gnueabihf.cmake" \
  -DTIKOLA_CROSS_TESTS=ON -DTIKOLA_STATIC=ON -DTIKOLA_FULL_CHECKS=OFF -DCMAKE_EXE_LINKER_FLAGS=-static \
  > "$work/cross-build.log" 2>&1 || { cat "$work/cross-build.log"; exit 1; }
grep -q 'many reads at once through io_uring' "$work/cross-build.log" ||
  { echo "the armhf build found no liburing (Debian: liburing-dev:armhf): see $work/cross-build.log" >&2; exit 1; }
cmake --build "$cross" -j 8 --target tikola end_to_end_tests android_sandbox trapped_call \
  >> "$work/cross-build.log" 2>&1 || { tail -30 "$work/cross-build.log"; exit 1; }

root=$(mktemp -d "${TMPDIR:-/tmp}/tikola-armhf-XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,proc,sys,dev,tmp,suites,android}
cp "$work/busybox/bin/busybox" "$root/bin/"
cp "$cross/tikola" "$cross/tests/end_to_end_tests" "$cross/tests/android_sandbox" "$cross/tests/trapped_call" \
  "$root/suites/"
for allowlist in "$allowlists"/*/arm.allowed; do
  cp "$allowlist" "$root/android/$(basename "$(dirname "$allowlist")").allowed"
done
cat > "$root/init" << 'EOF'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin TMPDIR=/tmp CI=true
mount -t proc proc /proc; mount -t sysfs sysfs /sys; mount -t devtmpfs devtmpfs /dev; mount -t tmpfs tmpfs /tmp
echo "TIKOLA-VM kernel $(uname -r) $(uname -m), $(nproc) CPUs"
S=/suites
failed=0
$S/android_sandbox /android/android-8.0.0_r51.allowed $S/trapped_call
status=$?
echo "TIKOLA-VM trapped call under android-8.0.0_r51: exit $status (159: SIGSYS)"
[ $status -eq 159 ] || failed=1
suite() {  # NAME ARGUMENT...
  name=$1
  shift
  $S/end_to_end_tests --gtest_brief=1 --program $S/tikola "$@"
  status=$?
  echo "TIKOLA-VM suite $name exit $status"
  [ $status -eq 0 ] || failed=1
}
suite end_to_end --reads ring
for allowlist in /android/*.allowed; do
  suite "end_to_end_$(basename $allowlist .allowed)" --launcher $S/android_sandbox --launcher $allowlist \
    --reads sequential
done
echo "TIKOLA-VM done failed=$failed"
poweroff -f
EOF
chmod 755 "$root/init"
(cd "$root" && find . | cpio -o -H newc -R 0:0 --quiet | gzip -1) > "$work/initramfs.gz"

log=$work/console.log
echo "booting $kernel_package under qemu-system-arm -M virt (TCG); console: $log"
start=$(date +%s)
status=0
timeout 1200 qemu-system-arm -M virt -cpu cortex-a15 -smp 4 -m 2048 -accel tcg,thread=multi -nographic -no-reboot \
  -kernel "$(ls "$work"/kernel/boot/vmlinuz-* | head -n 1)" -initrd "$work/initramfs.gz" \
  -append "console=ttyAMA0 panic=-1 quiet loglevel=3" < /dev/null > "$log" 2>&1 || status=$?
echo "the machine ran $(($(date +%s) - start)) s (qemu exit status $status)"
grep -a 'TIKOLA-VM\|FAILED  \]\|Failure' "$log" | tr -d '\r' | sed 's/.*\(TIKOLA-VM\)/\1/' || true
grep -aq 'TIKOLA-VM done failed=0' "$log" || { echo "FAILED: see $log"; exit 1; }
echo "every run passed"
