# The Windows client: the window on WebView2 and its NSIS installer.
#
# The WebView2 SDK is restored at configure time by the dotnet CLI into the build folder (a
# one-line project, see packaging/windows/webview2-sdk.csproj.in); nothing of it is committed.
# Without the dotnet CLI, or when the restore fails, the window and its installer are skipped;
# the decisions above WebView2 and their tests need no SDK and are always built.
set(MERIVANE_WEBVIEW2_VERSION 1.0.2903.40 CACHE STRING "Pinned version of the WebView2 SDK package")

# The webview customisation shared with the Linux shell: the watcher, the configuration step
# and its pure rules.
add_library(merivane_customizer STATIC
  ${PROJECT_SOURCE_DIR}/src/shell/customizer.cpp
  ${PROJECT_SOURCE_DIR}/src/shell/webview_rules.cpp)
target_link_libraries(merivane_customizer PUBLIC merivane_core PRIVATE merivane_platform)

# The embedded pages of the own origin, stored as they are (the Linux build compresses them).
set(_gen ${PROJECT_BINARY_DIR}/generated)
configure_file(${PROJECT_SOURCE_DIR}/dist/index.html ${_gen}/dist/index.html @ONLY)
foreach(_page index unreachable)
  if(_page STREQUAL index)
    set(_in ${_gen}/dist/index.html)
  else()
    set(_in ${PROJECT_SOURCE_DIR}/dist/${_page}.html)
  endif()
  add_custom_command(
    OUTPUT ${_gen}/${_page}_html_asset.cpp
    COMMAND ${CMAKE_COMMAND} -DINPUT=${_in} -DOUTPUT=${_gen}/${_page}_html_asset.cpp
            -DNAME=merivane_${_page}_html_asset -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${_in} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    VERBATIM)
endforeach()

# The page API and its command channel without a transport, and the embedded pages; shared
# with the Linux shell.
add_library(merivane_shell STATIC
  ${PROJECT_SOURCE_DIR}/src/shell/assets.cpp
  ${PROJECT_SOURCE_DIR}/src/shell/asset_plain.cpp
  ${PROJECT_SOURCE_DIR}/src/shell/page_api.cpp
  ${PROJECT_SOURCE_DIR}/src/shell/page_dispatch.cpp
  ${_gen}/index_html_asset.cpp
  ${_gen}/unreachable_html_asset.cpp)
target_link_libraries(merivane_shell PUBLIC merivane_core)

# The update functions of the page API.
add_library(merivane_updater_page STATIC ${PROJECT_SOURCE_DIR}/src/updater/page_commands.cpp)
target_link_libraries(merivane_updater_page PUBLIC merivane_updater merivane_shell)

# The window shell and the decisions above WebView2 (the event handling, the print settings,
# the window's place), built and tested without a runtime.
add_library(merivane_webview2_logic STATIC
  ${PROJECT_SOURCE_DIR}/src/shell/webview2/win_text.cpp
  ${PROJECT_SOURCE_DIR}/src/shell/webview2/webview2_events.cpp
  ${PROJECT_SOURCE_DIR}/src/shell/webview2/webview2_shell.cpp
  ${PROJECT_SOURCE_DIR}/src/shell/webview2/print_settings.cpp
  ${PROJECT_SOURCE_DIR}/src/shell/webview2/print_window.cpp
  ${PROJECT_SOURCE_DIR}/src/shell/webview2/own_origin.cpp
  ${PROJECT_SOURCE_DIR}/src/shell/webview2/window_geometry.cpp)
target_link_libraries(merivane_webview2_logic PUBLIC merivane_customizer merivane_shell merivane_core
                      PRIVATE merivane_platform user32)

# GoogleTest for mingw from Debian's sources, unless the Windows services brought it already.
if(NOT TARGET gtest AND EXISTS /usr/src/googletest/googletest/CMakeLists.txt)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# Sets `out` to the restored package's folder, or to nothing (with one message) when it cannot
# be had.
function(merivane_restore_webview2_sdk out)
  set(${out} "" PARENT_SCOPE)
  find_program(MERIVANE_DOTNET dotnet)
  if(NOT MERIVANE_DOTNET)
    message(STATUS "Windows client skipped: the dotnet CLI, which restores the WebView2 SDK, is not installed")
    return()
  endif()
  set(_root ${CMAKE_BINARY_DIR}/webview2-sdk)
  set(_sdk ${_root}/packages/microsoft.web.webview2/${MERIVANE_WEBVIEW2_VERSION})
  if(NOT EXISTS ${_sdk}/build/native/include/WebView2.h)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/webview2-sdk.csproj.in
                   ${_root}/webview2-sdk.csproj @ONLY)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
              DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1
              ${MERIVANE_DOTNET} restore ${_root}/webview2-sdk.csproj --packages ${_root}/packages
      WORKING_DIRECTORY ${_root}
      RESULT_VARIABLE _status
      OUTPUT_VARIABLE _output
      ERROR_VARIABLE _output)
    if(NOT _status EQUAL 0 OR NOT EXISTS ${_sdk}/build/native/include/WebView2.h)
      message(WARNING "Windows client skipped: restoring Microsoft.Web.WebView2 "
                      "${MERIVANE_WEBVIEW2_VERSION} failed:\n${_output}")
      return()
    endif()
  endif()
  set(${out} ${_sdk} PARENT_SCOPE)
endfunction()

