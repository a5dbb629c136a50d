# The downloads (packaging/downloads.sh), each tried where it runs: the Linux
# tarballs unpacked and their programs tested, the ARM, MIPS and RISC-V ones
# under qemu-user;
# the packages checked and passed through lintian. Required under CI;
# elsewhere left out when the cross compilers, qemu-user or the tools are
# missing.
find_program(AARCH64_CXX aarch64-linux-gnu-g++)
find_program(ARMHF_CXX arm-linux-gnueabihf-g++)
find_program(QEMU_AARCH64 qemu-aarch64)
find_program(QEMU_ARM qemu-arm)
find_program(MIPSEL_CXX mipsel-linux-gnu-g++)
find_program(RISCV64_CXX riscv64-linux-gnu-g++)
find_program(QEMU_MIPSEL qemu-mipsel)
find_program(QEMU_RISCV64 qemu-riscv64)
find_program(READELF readelf)
find_program(FILE_COMMAND file)
find_program(LINTIAN lintian)
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(STRACE strace)
find_program(MINGW_CXX i686-w64-mingw32-g++)
find_program(DPKG_DEB dpkg-deb)
set(missing_for_downloads)
foreach(tool AARCH64_CXX ARMHF_CXX QEMU_AARCH64 QEMU_ARM MIPSEL_CXX RISCV64_CXX QEMU_MIPSEL QEMU_RISCV64 READELF
    FILE_COMMAND LINTIAN DPKG_DEB DPKG_SHLIBDEPS STRACE MINGW_CXX)
  if(NOT ${tool})
    list(APPEND missing_for_downloads ${tool})
  endif()
endforeach()
foreach(triplet aarch64-linux-gnu arm-linux-gnueabihf)
  if(NOT EXISTS /usr/lib/${triplet}/liburing.a)
    list(APPEND missing_for_downloads liburing-dev:${triplet})
  endif()
endforeach()
if(missing_for_downloads)
  if(UNDER_CI)
    message(FATAL_ERROR "CI needs for the downloads' tests: ${missing_for_downloads} (see .ci/run)")
  endif()
  message(STATUS "Not found: ${missing_for_downloads}: the downloads' tests are left out")
  return()
endif()

# All downloads, made as a user makes them, into the build folder.
set(DOWNLOADS_DIR ${PROJECT_BINARY_DIR}/downloads)
set(DIST_DIR ${DOWNLOADS_DIR}/dist)
cmake_host_system_information(RESULT build_jobs QUERY NUMBER_OF_LOGICAL_CORES)
# The user's own file there, named like a download, stays.
add_test(NAME downloads
  COMMAND sh -c "mkdir -p ${DIST_DIR} && echo mine > ${DIST_DIR}/tikola-notes.txt && exec bash ${PROJECT_SOURCE_DIR}/packaging/downloads.sh --dist ${DIST_DIR} --work ${DOWNLOADS_DIR} -j ${build_jobs}")
set_tests_properties(downloads PROPERTIES FIXTURES_SETUP downloads RUN_SERIAL ON)

add_test(NAME downloads_contents
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/release/check_downloads.sh ${PROJECT_SOURCE_DIR} ${DIST_DIR}
    ${PROJECT_VERSION} ${QEMU_AARCH64} ${QEMU_ARM} ${QEMU_MIPSEL} ${QEMU_RISCV64})

set(TARBALL ${DIST_DIR}/tikola-${PROJECT_VERSION}-linux)
set(RUN_UNPACKED ${CMAKE_CURRENT_SOURCE_DIR}/release/run_unpacked.sh)
# The x86_64 tarball's program, here, through the ring.
add_test(NAME end_to_end_x86_64
  COMMAND ${RUN_UNPACKED} ${TARBALL}-x86_64.tar.gz $<TARGET_FILE:end_to_end_tests> --reads ring)
