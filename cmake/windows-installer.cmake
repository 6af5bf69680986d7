# The NSIS installer of the Windows client (Debian's makensis), built when the client is: the
# installer of this version, and one of the next version that the tests update with. Sets
# MERIVANE_NEXT_VERSION.
if(NOT TARGET merivane)
  return()
endif()
find_program(MERIVANE_MAKENSIS makensis)
if(NOT MERIVANE_MAKENSIS)
  message(STATUS "Windows installer skipped: makensis (Debian package nsis) is not installed")
  return()
endif()

function(merivane_add_installer target version)
  set(_out ${PROJECT_BINARY_DIR}/Merivane_${version}_x64-setup.exe)
  add_custom_command(OUTPUT ${_out}
    COMMAND ${MERIVANE_MAKENSIS} -V2 -INPUTCHARSET UTF8
            -DVERSION=${version} -DPRODUCT=${MERIVANE_PRODUCT}
            -DIDENTIFIER=${MERIVANE_IDENTIFIER} -DPUBLISHER=${MERIVANE_SHORT_CODE}
            -DAUTHORS=${MERIVANE_AUTHORS} -DCLIENT_EXE=$<TARGET_FILE:merivane>
            -DLOADER_DLL=$<TARGET_FILE:merivane_webview2_loader> -DICON=${MERIVANE_ICON}
            -DOUTFILE=${_out}
            -DLICENSE_FILE=${MERIVANE_COPYRIGHT_FILE} -DHELP_URL=${MERIVANE_HOMEPAGE}
            ${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi
    DEPENDS merivane ${PROJECT_SOURCE_DIR}/packaging/windows/installer.nsi ${MERIVANE_COPYRIGHT_FILE}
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
