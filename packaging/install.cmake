# What `make install` puts where, and the Debian package made from the same
# rules (`make package`, packaging/cpack.cmake). Included at the end of the
# top-level CMakeLists.txt.
#
# Under the prefix (/usr/local for `make install`, /usr in the package):
#   bin/quorvane, bin/quorvane-cli             the window and the command line
#   lib/quorvane/libquorvane-sim.so            the simulated module
#   lib/quorvane/libquorvane-usb.so            our USB driver as a driver library
#   lib/udev/rules.d/70-quorvane.rules         access to the modules (Linux)
#   share/man/man1/quorvane.1.gz, quorvane-cli.1.gz   the manual pages
#   share/bash-completion/completions/quorvane-cli    completion for bash,
#   share/zsh/vendor-completions/_quorvane-cli        zsh (site-functions
#                                              outside /usr, where zsh looks),
#   share/fish/vendor_completions.d/quorvane-cli.fish and fish
# and on Linux, for the window:
#   share/applications/quorvane.desktop        its menu entry; opens .rbf files
#   share/mime/packages/quorvane.xml           the type of .rbf files
#   share/metainfo/org.quorvane.quorvane.metainfo.xml  for software centres
#   share/icons/hicolor/NxN/apps/quorvane.png  its icon, 16 to 256 pixels,
#   share/icons/hicolor/scalable/apps/quorvane.svg  and drawn to any size
# and
#   share/doc/quorvane/copyright, changelog.gz the licence and the changes
#   share/doc/quorvane/manual/*.md, *.html     the manual, and as HTML pages
#   share/doc/quorvane/*.png                   the pictures it shows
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

# The changelog's latest entry names the release: its version (which must be
# the project's), the maintainer of the package and the date the manual pages
# carry.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog)
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog changelog_lines)
list(GET changelog_lines 0 changelog_head)
if(NOT changelog_head MATCHES "^quorvane \\(([^)]+)\\)")
  message(FATAL_ERROR "packaging/changelog does not start with \"quorvane (VERSION)\": ${changelog_head}")
endif()
set(QUORVANE_CHANGELOG_VERSION ${CMAKE_MATCH_1})
if(NOT QUORVANE_CHANGELOG_VERSION STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog's latest entry is version ${QUORVANE_CHANGELOG_VERSION}, "
                      "the project is ${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION}")
endif()
# The AppStream metadata's newest release is the same version.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/org.quorvane.quorvane.metainfo.xml)
file(READ ${CMAKE_CURRENT_LIST_DIR}/org.quorvane.quorvane.metainfo.xml QUORVANE_METAINFO)
if(NOT QUORVANE_METAINFO MATCHES "<release version=\"([^\"]+)\"")
  message(FATAL_ERROR "packaging/org.quorvane.quorvane.metainfo.xml names no release")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/org.quorvane.quorvane.metainfo.xml's newest release is "
                      "${CMAKE_MATCH_1}, the project is ${PROJECT_VERSION}: add a release")
endif()
foreach(line IN LISTS changelog_lines)
  if(line MATCHES "^ -- (.+ <[^>]+>)  (.+)$")
    set(QUORVANE_CHANGELOG_MAINTAINER "${CMAKE_MATCH_1}")
    set(QUORVANE_CHANGELOG_DATE "${CMAKE_MATCH_2}")
    break()
  endif()
