# Cross-compiles tikola for Linux on 64-bit ARM (arm64) with Debian's
# g++-aarch64-linux-gnu and the arm64 multiarch libraries.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TIKOLA_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux_cross.cmake)
