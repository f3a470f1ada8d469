# The Debian package (`make package`, or `cpack -G DEB` in the build folder):
# quorvane_<version>_<architecture>.deb with what packaging/install.cmake
# installs, under /usr. Its dependencies come from dpkg-shlibdeps (Debian:
# dpkg-dev, and file). Included by packaging/install.cmake.
#
# The ctest test package_contents builds the package into a folder of its own
# and checks it (packaging/check_package.cmake).
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

# The maintainer is the one who signed the changelog's latest entry.
set(QUORVANE_PACKAGE_MAINTAINER "${QUORVANE_CHANGELOG_MAINTAINER}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quorvane")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "load FPGA configuration bitstreams into FPGAs on USB modules")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Quorvane loads a raw FPGA configuration bitstream (an .rbf file) into the"
  "FPGA on a USB module through the module's USB chip, and can pulse the reset"
  "line of the configured design. It brings a window (quorvane) and a command"
  "line (quorvane-cli), a USB driver of its own over libusb-1.0, a simulated"
  "module for use without hardware, and a udev rule that gives the user logged"
  "in at the seat access to the modules. The window opens .rbf files from the"
  "file manager; quorvane-cli completes its commands, options, modules and"
  "files in bash, zsh and fish.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Only the component packaging/install.cmake puts everything in.
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};${QUORVANE_INSTALL_COMPONENT};/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUORVANE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# udev applies the rule to modules plugged in already, and forgets it on removal.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/postinst ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

# The package, built and checked by the tests (not in the sanitizer build,
# whose programs are not the ones to ship).
find_program(QUORVANE_DPKG_DEB dpkg-deb)
if(QUORVANE_BUILD_TESTS AND NOT QUORVANE_SANITIZE)
  if(NOT QUORVANE_DPKG_DEB)
    message(STATUS "dpkg-deb not found: the test of the Debian package is left out")
  else()
    set(check_dir ${PROJECT_BINARY_DIR}/package-check)
    add_test(NAME package_contents
      COMMAND ${CMAKE_COMMAND}
        -DCPACK_COMMAND=${CMAKE_CPACK_COMMAND}
        -DCPACK_CONFIG=${CMAKE_BINARY_DIR}/CPackConfig.cmake
        -DDPKG_DEB=${QUORVANE_DPKG_DEB}
        -DOUT_DIR=${check_dir}
        -DVERSION=${PROJECT_VERSION}
        -DLIBDIR=${QUORVANE_INSTALL_LIBDIR}
        "-DICON_DIRS=${QUORVANE_ICON_DIRS}"
        "-DMANUAL_PAGES=${QUORVANE_MANUAL_PAGES}"
        "-DMANUAL_SOURCES=${QUORVANE_MANUAL_SOURCES}"
        "-DMANUAL_PICTURES=${QUORVANE_MANUAL_PICTURES}"
        -DMANUAL_HTML=${QUORVANE_CMARK}
        -DCHANGELOG=${CMAKE_CURRENT_LIST_DIR}/changelog
        -DWINDOW=$<TARGET_EXISTS:quorvane>
        -DSIM=$<TARGET_EXISTS:quorvane-sim>
        -DUSB=$<TARGET_EXISTS:quorvane-usb>
        -DLICENSE=${QUORVANE_LICENSE_INSTALLED}
        -P ${CMAKE_CURRENT_LIST_DIR}/check_package.cmake)
    # The lintian test (tests/packaging) checks the package this one made.
    set_tests_properties(package_contents PROPERTIES LABELS package TIMEOUT 600
                         FIXTURES_SETUP debian_package)
    set(QUORVANE_PACKAGE_CHECK_DIR ${check_dir})
  endif()
endif()