merivane_restore_webview2_sdk(MERIVANE_WEBVIEW2_SDK)
if(MERIVANE_WEBVIEW2_SDK)
  set(_loader_dll ${MERIVANE_WEBVIEW2_SDK}/build/native/x64/WebView2Loader.dll)

  # The SDK's loader: the import library for the link, the DLL beside the executable.
  add_library(merivane_webview2_loader SHARED IMPORTED)
  set_target_properties(merivane_webview2_loader PROPERTIES
    IMPORTED_LOCATION ${_loader_dll}
    IMPORTED_IMPLIB ${MERIVANE_WEBVIEW2_SDK}/build/native/x64/WebView2Loader.dll.lib)
  target_include_directories(merivane_webview2_loader SYSTEM INTERFACE
    ${PROJECT_SOURCE_DIR}/src/shell/webview2/shims ${MERIVANE_WEBVIEW2_SDK}/build/native/include)

  # The window and the thin layer over WebView2's COM interfaces.
  add_library(merivane_webview2_shell STATIC
    ${PROJECT_SOURCE_DIR}/src/shell/webview2/webview2_layer.cpp
    ${PROJECT_SOURCE_DIR}/src/shell/webview2/client.cpp)
  target_link_libraries(merivane_webview2_shell PUBLIC merivane_webview2_logic
                        merivane_webview2_loader merivane_printing ole32 shell32 shlwapi user32
                        shcore)
  # The runtime version the SDK was made for: what the environment options report by default.
  file(STRINGS ${MERIVANE_WEBVIEW2_SDK}/build/native/include/WebView2EnvironmentOptions.h _target
       REGEX "define CORE_WEBVIEW_TARGET_PRODUCT_VERSION")
  string(REGEX MATCH "L\"[0-9.]+\"" _target "${_target}")
  target_compile_definitions(merivane_webview2_shell PRIVATE
                             "MERIVANE_WEBVIEW2_TARGET_VERSION=${_target}")

  # Version resource and manifest carry the identity of merivane.json.
  string(REPLACE "." "," MERIVANE_VERSION_COMMAS "${MERIVANE_VERSION}")
  string(JSON MERIVANE_SHORT_CODE GET "${MERIVANE_CONFIG_JSON}" identity shortCode)
  set(MERIVANE_ICON ${PROJECT_SOURCE_DIR}/icons/icon.ico)
  set(MERIVANE_MANIFEST ${PROJECT_SOURCE_DIR}/packaging/windows/merivane.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/merivane.rc.in
                 ${PROJECT_BINARY_DIR}/generated/merivane.rc @ONLY)

  # Start-up and wiring, the same as on Linux: the bridge, the printers, the update functions.
  add_library(merivane_app STATIC ${PROJECT_SOURCE_DIR}/src/app/run.cpp)
  target_link_libraries(merivane_app PUBLIC merivane_webview2_shell merivane_customizer
                        merivane_platform merivane_bridge merivane_printing merivane_updater
                        merivane_updater_page)

  add_executable(merivane_client WIN32
    ${PROJECT_SOURCE_DIR}/src/shell/webview2/main.cpp
    ${PROJECT_BINARY_DIR}/generated/merivane.rc)
  set_target_properties(merivane_client PROPERTIES OUTPUT_NAME merivane)
  target_link_libraries(merivane_client PRIVATE merivane_app)
  set_property(SOURCE ${PROJECT_BINARY_DIR}/generated/merivane.rc APPEND PROPERTY OBJECT_DEPENDS
               ${MERIVANE_ICON} ${MERIVANE_MANIFEST})
  add_custom_command(TARGET merivane_client POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_loader_dll} $<TARGET_FILE_DIR:merivane_client>)

  # The NSIS installer (Debian's makensis). The target builds the installer of this version;
  # a second one of a higher version is what the tests update with.
  find_program(MERIVANE_MAKENSIS makensis)
  if(MERIVANE_MAKENSIS)
    function(merivane_add_installer target version)
      set(_out ${PROJECT_BINARY_DIR}/Merivane_${version}_x64-setup.exe)
      add_custom_command(OUTPUT ${_out}
        COMMAND ${MERIVANE_MAKENSIS} -V2 -INPUTCHARSET UTF8
                -DVERSION=${version} -DPRODUCT=${MERIVANE_PRODUCT}
                -DIDENTIFIER=${MERIVANE_IDENTIFIER} -DPUBLISHER=${MERIVANE_SHORT_CODE}
                -DAUTHORS=${MERIVANE_AUTHORS} -DCLIENT_EXE=$<TARGET_FILE:merivane_client>
                -DLOADER_DLL=${_loader_dll} -DICON=${MERIVANE_ICON} -DOUTFILE=${_out}
                ${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi
        DEPENDS merivane_client ${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi
        VERBATIM)
      add_custom_target(${target} ALL DEPENDS ${_out})
    endfunction()
    merivane_add_installer(merivane_installer ${MERIVANE_VERSION})
    string(REGEX REPLACE "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$" "\\1;\\2;\\3" _v "${MERIVANE_VERSION}")
    list(GET _v 0 _major)
    list(GET _v 1 _minor)
    list(GET _v 2 _patch)
    math(EXPR _patch "${_patch} + 1")
    set(MERIVANE_NEXT_VERSION ${_major}.${_minor}.${_patch})
    merivane_add_installer(merivane_installer_next ${MERIVANE_NEXT_VERSION})
  else()
    message(STATUS "Windows installer skipped: makensis (Debian package nsis) is not installed")
  endif()
endif()

add_subdirectory(${PROJECT_SOURCE_DIR}/tests/windows_client ${PROJECT_BINARY_DIR}/tests/windows_client)
