# The packages' texts, the installation layout and the Debian package.
#
#   cmake --build BUILD --target package      writes BUILD/merivane_<version>_<arch>.deb
#
# The package carries the client (/usr/bin/merivane), its desktop entry, AppStream metainfo,
# manual page, copyright file and changelog, and its icons in the hicolor theme; its identity
# comes from merivane.json (the maintainer and homepage are deployment values) and its library
# dependencies from dpkg-shlibdeps. The Windows build takes the copyright file for its
# installer's licence page and stops before the Linux layout.

# One line on what the client is: the Debian synopsis, the manual page's NAME line and the
# AppStream summary (capitalised there).
set(MERIVANE_SUMMARY "desktop client for the Merivane CRM with silent printing")
string(SUBSTRING "${MERIVANE_SUMMARY}" 0 1 _first)
string(SUBSTRING "${MERIVANE_SUMMARY}" 1 -1 _rest)
string(TOUPPER "${_first}" _first)
set(MERIVANE_SUMMARY_CAPITALISED "${_first}${_rest}")

# The machine-readable copyright file, with the project's licence (LICENSE) as its first
# licence paragraph: every line indented by one blank, empty lines as " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE _license)
string(STRIP "${_license}" _license)
string(REGEX REPLACE "\n\n" "\n.\n" _license "${_license}")
string(REGEX REPLACE "\n" "\n " _license "${_license}")
set(MERIVANE_LICENSE_TEXT " ${_license}")
set(MERIVANE_COPYRIGHT_FILE ${PROJECT_BINARY_DIR}/packaging/copyright)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in ${MERIVANE_COPYRIGHT_FILE} @ONLY)

if(WIN32)
  return()
endif()

include(GNUInstallDirs)
set(_pkg ${PROJECT_BINARY_DIR}/packaging)
set(_doc ${CMAKE_INSTALL_DATADIR}/doc/merivane)

# The desktop entry is named by the application's id, as the metainfo's launchable says.
configure_file(${PROJECT_SOURCE_DIR}/packaging/merivane.desktop.in
               ${_pkg}/${MERIVANE_IDENTIFIER}.desktop @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/metainfo.xml.in
               ${_pkg}/${MERIVANE_IDENTIFIER}.metainfo.xml @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/merivane.1.in ${_pkg}/merivane.1 @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${_pkg}/changelog COPYONLY)
install(FILES ${_pkg}/${MERIVANE_IDENTIFIER}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_pkg}/${MERIVANE_IDENTIFIER}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${MERIVANE_COPYRIGHT_FILE} DESTINATION ${_doc})
foreach(_icon IN ITEMS "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET _icon 0 _file)
  list(GET _icon 1 _size)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${_file}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}/apps
          RENAME merivane.png)
endforeach()

# The manual page and the changelog are installed compressed, without a time stamp in the
# gzip header (-n), so that the same sources give the same package.
find_program(MERIVANE_GZIP gzip REQUIRED)
foreach(_file merivane.1 changelog)
  add_custom_command(OUTPUT ${_pkg}/${_file}.gz
    COMMAND ${MERIVANE_GZIP} -9 -n -f -k ${_pkg}/${_file}
    DEPENDS ${_pkg}/${_file}
    VERBATIM)
  list(APPEND _compressed ${_pkg}/${_file}.gz)
endforeach()
add_custom_target(merivane_package_docs ALL DEPENDS ${_compressed})
install(FILES ${_pkg}/merivane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# A native package: its changelog is changelog.gz, not changelog.Debian.gz.
install(FILES ${_pkg}/changelog.gz DESTINATION ${_doc})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME merivane)
set(CPACK_PACKAGE_VERSION ${MERIVANE_VERSION})
set(CPACK_PACKAGE_VENDOR ${MERIVANE_AUTHORS})
set(CPACK_PACKAGE_CONTACT ${MERIVANE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${MERIVANE_SUMMARY})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${MERIVANE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${MERIVANE_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The synopsis (CPACK_PACKAGE_DESCRIPTION_SUMMARY) comes first, then this.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Shows the CRM in a window of its own and gives its pages silent PDF printing on\n"
    "local printers, print-folder and cache maintenance and self-updates through a\n"
    "local WebSocket bridge that only the user's own programs and the CRM's pages\n"
    "may use.")
string(JOIN "" CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_DEBIAN_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Printing goes through the local CUPS scheduler; a .deb update is installed with apt-get, through
# pkexec when the client does not run as root.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups, pkexec | policykit-1")
include(CPack)
