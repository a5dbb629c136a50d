# Debian 12's own kernel booted under qemu with an initramfs made here, for
# the checks that need a real kernel (debian12_kernel.sh, bench/cold_card).
# Source it from bash under `set -euo pipefail`, then call, in this order:
#
#   machine_prepare MACHINE WORK
#       MACHINE is x86_64 or arm64. WORK (made) keeps the kernel package, and
#       for arm64 the archive's packages of busybox and the tools, between
#       runs. Checks qemu and this system's tools (missing: exit 77, or 1 under
#       CI=true, saying why) and sets machine_qemu, machine_console,
#       machine_triplet, machine_vmlinuz and machine_kernel (the package).
#       The kernel is the archive's default for Debian 12 (6.1); with
#       MACHINE_KERNEL=6.12 in the environment, its other series, 6.12, as
#       newer handhelds' kernels are (keep each series in a WORK of its own:
#       a WORK keeps one kernel package).
#       machine_tools (the tools put in the initramfs, found on the PATH or
#       among the arm64 packages) and machine_modules (loaded in that order)
#       may be added to before the next call.
#   machine_root_begin
#       a new initramfs tree, $machine_root (removed at exit: it sets the EXIT
#       trap): busybox, Debian's dash as /bin/sh, the tools with their shared
#       libraries, the modules, root and nobody.
#   machine_add PROGRAM DESTINATION
#       PROGRAM, and the shared libraries it needs, into the tree.
#   machine_init_start
#       prints the first lines of an /init: PATH, /proc, /sys, /dev mounted,
#       the modules loaded ("insmod NAME failed" on the console otherwise).
#   machine_root_finish INIT INITRAMFS
#       the file INIT as /init, the tree written to INITRAMFS (gzip'd cpio).
#   machine_choose_accel INITRAMFS
#       KVM where this kernel boots under it (x86_64; a probe of up to 20 s),
#       else TCG: sets machine_accel.
#   machine_boot SECONDS LOG INITRAMFS APPEND [QEMU_ARGUMENT...]
#       boots the kernel (4 CPUs, 3 GiB) with APPEND added to its command
#       line and the QEMU_ARGUMENTs (drives) given to qemu, the serial console
#       into LOG; returns qemu's exit status (124 when SECONDS ran out).

machine_skip() {  # WHY
  if [ "${CI:-}" = true ]; then
    echo "FAILED: $1 (required under CI)" >&2
    exit 1
  fi
  echo "skipped: $1"
  exit 77
}

