# The WebView2 SDK, restored at configure time by the dotnet CLI into the build folder (a
# one-line project, see packaging/windows/webview2-sdk.csproj.in); nothing of it is committed.
# Defines the imported target merivane_webview2_loader (the SDK's headers and loader) and
# MERIVANE_WEBVIEW2_TARGET_VERSION. Without the dotnet CLI, or when the restore fails, neither
# exists: the window and its installer are skipped, the decisions above WebView2 and their
# tests need no SDK and are always built.
set(MERIVANE_WEBVIEW2_VERSION 1.0.2903.40 CACHE STRING "Pinned version of the WebView2 SDK package")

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
  # The SDK's loader: the import library for the link, the DLL beside the executable.
  add_library(merivane_webview2_loader SHARED IMPORTED)
  set_target_properties(merivane_webview2_loader PROPERTIES
    IMPORTED_LOCATION ${MERIVANE_WEBVIEW2_SDK}/build/native/x64/WebView2Loader.dll
    IMPORTED_IMPLIB ${MERIVANE_WEBVIEW2_SDK}/build/native/x64/WebView2Loader.dll.lib)
  target_include_directories(merivane_webview2_loader SYSTEM INTERFACE
    ${PROJECT_SOURCE_DIR}/src/shell/webview2/shims ${MERIVANE_WEBVIEW2_SDK}/build/native/include)
  # The runtime version the SDK was made for: what the environment options report by default.
  file(STRINGS ${MERIVANE_WEBVIEW2_SDK}/build/native/include/WebView2EnvironmentOptions.h _target
       REGEX "define CORE_WEBVIEW_TARGET_PRODUCT_VERSION")
  string(REGEX MATCH "L\"[0-9.]+\"" MERIVANE_WEBVIEW2_TARGET_VERSION "${_target}")
endif()
