# What `make install` puts where, and the Debian package made from the same
# rules (`make package`, packaging/cpack.cmake). Included at the end of the
# top-level CMakeLists.txt.
#
# Under the prefix (/usr/local for `make install`, /usr in the package):
#   bin/quorvane, bin/quorvane-cli             the window and the command line
#   lib/quorvane/libquorvane-sim.so            the simulated module
#   lib/quorvane/libquorvane-usb.so            our USB driver as a driver library
#   lib/udev/rules.d/70-quorvane.rules         access to the modules (Linux)
#   share/applications/quorvane.desktop        the window's menu entry (Linux)
#   share/icons/hicolor/64x64/apps/quorvane.png
#   share/doc/quorvane/copyright               the licence
#
# udev reads rules from /usr/lib/udev/rules.d and /usr/local/lib/udev/rules.d
# (and /etc/udev/rules.d); under any other prefix the rule is installed but
# not read.
if(WIN32)
  return()
endif()

include(GNUInstallDirs)

set(QUORVANE_INSTALL_LIBDIR "lib/quorvane" CACHE STRING
    "Where the driver libraries go, relative to the installation prefix")
# Everything the package carries is in this component; install rules
# elsewhere in the tree (if any) stay out of it.
set(QUORVANE_INSTALL_COMPONENT Runtime)

install(TARGETS quorvane-cli
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${QUORVANE_INSTALL_COMPONENT})
if(TARGET quorvane)
  install(TARGETS quorvane
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${QUORVANE_INSTALL_COMPONENT})
endif()
foreach(library quorvane-sim quorvane-usb)
  if(TARGET ${library})
    install(TARGETS ${library}
      LIBRARY DESTINATION ${QUORVANE_INSTALL_LIBDIR} COMPONENT ${QUORVANE_INSTALL_COMPONENT})
  endif()
endforeach()

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # Not under CMAKE_INSTALL_LIBDIR: udev looks in lib/udev, never in a
  # multiarch folder.
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/70-quorvane.rules
    DESTINATION lib/udev/rules.d COMPONENT ${QUORVANE_INSTALL_COMPONENT})
  if(TARGET quorvane)
    # The icon's folder is named by its size, read from the PNG header.
    set(QUORVANE_ICON ${PROJECT_SOURCE_DIR}/ui/icon/quorvane.png)
    file(READ ${QUORVANE_ICON} header OFFSET 16 LIMIT 8 HEX)
    string(SUBSTRING "${header}" 0 8 width_hex)
    string(SUBSTRING "${header}" 8 8 height_hex)
    math(EXPR icon_width "0x${width_hex}")
    math(EXPR icon_height "0x${height_hex}")
    set(QUORVANE_ICON_DIR
        ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${icon_width}x${icon_height}/apps)
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/quorvane.desktop
      DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT ${QUORVANE_INSTALL_COMPONENT})
    install(FILES ${QUORVANE_ICON}
      DESTINATION ${QUORVANE_ICON_DIR} COMPONENT ${QUORVANE_INSTALL_COMPONENT})
  endif()
endif()

# The licence, where a Debian package keeps it.
set(QUORVANE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(QUORVANE_LICENSE_INSTALLED OFF)
if(EXISTS ${QUORVANE_LICENSE})
  set(QUORVANE_LICENSE_INSTALLED ON)
  install(FILES ${QUORVANE_LICENSE} RENAME copyright
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quorvane COMPONENT ${QUORVANE_INSTALL_COMPONENT})
endif()

include(${CMAKE_CURRENT_LIST_DIR}/cpack.cmake)
