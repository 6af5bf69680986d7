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
  ${_src}/platform/files.cpp
  ${_src}/platform/win32/files.cpp
  ${_src}/platform/win32/process.cpp
  ${_src}/platform/win32/http_client.cpp
  ${_src}/platform/win32/message_box.cpp
  ${_src}/platform/win32/installer_launcher.cpp)
target_link_libraries(merivane_platform PUBLIC merivane_core
                      PRIVATE winhttp shell32 ole32 user32)

add_library(merivane_bridge_support STATIC ${_src}/bridge/handshake_policy.cpp)
target_link_libraries(merivane_bridge_support PUBLIC merivane_core)

# Folder and cache maintenance, on the platform layer's no-follow listing and removal.
target_sources(merivane_bridge_support PRIVATE ${_src}/bridge/maintenance.cpp)
target_link_libraries(merivane_bridge_support PRIVATE merivane_platform)

# Printer records, the print step and the spooler backend.
add_library(merivane_printing STATIC ${_src}/printing/printer.cpp
                                     ${_src}/printing/print_service.cpp
                                     ${_src}/printing/win32/spooler.cpp)
target_link_libraries(merivane_printing PUBLIC merivane_core PRIVATE merivane_platform winspool)

# The update contract: versions, release answers, minisign verification, installer commands.
add_library(merivane_updater STATIC
  ${_src}/updater/semver.cpp
  ${_src}/updater/release.cpp
  ${_src}/updater/minisign.cpp
  ${_src}/updater/install_command.cpp)
target_link_libraries(merivane_updater PUBLIC merivane_core PRIVATE merivane_gcrypt)

# --- The print download and the update facility's requests, over WinHTTP ------------------
# The print job runs whole up to the print step, which the spooler backend answers with a
# clear "printError" until the WebView2 print window is its engine.
target_sources(merivane_printing PRIVATE
  ${_src}/printing/download.cpp
  ${_src}/printing/print_job.cpp)
# The check and the signed download on the platform's HTTP client; Windows installers are
# started through the launcher.
target_sources(merivane_updater PRIVATE ${_src}/updater/fetch.cpp ${_src}/updater/updater.cpp
                                        ${_src}/updater/windows_installer.cpp)
target_link_libraries(merivane_updater PUBLIC merivane_platform)

# The bridge: the sending half, the message protocol and the listener. server.cpp is the only
# file that includes Beast.
add_library(merivane_bridge_sender STATIC ${_src}/bridge/sender.cpp)
target_link_libraries(merivane_bridge_sender PUBLIC merivane_core)

# The update flow and its status messages, the bridge's side of an update: the check, the
# download, the question through the native message box and the installation.
add_library(merivane_update_flow STATIC ${_src}/updater/update_status.cpp
                                        ${_src}/updater/update_confirm.cpp
                                        ${_src}/updater/update_flow.cpp)
target_link_libraries(merivane_update_flow PUBLIC merivane_updater merivane_bridge_sender)

add_library(merivane_bridge_protocol STATIC ${_src}/bridge/protocol.cpp)
target_link_libraries(merivane_bridge_protocol PUBLIC merivane_bridge_support
                      merivane_bridge_sender merivane_printing merivane_update_flow)
add_library(merivane_bridge STATIC ${_src}/bridge/server.cpp)
target_link_libraries(merivane_bridge PUBLIC merivane_bridge_protocol)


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
merivane_config_test_definitions(win_core_tests Z:${PROJECT_SOURCE_DIR}/merivane.json)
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
  ${_tests}/platform/http_client_test.cpp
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
add_test(NAME win.http COMMAND ${_runner} --servers -- ${_exe} --gtest_filter=HttpClient.*:UpdateDownload.*)
add_test(NAME win.launcher COMMAND ${_runner} -- ${_exe} --gtest_filter=InstallerLauncher.*:StartProgram.*:RunProgram.*:OwnProcess.*)
add_test(NAME win.spooler COMMAND ${_runner} --cupsd -- ${_exe} --gtest_filter=Spooler.*)
add_test(NAME win.message_box COMMAND ${_runner} --xvfb "应用程序更新:y,n" -- ${_exe} --gtest_filter=UpdateQuestionBox.*)
set_tests_properties(win.files win.http win.launcher win.spooler win.message_box PROPERTIES
  TIMEOUT 300)
# The bridge of this build and the Linux build's answer the same request table byte for byte.
# The Linux build is the one scripts/test.sh makes beside this one. The host links the whole
# protocol: the folder maintenance, the print job and the update flow of this build.
set(MERIVANE_LINUX_BUILD "${PROJECT_SOURCE_DIR}/build-test" CACHE PATH
    "The Linux build whose bridge the Windows bridge is compared with")
add_executable(win_bridge_host ${_tests}/bridge_parity/bridge_host.cpp)
target_include_directories(win_bridge_host PRIVATE ${_tests})
target_link_libraries(win_bridge_host PRIVATE merivane_bridge)
add_test(NAME win.bridge_same_replies
         COMMAND ${MERIVANE_PYTHON} ${_tests}/bridge_parity/compare_bridges.py --cupsd
                 linux=${MERIVANE_LINUX_BUILD}/tests/bridge_parity/bridge_host
                 "windows=wine $<TARGET_FILE:win_bridge_host>")
set_tests_properties(win.bridge_same_replies PROPERTIES TIMEOUT 300)
if(_msi_env)
  set_tests_properties(win.launcher PROPERTIES ENVIRONMENT "${_msi_env}")
endif()

# Folder and cache maintenance on the wine drive: sizes, clearing, and links inside the folders
# (made by the runner) removed while their targets stay.
add_executable(win_maintenance_tests ${_tests}/bridge/maintenance_test.cpp
                                     ${_tests}/bridge/maintenance_support.cpp
                                     ${_tests}/win32/maintenance_support.cpp)
target_include_directories(win_maintenance_tests PRIVATE ${_tests}/bridge)
target_link_libraries(win_maintenance_tests PRIVATE merivane_bridge_support gtest_main)
add_test(NAME win.maintenance
         COMMAND ${_runner} --links -- $<TARGET_FILE:win_maintenance_tests>)
set_tests_properties(win.maintenance PROPERTIES TIMEOUT 300)

# The print download, the print job and the update facility against the loopback servers.
# The download cases are the Linux build's own (tests/printing/test_download.cpp).
add_executable(win_download_tests
  ${_tests}/printing/test_download.cpp
  ${_tests}/win32/download_support.cpp
  ${_tests}/win32/support.cpp
  ${_tests}/win32/print_step_test.cpp
  ${_tests}/win32/update_facility_test.cpp)
target_include_directories(win_download_tests PRIVATE ${_tests} ${_tests}/printing)
target_link_libraries(win_download_tests PRIVATE merivane_printing merivane_updater
                      merivane_platform gtest_main)
add_test(NAME win.download COMMAND ${_runner} --servers -- $<TARGET_FILE:win_download_tests>
         --gtest_filter=Download.*:DocumentTitle.*:PrintStep.*)
add_test(NAME win.update_facility COMMAND ${_runner} --servers --
         $<TARGET_FILE:win_download_tests> --gtest_filter=UpdateFacility.*)
set_tests_properties(win.download win.update_facility PROPERTIES TIMEOUT 300)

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
