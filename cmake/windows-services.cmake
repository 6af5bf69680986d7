# The client's services for Windows: the portable libraries under the same target names as on
# Linux, the Win32 implementations of the platform layer, and their tests under wine.
set(_src ${PROJECT_SOURCE_DIR}/src)
set(_tests ${PROJECT_SOURCE_DIR}/tests)
set(MERIVANE_PYTHON /usr/bin/python3)

# Ed25519 and BLAKE2b from Debian's mingw build of libgcrypt (static, with libgpg-error).
find_library(MERIVANE_GCRYPT_LIB NAMES libgcrypt.a gcrypt REQUIRED)
find_library(MERIVANE_GPG_ERROR_LIB NAMES libgpg-error.a gpg-error REQUIRED)
find_path(MERIVANE_GCRYPT_INCLUDE gcrypt.h REQUIRED)
add_library(merivane_gcrypt INTERFACE)
target_include_directories(merivane_gcrypt SYSTEM INTERFACE ${MERIVANE_GCRYPT_INCLUDE})
target_link_libraries(merivane_gcrypt INTERFACE ${MERIVANE_GCRYPT_LIB} ${MERIVANE_GPG_ERROR_LIB}
                      ws2_32)

# --- Portable libraries -------------------------------------------------------------------

add_library(merivane_core STATIC
  ${_src}/core/app.cpp
  ${_src}/core/config.cpp
  ${_src}/core/log.cpp
  ${_src}/core/runtime.cpp
  ${PROJECT_BINARY_DIR}/generated/builtin_config.cpp)
target_include_directories(merivane_core PUBLIC ${_src})
target_link_libraries(merivane_core PUBLIC merivane_win_headers Threads::Threads ws2_32 mswsock)

add_library(merivane_bridge_support STATIC ${_src}/bridge/handshake_policy.cpp)
target_link_libraries(merivane_bridge_support PUBLIC merivane_core)

# Printer records and the spooler enumeration.
add_library(merivane_printing STATIC ${_src}/printing/printer.cpp)
target_link_libraries(merivane_printing PUBLIC merivane_core)

# The update contract: versions, release answers, minisign verification, installer commands.
add_library(merivane_updater STATIC
  ${_src}/updater/semver.cpp
  ${_src}/updater/release.cpp
  ${_src}/updater/minisign.cpp)
target_link_libraries(merivane_updater PUBLIC merivane_core PRIVATE merivane_gcrypt)

# --- Tests under wine ---------------------------------------------------------------------

if(NOT MERIVANE_BUILD_TESTS AND DEFINED MERIVANE_BUILD_TESTS)
  return()
endif()

# GoogleTest built for mingw from Debian's sources.
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# One ctest entry per executable: every wine start costs about a second, so the cases of one
# executable run in one process (their names are in the output).
function(merivane_wine_test name target)
  add_test(NAME ${name} COMMAND ${target} ${ARGN})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()

add_executable(win_core_tests ${_tests}/core/config_test.cpp)
target_link_libraries(win_core_tests PRIVATE merivane_core gtest_main)
merivane_wine_test(win.core win_core_tests)

add_executable(win_bridge_tests ${_tests}/bridge/handshake_policy_test.cpp
                                ${_tests}/win32/bridge_support.cpp)
target_include_directories(win_bridge_tests PRIVATE ${_tests}/bridge ${_tests})
target_link_libraries(win_bridge_tests PRIVATE merivane_bridge_support gtest_main)
merivane_wine_test(win.bridge_handshake win_bridge_tests)

add_executable(win_updater_tests ${_tests}/updater/semver_test.cpp
                                 ${_tests}/updater/release_test.cpp)
target_link_libraries(win_updater_tests PRIVATE merivane_updater gtest_main)
merivane_wine_test(win.updater_contract win_updater_tests)
