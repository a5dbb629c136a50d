#!/usr/bin/env bash
# Makes every download into dist/ (or the folder given with --dist):
#   tikola-<version>-linux-{x86_64,aarch64,armhf}.tar.gz  a static program, its manual
#                                     page, README.md, LICENSE and the docs/ that
#                                     README.md links to, in one folder
#   tikola_<version>_{amd64,arm64,armhf}.deb               the Debian packages
#   tikola-<version>-win32.zip                             the Windows program
#   SHA256SUMS                                             over all of them
# The builds go into build-downloads/ (or --work). The version is project()'s in
# CMakeLists.txt. Needs cmake, g++, g++-aarch64-linux-gnu, g++-arm-linux-gnueabihf,
# g++-mingw-w64-i686, liburing-dev for amd64, arm64 and armhf, libstdc++6:arm64
# and :armhf (for the packages' dependencies), dpkg-dev.
set -euo pipefail
source=$(cd "$(dirname "$0")/.." && pwd)
dist=$source/dist
work=$source/build-downloads
jobs=$(nproc)
while [ $# -gt 0 ]; do
  case $1 in
    --dist) dist=$(realpath -m "$2"); shift 2 ;;
    --work) work=$(realpath -m "$2"); shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    *) echo "usage: $0 [--dist FOLDER] [--work FOLDER] [-j JOBS]" >&2; exit 2 ;;
  esac
done

for tool in cmake cpack g++ aarch64-linux-gnu-g++ arm-linux-gnueabihf-g++ i686-w64-mingw32-g++ \
            dpkg-deb dpkg-shlibdeps sha256sum tar gzip; do
  command -v "$tool" > /dev/null || { echo "$tool is missing: no downloads are made" >&2; exit 1; }
done

# Times and owners inside the tarballs are fixed: those of the last commit
# where there is one, so that the same sources give the same bytes.
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$source" log -1 --format=%ct 2>/dev/null || echo 0)}
export SOURCE_DATE_EPOCH=$epoch

# One build: a name, a toolchain file (or none) and cmake options.
build() {
  local name=$1 toolchain=$2
  shift 2
  local dir=$work/$name
  local args=(-S "$source" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF "$@")
  [ -n "$toolchain" ] && args+=(--toolchain "$source/cmake/$toolchain.cmake")
  if ! { cmake "${args[@]}" && cmake --build "$dir" -j "$jobs"; } > "$work/$name.log" 2>&1; then
    cat "$work/$name.log" >&2
    echo "the $name build failed" >&2
    return 1
  fi
  # Every Linux download reads through io_uring where the kernel lets it.
  if [ "$name" != windows ] && ! grep -q 'many reads at once through io_uring' "$work/$name.log"; then
    echo "the $name build found no liburing (Debian: liburing-dev for its architecture)" >&2
    return 1
  fi
}

mkdir -p "$work" "$dist"
# Earlier downloads go, whatever their version; nothing else in the folder is touched.
rm -rf "$dist"/tikola[-_]* "$dist/SHA256SUMS" "$dist/_CPack_Packages"

# The static programs of the tarballs.
for machine in x86_64:"" aarch64:aarch64-linux-gnu armhf:arm-linux-gnueabihf; do
  build "static-${machine%%:*}" "${machine#*:}" -DTIKOLA_STATIC=ON
done
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$work/static-x86_64/CMakeCache.txt")
[ -n "$version" ] || { echo "no version in project()" >&2; exit 1; }

for machine in x86_64 aarch64 armhf; do
  dir=$work/static-$machine
  stage=$work/stage-$machine
  folder=tikola-$version-linux-$machine
  rm -rf "$stage"
  DESTDIR="$stage/install" cmake --install "$dir" --prefix /usr --strip > /dev/null
  mkdir -p "$stage/$folder"
  cp "$stage/install/usr/bin/tikola" "$stage/$folder/tikola"
  cp "$dir/tikola.1" "$stage/$folder/tikola.1"
  cp "$source/README.md" "$source/LICENSE" "$stage/$folder/"
  mkdir "$stage/$folder/docs"  # README.md's links lead there
  cp "$source"/docs/*.md "$stage/$folder/docs/"
  chmod 0755 "$stage/$folder" "$stage/$folder/tikola" "$stage/$folder/docs"
  chmod 0644 "$stage/$folder/tikola.1" "$stage/$folder/README.md" "$stage/$folder/LICENSE" "$stage/$folder"/docs/*.md
  tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" --format=gnu \
      -cf - "$folder" | gzip -9 -n > "$dist/$folder.tar.gz"
done

# The Debian packages: the program linked as Debian links it, with the
# dependencies dpkg-shlibdeps finds (liburing2, libc6, libstdc++6, libgcc-s1).
for arch in amd64:"" arm64:aarch64-linux-gnu armhf:arm-linux-gnueabihf; do
  name=deb-${arch%%:*}
  build "$name" "${arch#*:}"
  (cd "$work/$name" && cpack -G DEB -B "$dist" > "$work/$name.cpack.log" 2>&1) ||
    { cat "$work/$name.cpack.log" >&2; echo "cpack failed for ${arch%%:*}" >&2; exit 1; }
done

# The Windows zip.
build windows i686-w64-mingw32
(cd "$work/windows" && cpack -G ZIP -B "$dist" > "$work/windows.cpack.log" 2>&1) ||
  { cat "$work/windows.cpack.log" >&2; echo "cpack failed for Windows" >&2; exit 1; }

rm -rf "$dist/_CPack_Packages"
(cd "$dist" && ls tikola[-_]* | LC_ALL=C sort | xargs sha256sum > SHA256SUMS)
echo "tikola $version, in $dist:"
(cd "$dist" && ls -l --time-style=+ tikola[-_]* SHA256SUMS | awk '{ printf "  %-36s %8d bytes\n", $NF, $5 }')
