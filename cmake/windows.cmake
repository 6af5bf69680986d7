# The Windows build, cross-compiled with mingw-w64 and tested under wine. Boost (Asio, Beast)
# and nlohmann-json are header-only and used from Debian's own include folder; everything else
# comes from mingw's sysroot or from Windows itself.
find_package(Threads REQUIRED)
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
  _WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN
  BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include utility>")
enable_testing()

# The services (bridge, printers, maintenance, download, update facility and flow) and the
# window on WebView2 each add their targets and tests here.
include(${CMAKE_CURRENT_LIST_DIR}/windows-services.cmake OPTIONAL)
include(${CMAKE_CURRENT_LIST_DIR}/windows-client.cmake OPTIONAL)