set(downloads_tests downloads_contents end_to_end_x86_64)
# The same program under Android's app sandbox, the oldest release's
# allowlist and the newest, with the program's own handler answering the
# calls they trap: one read at a time. Up to Android 10 statx is trapped
# and the check before a plain rename on a FUSE card asks fstatat, which the
# kernel's cache answers for a name an image left: a case-only rename after
# another image of that title looked at the name is not made there. The tests
# of a card's failed syncfs and failed fsync are left out: strace injects the
# error by making the call number -1, which the sandbox traps, so the program
# sees ENOSYS.
if(TARGET android_sandbox AND EXISTS ${ANDROID_OLDEST}/x86_64.allowed AND EXISTS ${ANDROID_NEWEST}/x86_64.allowed)
  foreach(release 8_0 main)
    set(allowlist ${ANDROID_NEWEST}/x86_64.allowed)
    set(card_filter --gtest_filter=-*FailedSyncOfTheCardSyncsNothingElse*:*NoRenameFollowsAFlushTheCardFailed*)
    if(release STREQUAL "8_0")
      set(allowlist ${ANDROID_OLDEST}/x86_64.allowed)
      set(card_filter
        --gtest_filter=-*FailedSyncOfTheCardSyncsNothingElse*:*NoRenameFollowsAFlushTheCardFailed*:*CaseOnlyRenameAfterAnotherImageOfThatTitle*)
    endif()
    set(sandbox --launcher $<TARGET_FILE:android_sandbox> --launcher ${allowlist} --reads sequential)
    add_test(NAME end_to_end_x86_64_android_${release}
      COMMAND ${RUN_UNPACKED} ${TARBALL}-x86_64.tar.gz $<TARGET_FILE:end_to_end_tests> ${sandbox})
    add_test(NAME case_insensitive_x86_64_android_${release}
      COMMAND ${RUN_UNPACKED} ${TARBALL}-x86_64.tar.gz $<TARGET_FILE:case_insensitive_tests> ${sandbox} ${card_filter})
    list(APPEND downloads_tests end_to_end_x86_64_android_${release} case_insensitive_x86_64_android_${release})
  endforeach()
endif()
# The other tarballs' programs under qemu-user, which has no io_uring (it
# answers ENOSYS): one read at a time. The programs are static, so qemu needs
# no library of the target's (-L would mix two C libraries in one process).
# mipsel's runs as a 24Kf, a MIPS32r2 with an FPU, as the handhelds' chips
# are: qemu's default MIPS is another. Each also tidies a folder of real
# images (../shared/testroms beside the sources), as the x86_64 program does.
set(TIKOLA_TEST_IMAGES ${PROJECT_SOURCE_DIR}/../shared/testroms CACHE PATH
  "A folder of real cartridge images, made by other tools, never copied into the sources")
set(real_images ON)
if(NOT IS_DIRECTORY ${TIKOLA_TEST_IMAGES})
  if(UNDER_CI)
    message(FATAL_ERROR "CI needs the real images in ${TIKOLA_TEST_IMAGES}")
  endif()
  message(STATUS "No real images in ${TIKOLA_TEST_IMAGES}: the real_images_* tests are left out")
  set(real_images OFF)
endif()
foreach(machine aarch64 armhf mipsel riscv64)
  if(machine STREQUAL "aarch64")
    set(qemu ${QEMU_AARCH64})
  elseif(machine STREQUAL "armhf")
    set(qemu ${QEMU_ARM})
  elseif(machine STREQUAL "mipsel")
    set(qemu ${QEMU_MIPSEL} -cpu 24Kf)
  else()
    set(qemu ${QEMU_RISCV64})
  endif()
  set(launcher)
  foreach(word ${qemu})
    list(APPEND launcher --launcher ${word})
  endforeach()
  if(real_images)
    add_test(NAME real_images_${machine}
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/release/real_images.sh ${TARBALL}-x86_64.tar.gz
        ${TARBALL}-${machine}.tar.gz ${TIKOLA_TEST_IMAGES} ${qemu})
    list(APPEND downloads_tests real_images_${machine})
  endif()
  foreach(suite end_to_end case_insensitive faults)
    set(suite_program end_to_end_tests)
    if(suite STREQUAL "case_insensitive")
      set(suite_program case_insensitive_tests)
    elseif(suite STREQUAL "faults")
      set(suite_program fault_tests)
    endif()
    add_test(NAME ${suite}_${machine}
      COMMAND ${RUN_UNPACKED} ${TARBALL}-${machine}.tar.gz $<TARGET_FILE:${suite_program}>
        ${launcher} --reads sequential)
    list(APPEND downloads_tests ${suite}_${machine})
  endforeach()
endforeach()
set_tests_properties(${downloads_tests} PROPERTIES FIXTURES_REQUIRED downloads)
