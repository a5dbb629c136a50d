# Cross-compiles tikola for Linux on 32-bit ARM with hardware floating point
# (armhf) with Debian's g++-arm-linux-gnueabihf and the armhf multiarch
# libraries.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TIKOLA_TRIPLET arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/linux_cross.cmake)
