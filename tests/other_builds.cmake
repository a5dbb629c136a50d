# Other builds of the same sources, each tested here: the Windows program
# under Wine, and the whole suite with sanitizers. Required under CI;
# elsewhere each is left out when its tools are missing.
include(ExternalProject)
set(UNDER_CI FALSE)
if("$ENV{CI}" STREQUAL "true")
  set(UNDER_CI TRUE)
endif()

# The sanitizer build: clang with AddressSanitizer and UndefinedBehaviorSanitizer,
# every test of this folder and the fuzzer.
find_program(CLANGXX clang++)
if(CLANGXX)
  set(SANITIZED_DIR ${PROJECT_BINARY_DIR}/sanitized)
  ExternalProject_Add(tikola_sanitized
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${SANITIZED_DIR}
    CMAKE_ARGS
      -DCMAKE_CXX_COMPILER=${CLANGXX}
      -DCMAKE_BUILD_TYPE=RelWithDebInfo
      "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
      -DTIKOLA_FUZZER=ON
      -DTIKOLA_FULL_CHECKS=OFF
      -DTIKOLA_GOOGLETEST_SOURCE=${TIKOLA_GOOGLETEST_SOURCE}
      -DCMAKE_DISABLE_FIND_PACKAGE_GTest=${CMAKE_DISABLE_FIND_PACKAGE_GTest}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON)
  add_test(NAME sanitized COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${SANITIZED_DIR} --output-on-failure)
elseif(UNDER_CI)
  message(FATAL_ERROR "CI needs clang for the sanitizer build and the fuzzer")
else()
  message(STATUS "clang++ not found: the sanitizer build and the fuzzer are left out")
endif()

# The Windows build, cross-compiled with mingw-w64 and run under Wine by the
# same end-to-end suite.
find_program(MINGW_CXX i686-w64-mingw32-g++)
find_program(MINGW_OBJDUMP i686-w64-mingw32-objdump)
find_program(WINE wine)
find_program(WINEBOOT wineboot)
find_program(WINESERVER NAMES wineserver PATHS /usr/lib/wine)
if(NOT (MINGW_CXX AND MINGW_OBJDUMP AND WINE AND WINEBOOT AND WINESERVER))
  if(UNDER_CI)
    message(FATAL_ERROR "CI needs mingw-w64 (i686) and Wine for the Windows tests")
  endif()
  message(STATUS "mingw-w64 or Wine not found: the Windows tests are left out")
  return()
endif()

set(WINDOWS_BUILD_DIR ${PROJECT_BINARY_DIR}/windows)
set(WINDOWS_EXE ${WINDOWS_BUILD_DIR}/tikola.exe)
set(WINDOWS95_EXE ${WINDOWS_BUILD_DIR}/tikola_windows95.exe)
ExternalProject_Add(tikola_windows
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${WINDOWS_BUILD_DIR}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/i686-w64-mingw32.cmake
    -DCMAKE_BUILD_TYPE=Release
    -DBUILD_TESTING=OFF
    -DTIKOLA_WINDOWS95_PROGRAM=ON
  BUILD_BYPRODUCTS ${WINDOWS_EXE} ${WINDOWS95_EXE}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON)
add_dependencies(end_to_end_tests tikola_windows)

add_test(NAME windows_executable
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_windows_executable.sh ${MINGW_OBJDUMP} ${WINDOWS_EXE})

# One Wine prefix for the whole run, with its server kept up between programs.
set(WINE_PREFIX ${PROJECT_BINARY_DIR}/wine-prefix)
set(WINE_ENVIRONMENT WINEPREFIX=${WINE_PREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= LANG=C.UTF-8 LC_ALL=C.UTF-8)
# Wine's own services outlive the command: they must not hold its output open.
add_test(NAME wine_start COMMAND sh -c "(mkdir -p ${WINE_PREFIX} && ${WINESERVER} -p && ${WINEBOOT} -i) </dev/null >wine-start.log 2>&1 || { cat wine-start.log; exit 1; }")
add_test(NAME wine_stop COMMAND sh -c "${WINESERVER} -k || true")
set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine ENVIRONMENT "${WINE_ENVIRONMENT}")
set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine ENVIRONMENT "${WINE_ENVIRONMENT}")

add_test(NAME end_to_end_wine
  COMMAND end_to_end_tests --launcher ${WINE} --program ${WINDOWS_EXE} --windows)
add_test(NAME case_insensitive_wine
  COMMAND case_insensitive_tests --launcher ${WINE} --program ${WINDOWS_EXE} --windows)
# The program as on Windows 95, 98 and Me, through the ANSI functions.
add_test(NAME end_to_end_windows95
  COMMAND end_to_end_tests --launcher ${WINE} --program ${WINDOWS95_EXE} --windows)
set_tests_properties(end_to_end_wine case_insensitive_wine end_to_end_windows95 PROPERTIES
  FIXTURES_REQUIRED wine ENVIRONMENT "${WINE_ENVIRONMENT}")

# The Windows download: the zip that cpack makes, unpacked and run.
add_test(NAME windows_zip
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/release/check_windows_zip.sh ${PROJECT_SOURCE_DIR}
    ${WINDOWS_BUILD_DIR} ${PROJECT_VERSION} ${MINGW_OBJDUMP} $<TARGET_FILE:end_to_end_tests> ${WINE})
set_tests_properties(windows_zip PROPERTIES FIXTURES_REQUIRED wine ENVIRONMENT "${WINE_ENVIRONMENT}")
# README.txt's Command Prompt lines, as the page gives them, under Wine's cmd.
add_test(NAME page_commands_windows COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/release/check_page_commands.sh windows
  ${PROJECT_SOURCE_DIR} ${WINE} ${WINDOWS_EXE})
