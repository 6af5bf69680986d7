# Installation layout and the Debian package.
#
#   cmake --build BUILD --target package      writes BUILD/merivane_<version>_<arch>.deb
#
# The package carries the client (/usr/bin/merivane), its desktop entry and its icons in the
# hicolor theme; its identity comes from merivane.json and its library dependencies from
# dpkg-shlibdeps.
include(GNUInstallDirs)

configure_file(${PROJECT_SOURCE_DIR}/packaging/merivane.desktop.in
               ${PROJECT_BINARY_DIR}/packaging/merivane.desktop @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/merivane.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(_icon IN ITEMS "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET _icon 0 _file)
  list(GET _icon 1 _size)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${_file}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}/apps
          RENAME merivane.png)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME merivane)
set(CPACK_PACKAGE_VERSION ${MERIVANE_VERSION})
set(CPACK_PACKAGE_VENDOR ${MERIVANE_AUTHORS})
set(CPACK_PACKAGE_CONTACT ${MERIVANE_AUTHORS})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${MERIVANE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${MERIVANE_AUTHORS})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Shows the CRM in a window of its own and gives its pages silent PDF printing on\nlocal printers, print-folder and cache maintenance and self-updates through a\nlocal WebSocket bridge.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Printing goes through the local CUPS scheduler; a .deb update is installed with apt-get, through
# pkexec when the client does not run as root.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups, pkexec | policykit-1")
include(CPack)
