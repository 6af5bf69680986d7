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
  # The application's folders come from the platform layer; they are part of the core, which
  # every other library builds on.
  ${_src}/platform/win32/folders.cpp
  ${_src}/platform/win32/text.cpp
  ${PROJECT_BINARY_DIR}/generated/builtin_config.cpp)
target_include_directories(merivane_core PUBLIC ${_src})
target_link_libraries(merivane_core PUBLIC merivane_win_headers Threads::Threads ws2_32 mswsock
                      PRIVATE shell32 ole32)

# The platform layer: folders, files, processes, the HTTP client, the message box and the
# installer launcher. The reason phrases are shared with the Linux build.
add_library(merivane_platform STATIC
  ${_src}/platform/http_status.cpp
  ${_src}/platform/program_output.cpp
  ${_src}/platform/win32/files.cpp
  ${_src}/platform/win32/process.cpp
  ${_src}/platform/win32/http_client.cpp
  ${_src}/platform/win32/message_box.cpp
  ${_src}/platform/win32/installer_launcher.cpp)
target_link_libraries(merivane_platform PUBLIC merivane_core
                      PRIVATE winhttp shell32 ole32 user32)

add_library(merivane_bridge_support STATIC ${_src}/bridge/handshake_policy.cpp)
target_link_libraries(merivane_bridge_support PUBLIC merivane_core)

# Printer records and the spooler enumeration.
add_library(merivane_printing STATIC ${_src}/printing/printer.cpp
                                     ${_src}/printing/win32/spooler.cpp)
target_link_libraries(merivane_printing PUBLIC merivane_core PRIVATE merivane_platform winspool)

# The update contract: versions, release answers, minisign verification, installer commands.
add_library(merivane_updater STATIC
  ${_src}/updater/semver.cpp
  ${_src}/updater/release.cpp
  ${_src}/updater/minisign.cpp
  ${_src}/updater/install_command.cpp)
target_link_libraries(merivane_updater PUBLIC merivane_core PRIVATE merivane_gcrypt)

# --- The update flow's question and installation ---------------------------------------------
# The facility starts Windows installers through the launcher. The flow's end (the question
# through the native message box, the installation) is the bridge's side of an update; the
# check and the download (updater.cpp, update_flow.cpp) join once the facility's requests go
# through the platform's HTTP client.
target_sources(merivane_updater PRIVATE ${_src}/updater/windows_installer.cpp)
target_link_libraries(merivane_updater PUBLIC merivane_platform)
if(NOT TARGET merivane_bridge_sender)
  add_library(merivane_bridge_sender STATIC ${_src}/bridge/sender.cpp)
  target_link_libraries(merivane_bridge_sender PUBLIC merivane_core)
endif()
add_library(merivane_update_flow STATIC ${_src}/updater/update_status.cpp
                                        ${_src}/updater/update_confirm.cpp)
target_link_libraries(merivane_update_flow PUBLIC merivane_updater merivane_bridge_sender)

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
# The same comparison as on Linux; wine sees the source tree on drive Z:.
string(REPLACE ";" "," _test_origins "${MERIVANE_ALLOWED_ORIGINS}")
target_compile_definitions(win_core_tests PRIVATE
  MERIVANE_TEST_CONFIG_FILE="Z:${PROJECT_SOURCE_DIR}/merivane.json"
  MERIVANE_TEST_CRM_URL="${MERIVANE_CRM_URL}"
  MERIVANE_TEST_UPDATE_ENDPOINT="${MERIVANE_UPDATE_ENDPOINT}"
  MERIVANE_TEST_UPDATE_PUBKEY="${MERIVANE_UPDATE_PUBKEY}"
  MERIVANE_TEST_ALLOWED_ORIGINS="${_test_origins}")
merivane_wine_test(win.core win_core_tests)

add_executable(win_bridge_tests ${_tests}/bridge/handshake_policy_test.cpp
                                ${_tests}/win32/bridge_support.cpp)
target_include_directories(win_bridge_tests PRIVATE ${_tests}/bridge ${_tests})
target_link_libraries(win_bridge_tests PRIVATE merivane_bridge_support gtest_main)
merivane_wine_test(win.bridge_handshake win_bridge_tests)