machine_prepare() {  # MACHINE WORK
  machine=$1
  machine_work=$2
  case $machine in x86_64|arm64) ;; *) echo "machine_prepare: x86_64 or arm64, not $machine" >&2; exit 2 ;; esac
  PATH=$PATH:/usr/sbin:/sbin  # mkfs.ext4 and the like, for a user too
  mkdir -p "$machine_work"
  machine_qemu=qemu-system-x86_64
  machine_console=ttyS0
  machine_triplet=x86_64-linux-gnu
  local series=${MACHINE_KERNEL:+$MACHINE_KERNEL-}
  local kernel_flavour=${series}cloud-amd64 package_suffix=
  machine_arm64_root=
  if [ "$machine" = arm64 ]; then
    machine_qemu=qemu-system-aarch64
    machine_console=ttyAMA0
    machine_triplet=aarch64-linux-gnu
    kernel_flavour=${series}cloud-arm64:arm64
    package_suffix=:arm64
  fi
  # The tools the suites start, and the modules they need: virtio's disk, loop
  # devices, FUSE, and the kernel's own card drivers with the character sets
  # vfat converts names through (nls_ascii its default, nls_cp437 its default
  # code page; utf8 and iso8859-1 as desktops mount it).
  machine_tools="mkfs.exfat mount.exfat-fuse mkfs.vfat fusefat mcopy mdir mmd losetup umount mount strace
                 cp dd stat truncate mkdir"
  [ "$machine" = x86_64 ] || machine_tools=$(echo $machine_tools | sed 's/ fusefat / /')  # none for arm64
  machine_modules="virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci virtio_blk loop fuse
                   nls_ascii nls_cp437 nls_utf8 nls_iso8859-1 fat vfat exfat"

  command -v $machine_qemu > /dev/null || machine_skip "$machine_qemu is not installed (Debian: qemu-system-x86 or qemu-system-arm)"
  local host_tools="file mkfs.ext4 cpio" tool
  [ "$machine" = arm64 ] || host_tools="$host_tools busybox dash $machine_tools"
  [ "$machine" = x86_64 ] || host_tools="$host_tools readelf qemu-aarch64"
  for tool in $host_tools; do
    command -v "$tool" > /dev/null || machine_skip "$tool is not installed"
  done
  if [ "$machine" = x86_64 ]; then
    machine_busybox=$(command -v busybox)
    file -L "$machine_busybox" | grep 'statically linked' > /dev/null ||
      machine_skip "$machine_busybox is not static (Debian: busybox-static)"
    machine_library_path=
  else
    # The arm64 packages, unpacked into one folder (kept with their .debs for the next run).
    local packages=$machine_work/packages package deb wanted=
    machine_arm64_root=$machine_work/arm64-root
    mkdir -p "$packages"
    local arm64_packages="busybox-static dash coreutils mount exfat-fuse exfatprogs dosfstools mtools strace
                          libacl1 libattr1 libgmp10 libselinux1 libpcre2-8-0 libblkid1 libmount1 libsmartcols1 libfuse2
                          e2fsprogs libext2fs2 libcom-err2 libuuid1"
    for package in $arm64_packages; do
      ls "$packages/${package}"_*_arm64.deb > /dev/null 2>&1 || wanted="$wanted $package:arm64"
    done
    if [ -n "$wanted" ]; then
      (cd "$packages" && apt-get download -q $wanted > "$machine_work/packages.log" 2>&1) ||
        machine_skip "apt-get download of the arm64 tools failed (dpkg --add-architecture arm64, apt-get update?): see $machine_work/packages.log"
      rm -rf "$machine_arm64_root"
    fi
    if [ ! -d "$machine_arm64_root" ]; then
      for deb in "$packages"/*_arm64.deb; do dpkg-deb -x "$deb" "$machine_arm64_root.new"; done
      mv "$machine_arm64_root.new" "$machine_arm64_root"
    fi
    machine_busybox=$machine_arm64_root/bin/busybox
    # Where an arm64 program's shared libraries are looked for: the packages,
    # then this system's multiarch folders.
    machine_library_path="$machine_arm64_root/lib/aarch64-linux-gnu $machine_arm64_root/usr/lib/aarch64-linux-gnu
                          /lib/aarch64-linux-gnu /usr/lib/aarch64-linux-gnu"
  fi

  # The kernel: the image package that the archive's linux-image-$kernel_flavour names.
  machine_kernel=$(apt-cache depends linux-image-$kernel_flavour 2>/dev/null |
                     sed -n 's/^ *Depends: \(linux-image-[^ ]*-cloud-[a-z0-9]*\)\(:arm64\)\?$/\1/p' | head -n 1)
  [ -n "$machine_kernel" ] || machine_skip "the package archive names no linux-image-$kernel_flavour (apt-get update?)"
  local kernel_deb
  kernel_deb=$(ls "$machine_work/$machine_kernel"_*.deb 2> /dev/null | head -n 1 || true)
  if [ -z "$kernel_deb" ]; then
    rm -f "$machine_work"/linux-image-*.deb  # an older kernel's
    (cd "$machine_work" && apt-get download -q "$machine_kernel$package_suffix" > /dev/null 2>&1) ||
      machine_skip "apt-get download $machine_kernel failed"
    kernel_deb=$(ls "$machine_work/$machine_kernel"_*.deb | head -n 1)
  fi
  local kernel_root=$machine_work/kernel
  if [ ! -f "$kernel_root/.from" ] || [ "$(cat "$kernel_root/.from")" != "$kernel_deb" ]; then
    rm -rf "$kernel_root"
    dpkg-deb -x "$kernel_deb" "$kernel_root"
    echo "$kernel_deb" > "$kernel_root/.from"
  fi
  machine_vmlinuz=$(ls "$kernel_root"/boot/vmlinuz-* | head -n 1)
  machine_modules_dir=$(ls -d "$kernel_root"/lib/modules/* | head -n 1)
  machine_kernel=$(basename "$kernel_deb")
}

machine_add() {  # PROGRAM DESTINATION
  mkdir -p "$machine_root$(dirname "$2")"
  cp -L "$1" "$machine_root$2"
  if [ -z "$machine_library_path" ]; then
    ldd "$1" 2> /dev/null | grep -o '/[^ ]*' | while read -r library; do
      mkdir -p "$machine_root$(dirname "$library")"
      [ -e "$machine_root$library" ] || cp -L "$library" "$machine_root$library"
    done
    return
  fi
  # Another machine's program: its NEEDED libraries, and theirs, from
  # machine_library_path into /lib/<triplet>, where its loader looks.
  local name folder found
  for name in $(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    [ ! -e "$machine_root/lib/$machine_triplet/$name" ] || continue
    found=
    for folder in $machine_library_path; do
      [ -e "$folder/$name" ] && { found=$folder/$name; break; }
    done
    [ -n "$found" ] || { echo "no $name for $1 (in $machine_library_path)" >&2; exit 1; }
    machine_add "$found" "/lib/$machine_triplet/$name"
  done
}

machine_tool_path() {  # TOOL: where the tool is, on this system or among the arm64 packages
  if [ "$machine" = x86_64 ]; then
    command -v "$1"
    return
  fi
  local folder
  for folder in usr/sbin usr/bin sbin bin; do
    [ ! -e "$machine_arm64_root/$folder/$1" ] || { echo "$machine_arm64_root/$folder/$1"; return; }
  done
  echo "the arm64 packages have no $1" >&2
  exit 1
}

machine_root_begin() {
  machine_root=$(mktemp -d "${TMPDIR:-/tmp}/tikola-initramfs-XXXXXX")
  trap 'rm -rf "$machine_root"' EXIT
  local root=$machine_root tool path module found
  mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,etc,proc,sys,dev,tmp,root,run,modules,suites}
  chmod 755 "$root"  # as / is: the user nobody must get through it
  cp "$machine_busybox" "$root/bin/busybox"
  # /bin/sh is Debian's dash: busybox's own shell runs its applets before any
  # program on the PATH (its losetup knows no --find).
  machine_add "$(machine_tool_path dash)" /bin/sh
  if [ "$machine" = arm64 ]; then
    mkdir -p "$root/lib/aarch64-linux-gnu"
    cp -L /lib/ld-linux-aarch64.so.1 "$root/lib/ld-linux-aarch64.so.1"
  fi
  for tool in $machine_tools; do
    path=$(machine_tool_path "$tool")
    machine_add "$path" "/${path#"$machine_arm64_root"/}"
  done
  # mtools converts names through iconv, from code page 850.
  local gconv=/usr/lib/$machine_triplet/gconv nss
  mkdir -p "$root$gconv"
  cp -r "$gconv"/gconv-modules* "$gconv/IBM850.so" "$root$gconv/"
  nss=$(ls /lib/$machine_triplet/libnss_files.so.2 2> /dev/null || true)
  [ -z "$nss" ] || { mkdir -p "$root/lib/$machine_triplet"; cp -L "$nss" "$root$nss"; }
  for module in $machine_modules; do
    found=$(find "$machine_modules_dir" -name "$module.ko*" | head -n 1)
    if [ -z "$found" ]; then
      # 6.12 builds virtio and FUSE into the kernel.
      grep -q "/$module\.ko" "$machine_modules_dir/modules.builtin" 2> /dev/null && continue
      echo "the kernel package has no module $module" >&2
      exit 1
    fi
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
  local busybox_list=("$machine_busybox" --list) applet
  [ "$machine" = x86_64 ] || busybox_list=(qemu-aarch64 "$machine_busybox" --list)
  for applet in $("${busybox_list[@]}"); do  # busybox for what the real tools leave
    [ -e "$root/usr/bin/$applet" ] || [ -e "$root/usr/sbin/$applet" ] || [ -e "$root/bin/$applet" ] ||
      ln -s busybox "$root/bin/$applet"
  done
}

machine_init_start() {
  cat << EOF
#!/bin/sh
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root CI=true TMPDIR=/tmp
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
if grep -q tikola.probe /proc/cmdline; then echo "TIKOLA-VM booted"; poweroff -f; fi
for module in $(echo $machine_modules); do
  [ -e /modules/\$module.ko ] || continue  # built into the kernel
  insmod /modules/\$module.ko || echo "insmod \$module failed"
done
EOF
}

machine_root_finish() {  # INIT INITRAMFS
  cp "$1" "$machine_root/init"
  chmod 755 "$machine_root/init"
  (cd "$machine_root" && find . | cpio -o -H newc -R 0:0 --quiet | gzip -1) > "$2"
  rm -rf "$machine_root"
  trap - EXIT
}

machine_boot() {  # SECONDS LOG INITRAMFS APPEND [QEMU_ARGUMENT...]
  local seconds=$1 output=$2 initramfs=$3 append=$4
  shift 4
  timeout "$seconds" $machine_qemu "${machine_accel[@]}" -smp 4 -m 3072 -nographic -no-reboot \
    -kernel "$machine_vmlinuz" -initrd "$initramfs" \
    -append "console=$machine_console panic=-1 quiet loglevel=3 $append" \
    "$@" < /dev/null > "$output" 2>&1
}

# KVM where it boots the kernel (nested under another hypervisor it may not:
# it hangs or fails to emulate an instruction), else TCG.
machine_choose_accel() {  # INITRAMFS
  machine_accel=(-accel tcg,thread=multi -cpu max)
  if [ "$machine" = arm64 ]; then
    machine_accel=(-M virt "${machine_accel[@]}")  # another machine: TCG alone
  elif [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
    local saved=("${machine_accel[@]}")
    machine_accel=(-enable-kvm -cpu host)
    machine_boot 20 "$machine_work/kvm-probe.log" "$1" tikola.probe || true
    grep -aq 'TIKOLA-VM booted' "$machine_work/kvm-probe.log" || machine_accel=("${saved[@]}")
  fi
}