set_tests_properties(page_commands_windows PROPERTIES FIXTURES_REQUIRED wine ENVIRONMENT "${WINE_ENVIRONMENT}")

# Names under the ANSI code pages 1252, 1250, 1251 and 932, and the program
# as on Windows 95 under each. The helper spells names through CreateFileA, as the program's renames
# through MoveFileA once spelled new names.
set(ANSI_NAMES_EXE ${PROJECT_BINARY_DIR}/ansi_names.exe)
add_custom_command(OUTPUT ${ANSI_NAMES_EXE}
  COMMAND ${MINGW_CXX} -std=c++20 -O2 -Wall -Wextra -Wpedantic -static -o ${ANSI_NAMES_EXE}
    ${CMAKE_CURRENT_SOURCE_DIR}/support/ansi_names.cpp
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/ansi_names.cpp VERBATIM)
add_custom_target(ansi_names ALL DEPENDS ${ANSI_NAMES_EXE})
add_executable(windows_names_tests windows_names_test.cpp)
target_link_libraries(windows_names_tests PRIVATE test_support)
add_dependencies(windows_names_tests ansi_names tikola_windows)
set(WINDOWS_NAMES_ARGUMENTS --launcher ${WINE} --program ${WINDOWS_EXE} --windows --ansi-names ${ANSI_NAMES_EXE}
  --windows95 ${WINDOWS95_EXE})
add_test(NAME windows_names_1252 COMMAND windows_names_tests ${WINDOWS_NAMES_ARGUMENTS} --code-page 1252)
set_tests_properties(windows_names_1252 PROPERTIES FIXTURES_REQUIRED wine ENVIRONMENT "${WINE_ENVIRONMENT}")

# Wine takes its ANSI code page from LANG: ja_JP.UTF-8, made by localedef
# from Debian's locales into a folder of the build's own, gives 932.
find_program(LOCALEDEF localedef)
if(NOT (LOCALEDEF AND EXISTS /usr/share/i18n/locales/ja_JP AND EXISTS /usr/share/i18n/locales/pl_PL
        AND EXISTS /usr/share/i18n/locales/ru_RU))
  if(UNDER_CI)
    message(FATAL_ERROR "CI needs localedef and Debian's locales for the tests under code page 932")
  endif()
  message(STATUS "localedef or the ja_JP, pl_PL and ru_RU locale sources not found: "
    "the tests under code pages 932, 1250 and 1251 are left out")
  return()
endif()
set(LOCALE_DIR ${PROJECT_BINARY_DIR}/locales)

# 1250 (pl_PL.UTF-8) and 1251 (ru_RU.UTF-8) in the prefix of 1252: Wine takes
# the code page from each program's LANG, and a prefix of their own would
# cost a wineboot each.
add_test(NAME locales_1250_1251 COMMAND sh -c "mkdir -p ${LOCALE_DIR} && ${LOCALEDEF} -i pl_PL -f UTF-8 ${LOCALE_DIR}/pl_PL.UTF-8 && ${LOCALEDEF} -i ru_RU -f UTF-8 ${LOCALE_DIR}/ru_RU.UTF-8")
set_tests_properties(locales_1250_1251 PROPERTIES FIXTURES_SETUP locales_1250_1251)
foreach(code_page_locale 1250:pl_PL 1251:ru_RU)
  string(REPLACE ":" ";" code_page_locale ${code_page_locale})
  list(GET code_page_locale 0 code_page)
  list(GET code_page_locale 1 locale)
  add_test(NAME windows_names_${code_page} COMMAND windows_names_tests ${WINDOWS_NAMES_ARGUMENTS} --code-page ${code_page})
  set_tests_properties(windows_names_${code_page} PROPERTIES FIXTURES_REQUIRED "wine;locales_1250_1251"
    ENVIRONMENT "WINEPREFIX=${WINE_PREFIX};WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=;LOCPATH=${LOCALE_DIR};LANG=${locale}.UTF-8;LC_ALL=${locale}.UTF-8")
endforeach()

set(WINE_PREFIX_932 ${PROJECT_BINARY_DIR}/wine-prefix-932)
set(WINE_ENVIRONMENT_932 WINEPREFIX=${WINE_PREFIX_932} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
  LOCPATH=${LOCALE_DIR} LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8)
add_test(NAME wine_start_932 COMMAND sh -c "(mkdir -p ${LOCALE_DIR} ${WINE_PREFIX_932} && ${LOCALEDEF} -i ja_JP -f UTF-8 ${LOCALE_DIR}/ja_JP.UTF-8 && ${WINESERVER} -p && ${WINEBOOT} -i) </dev/null >wine-start-932.log 2>&1 || { cat wine-start-932.log; exit 1; }")
add_test(NAME wine_stop_932 COMMAND sh -c "${WINESERVER} -k || true")
set_tests_properties(wine_start_932 PROPERTIES FIXTURES_SETUP wine_932 ENVIRONMENT "${WINE_ENVIRONMENT_932}")
set_tests_properties(wine_stop_932 PROPERTIES FIXTURES_CLEANUP wine_932 ENVIRONMENT "${WINE_ENVIRONMENT_932}")
add_test(NAME windows_names_932 COMMAND windows_names_tests ${WINDOWS_NAMES_ARGUMENTS} --code-page 932)
add_test(NAME end_to_end_wine_932
  COMMAND end_to_end_tests --launcher ${WINE} --program ${WINDOWS_EXE} --windows)
set_tests_properties(windows_names_932 end_to_end_wine_932 PROPERTIES
  FIXTURES_REQUIRED wine_932 ENVIRONMENT "${WINE_ENVIRONMENT_932}")