endforeach()
set(QUORVANE_RELEASE_EPOCH "")
if(QUORVANE_CHANGELOG_DATE AND NOT WIN32)
  execute_process(COMMAND date -u -d "${QUORVANE_CHANGELOG_DATE}" +%s
    OUTPUT_VARIABLE QUORVANE_RELEASE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()

# The manual pages and the changelog are kept compressed, as Debian does.
find_program(QUORVANE_GZIP gzip)

# The manual pages, made from the programs' help at build time (not in the
# sanitizer build, whose programs are not the ones to ship).
if(NOT QUORVANE_SANITIZE)
  include(${CMAKE_CURRENT_LIST_DIR}/manual.cmake)
  if(QUORVANE_MANUAL_PAGES)
    install(FILES ${QUORVANE_MANUAL_PAGES}
      DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${QUORVANE_INSTALL_COMPONENT})
  endif()
endif()

# Shell completion of quorvane-cli.
set(completion ${CMAKE_CURRENT_LIST_DIR}/completion)
install(FILES ${completion}/quorvane-cli.bash RENAME quorvane-cli
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  COMPONENT ${QUORVANE_INSTALL_COMPONENT})
install(FILES ${completion}/quorvane-cli.fish
  DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d
  COMPONENT ${QUORVANE_INSTALL_COMPONENT})
# zsh reads the packages' completions from /usr/share/zsh/vendor-completions
# and the local ones from /usr/local/share/zsh/site-functions. The prefix is
# known only when installing (the package is made under /usr).
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(quorvane_zsh_dir vendor-completions)
  else()
    set(quorvane_zsh_dir site-functions)
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/zsh/\${quorvane_zsh_dir}\"
       TYPE FILE FILES \"${completion}/_quorvane-cli\")
  " COMPONENT ${QUORVANE_INSTALL_COMPONENT})

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  # Not under CMAKE_INSTALL_LIBDIR: udev looks in lib/udev, never in a
  # multiarch folder.
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/70-quorvane.rules
    DESTINATION lib/udev/rules.d COMPONENT ${QUORVANE_INSTALL_COMPONENT})
  if(TARGET quorvane)
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/quorvane.desktop
      DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT ${QUORVANE_INSTALL_COMPONENT})
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/quorvane-mime.xml RENAME quorvane.xml
      DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages COMPONENT ${QUORVANE_INSTALL_COMPONENT})
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/org.quorvane.quorvane.metainfo.xml
      DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT ${QUORVANE_INSTALL_COMPONENT})
    # Each picture goes to the folder of its size, read from its PNG header
    # (ui/icon/make_icon.py draws them).
    set(QUORVANE_ICON_DIRS "")
    file(GLOB icons ${PROJECT_SOURCE_DIR}/ui/icon/quorvane*.png)
    foreach(icon IN LISTS icons)
      file(READ ${icon} header OFFSET 16 LIMIT 8 HEX)
      string(SUBSTRING "${header}" 0 8 width_hex)
      string(SUBSTRING "${header}" 8 8 height_hex)
      math(EXPR icon_width "0x${width_hex}")
      math(EXPR icon_height "0x${height_hex}")
      set(icon_dir ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${icon_width}x${icon_height}/apps)
      list(APPEND QUORVANE_ICON_DIRS ${icon_dir})
      install(FILES ${icon} RENAME quorvane.png
        DESTINATION ${icon_dir} COMPONENT ${QUORVANE_INSTALL_COMPONENT})
    endforeach()
    install(FILES ${PROJECT_SOURCE_DIR}/ui/icon/quorvane.svg
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
      COMPONENT ${QUORVANE_INSTALL_COMPONENT})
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

# The changes, as Debian keeps them: compressed, without a time stamp.
if(QUORVANE_GZIP)
  set(changelog_gz ${PROJECT_BINARY_DIR}/doc/changelog.gz)
  add_custom_command(OUTPUT ${changelog_gz}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_LIST_DIR}/changelog ${PROJECT_BINARY_DIR}/doc/changelog
    COMMAND ${QUORVANE_GZIP} -9 -n -f ${PROJECT_BINARY_DIR}/doc/changelog
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog
    COMMENT "Compressing the changelog"
    VERBATIM)
  add_custom_target(changelog ALL DEPENDS ${changelog_gz})
  install(FILES ${changelog_gz}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quorvane COMPONENT ${QUORVANE_INSTALL_COMPONENT})
endif()

# The manual (docs/manual/), as written and as HTML pages that cmark renders
# at build time, with the pictures its pages show (one folder up, as in the
# source tree). Without cmark the HTML pages are left out.
file(GLOB QUORVANE_MANUAL_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/manual/*.md)
file(GLOB QUORVANE_MANUAL_PICTURES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.png)
set(QUORVANE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/quorvane)
install(FILES ${QUORVANE_MANUAL_SOURCES}
  DESTINATION ${QUORVANE_DOC_DIR}/manual COMPONENT ${QUORVANE_INSTALL_COMPONENT})
install(FILES ${QUORVANE_MANUAL_PICTURES}
  DESTINATION ${QUORVANE_DOC_DIR} COMPONENT ${QUORVANE_INSTALL_COMPONENT})
find_program(QUORVANE_CMARK cmark)
set(QUORVANE_MANUAL_HTML "")
if(QUORVANE_CMARK)
  foreach(page IN LISTS QUORVANE_MANUAL_SOURCES)
    get_filename_component(name "${page}" NAME_WE)
    set(html ${PROJECT_BINARY_DIR}/doc/manual/${name}.html)
    add_custom_command(OUTPUT ${html}
      COMMAND ${CMAKE_COMMAND} -DCMARK=${QUORVANE_CMARK} -DIN=${page} -DOUT=${html}
              -P ${CMAKE_CURRENT_LIST_DIR}/manual_html.cmake
      DEPENDS ${page} ${CMAKE_CURRENT_LIST_DIR}/manual_html.cmake
      COMMENT "Rendering the manual's page ${name}.md as HTML"
      VERBATIM)
    list(APPEND QUORVANE_MANUAL_HTML ${html})
  endforeach()
  add_custom_target(manual_html ALL DEPENDS ${QUORVANE_MANUAL_HTML})
  install(FILES ${QUORVANE_MANUAL_HTML}
    DESTINATION ${QUORVANE_DOC_DIR}/manual COMPONENT ${QUORVANE_INSTALL_COMPONENT})
else()
  message(STATUS "cmark not found: the manual is installed without its HTML pages "
                 "(scripts/install-deps.sh installs cmark)")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/cpack.cmake)
