# The Windows build's libraries, cross-compiled with mingw-w64 and tested under wine. Boost
# (Asio, Beast) and nlohmann-json are header-only and used from Debian's own include folder;
# libgcrypt comes from mingw's sysroot and everything else from Windows itself. The targets are
# the Linux build's (src/); this file only says where their libraries come from.
add_library(merivane_win_headers INTERFACE)
target_include_directories(merivane_win_headers SYSTEM INTERFACE
  ${CMAKE_BINARY_DIR}/win-include)
# Only the header-only libraries are taken from the host: a link to their folders, so that no
# other host header can be picked up by accident.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/win-include)
foreach(_dir boost nlohmann)
  if(NOT EXISTS ${CMAKE_BINARY_DIR}/win-include/${_dir})
    file(CREATE_LINK /usr/include/${_dir} ${CMAKE_BINARY_DIR}/win-include/${_dir} SYMBOLIC)
  endif()
endforeach()
target_compile_definitions(merivane_win_headers INTERFACE
  _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)

# libgcrypt from Debian's mingw build (static, with libgpg-error).
find_library(MERIVANE_GCRYPT_LIB NAMES libgcrypt.a gcrypt REQUIRED)
find_library(MERIVANE_GPG_ERROR_LIB NAMES libgpg-error.a gpg-error REQUIRED)
find_path(MERIVANE_GCRYPT_INCLUDE gcrypt.h REQUIRED)
target_include_directories(merivane_gcrypt SYSTEM INTERFACE ${MERIVANE_GCRYPT_INCLUDE})
target_link_libraries(merivane_gcrypt INTERFACE ${MERIVANE_GCRYPT_LIB} ${MERIVANE_GPG_ERROR_LIB}
                      ws2_32)

# The identity the version resource and the installer carry (merivane.json).
string(JSON MERIVANE_SHORT_CODE GET "${MERIVANE_CONFIG_JSON}" identity shortCode)
set(MERIVANE_ICON ${PROJECT_SOURCE_DIR}/icons/icon.ico)
set(MERIVANE_MANIFEST ${PROJECT_SOURCE_DIR}/packaging/windows/merivane.manifest)

# The WebView2 SDK: the imported target merivane_webview2_loader when it could be restored.
include(${CMAKE_CURRENT_LIST_DIR}/windows-webview2.cmake)
