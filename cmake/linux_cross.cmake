# What the Linux cross toolchain files share: Debian's cross compiler for
# TIKOLA_TRIPLET, and the target's libraries from the multiarch packages
# (liburing-dev:<arch>), whose headers sit in /usr/include, hence / as well as
# /usr/<triplet> in the root path.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TIKOLA_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TIKOLA_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TIKOLA_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${TIKOLA_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config answers for the target alone, never with the build machine's files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${TIKOLA_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
