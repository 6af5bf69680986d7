# The wine test wiring of the Windows build: GoogleTest built for mingw from Debian's sources,
# the runner that starts what a test talks to, and the Linux build the bridges are compared
# with. scripts/test-windows.sh provides the wine prefix.
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# run_under_wine.py starts what each test needs: the loopback HTTP and update servers, the
# private cupsd, links on the wine drive, or Xvfb with xdotool answering dialogs.
set(MERIVANE_WINE_RUNNER ${MERIVANE_PYTHON} ${PROJECT_SOURCE_DIR}/tests/win32/run_under_wine.py)

# The Linux build is the one scripts/test.sh makes beside this one.
set(MERIVANE_LINUX_BUILD "${PROJECT_SOURCE_DIR}/build-test" CACHE PATH
    "The Linux build whose bridge the Windows bridge is compared with")

# One ctest entry per executable: every wine start costs about a second, so the cases of one
# executable run in one process (their names are in the output).
function(merivane_wine_test name target)
  add_test(NAME ${name} COMMAND ${target} ${ARGN})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()