add_executable(win_updater_tests ${_tests}/updater/semver_test.cpp
                                 ${_tests}/updater/release_test.cpp
                                 ${_tests}/updater/install_command_test.cpp
                                 ${_tests}/platform/http_status_test.cpp)
target_link_libraries(win_updater_tests PRIVATE merivane_updater merivane_platform gtest_main)
merivane_wine_test(win.updater_contract win_updater_tests)  # and the reason phrases

# The Win32 implementations against real parts. run_under_wine.py starts what each needs: the
# loopback HTTP and update servers, the private cupsd, or Xvfb with xdotool answering.
add_executable(win_record_args ${_tests}/win32/record_args.cpp)
target_compile_definitions(win_record_args PRIVATE UNICODE _UNICODE)
target_link_libraries(win_record_args PRIVATE shell32)

add_executable(win_platform_tests
  ${_tests}/win32/support.cpp
  ${_tests}/win32/files_test.cpp
  ${_tests}/win32/http_test.cpp
  ${_tests}/win32/launcher_test.cpp
  ${_tests}/win32/spooler_test.cpp
  ${_tests}/win32/message_box_test.cpp)
target_link_libraries(win_platform_tests PRIVATE merivane_platform merivane_printing
                      merivane_updater gtest_main user32)
add_dependencies(win_platform_tests win_record_args)

# A small Windows Installer package for msiexec, built with wixl when msitools is there.
find_program(MERIVANE_WIXL wixl)
set(_msi_env "")
if(MERIVANE_WIXL)
  set(_msi ${PROJECT_BINARY_DIR}/msi-test/merivane-msi-test.msi)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/msi-test)
  add_custom_command(OUTPUT ${_msi}
    COMMAND ${CMAKE_COMMAND} -E copy ${_tests}/win32/msi/installed.txt
            ${PROJECT_BINARY_DIR}/msi-test/installed.txt
    COMMAND ${MERIVANE_WIXL} -a x64 -o ${_msi} ${_tests}/win32/msi/msi_test.wxs
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/msi-test
    DEPENDS ${_tests}/win32/msi/msi_test.wxs ${_tests}/win32/msi/installed.txt)
  add_custom_target(win_test_msi ALL DEPENDS ${_msi})
  set(_msi_env "MERIVANE_TEST_MSI=${_msi}")
endif()

set(_runner ${MERIVANE_PYTHON} ${_tests}/win32/run_under_wine.py)
set(_exe $<TARGET_FILE:win_platform_tests>)
add_test(NAME win.files COMMAND ${_runner} --links -- ${_exe} --gtest_filter=PrintFolder.*:MissingFolder.*:OutputFile.*:WholeFiles.*:Folders.*:Threads.*)
add_test(NAME win.http COMMAND ${_runner} --servers -- ${_exe} --gtest_filter=WinHttp.*:UpdateDownload.*)
add_test(NAME win.launcher COMMAND ${_runner} -- ${_exe} --gtest_filter=InstallerLauncher.*:StartProgram.*:RunProgram.*:OwnProcess.*)
add_test(NAME win.spooler COMMAND ${_runner} --cupsd -- ${_exe} --gtest_filter=Spooler.*)
add_test(NAME win.message_box COMMAND ${_runner} --xvfb "应用程序更新:y,n" -- ${_exe} --gtest_filter=UpdateQuestionBox.*)
set_tests_properties(win.files win.http win.launcher win.spooler win.message_box PROPERTIES
  TIMEOUT 300)
if(_msi_env)
  set_tests_properties(win.launcher PROPERTIES ENVIRONMENT "${_msi_env}")
endif()

# The update flow's question and installation under Xvfb.
add_executable(win_update_install_tests ${_tests}/win32/support.cpp
                                        ${_tests}/win32/update_install_test.cpp)
target_link_libraries(win_update_install_tests PRIVATE merivane_update_flow gtest_main)
# win_record_args, built beside it, is the installer package.
add_dependencies(win_update_install_tests win_record_args)
# The first run answers No, the next two Yes (one installer that cannot start, one that does).
# A run that installs ends its process with status 0, so the test passes only when GoogleTest
# says so.
add_test(NAME win.update_install
         COMMAND ${_runner} --xvfb "应用程序更新:n,y,y" -- $<TARGET_FILE:win_update_install_tests>)
set_tests_properties(win.update_install PROPERTIES TIMEOUT 300
  PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] 3 tests\\.")
