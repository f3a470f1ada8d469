# The test package_contents: builds the Debian package into a folder of its
# own (cpack, so whatever `make package` would ship) and checks it with
# dpkg-deb: exactly the expected files where the system looks for them, the
# programs executable, the package's name, version and architecture, its
# dependencies as dpkg-shlibdeps found them, and that the packaged command
# line runs, the desktop entry names a program and an icon the package has,
# and the changelog and the AppStream metadata name this version. The manual
# is there as Markdown and (with cmark) as HTML, and every place of
# documentation the packaged programs point to (a manual page "NAME(1)", a
# path under /usr/share/doc/quorvane/) is in the package; none points to a
# README, which the package does not carry.
#
#   cmake -DCPACK_COMMAND=... -DCPACK_CONFIG=.../CPackConfig.cmake -DDPKG_DEB=...
#         -DOUT_DIR=... -DVERSION=... -DLIBDIR=lib/quorvane -DICON_DIRS=...
#         -DMANUAL_PAGES=... -DMANUAL_SOURCES=... -DMANUAL_PICTURES=...
#         -DMANUAL_HTML=CMARK|CMARK-NOTFOUND -DCHANGELOG=... -DWINDOW=0|1 -DSIM=0|1 -DUSB=0|1
#         -DLICENSE=ON|OFF -P check_package.cmake
cmake_minimum_required(VERSION 3.22)

set(problems "")
macro(problem text)
  string(APPEND problems "  - ${text}\n")
endmacro()

function(run out)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command} failed (${rc}):\n${text}${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# ---- build it ----
file(REMOVE_RECURSE "${OUT_DIR}")
file(MAKE_DIRECTORY "${OUT_DIR}")
run(cpack_output "${CPACK_COMMAND}" --config "${CPACK_CONFIG}" -G DEB -B "${OUT_DIR}")
file(GLOB debs "${OUT_DIR}/*.deb")
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "cpack made ${count} .deb files in ${OUT_DIR}, not one:\n${cpack_output}")
endif()
message(STATUS "checking ${debs}")

# ---- the files ----
set(usr_lib "./usr/${LIBDIR}")
set(expected_files ./usr/bin/quorvane-cli ./usr/lib/udev/rules.d/70-quorvane.rules
    ./usr/share/doc/quorvane/changelog.gz
    ./usr/share/bash-completion/completions/quorvane-cli
    ./usr/share/zsh/vendor-completions/_quorvane-cli
    ./usr/share/fish/vendor_completions.d/quorvane-cli.fish)
foreach(page IN LISTS MANUAL_PAGES)
  get_filename_component(name "${page}" NAME)
  list(APPEND expected_files ./usr/share/man/man1/${name})
endforeach()
set(doc ./usr/share/doc/quorvane)
if(NOT MANUAL_SOURCES)
  problem("the build names no page of the manual (docs/manual/*.md)")
endif()
foreach(page IN LISTS MANUAL_SOURCES)
  get_filename_component(name "${page}" NAME_WE)
  list(APPEND expected_files ${doc}/manual/${name}.md)
  if(MANUAL_HTML)
    list(APPEND expected_files ${doc}/manual/${name}.html)
  endif()
endforeach()
foreach(picture IN LISTS MANUAL_PICTURES)
  get_filename_component(name "${picture}" NAME)
  list(APPEND expected_files ${doc}/${name})
endforeach()
set(programs ./usr/bin/quorvane-cli)
set(metainfo ./usr/share/metainfo/org.quorvane.quorvane.metainfo.xml)
if(WINDOW)
  list(APPEND expected_files ./usr/bin/quorvane ./usr/share/applications/quorvane.desktop
       ./usr/share/mime/packages/quorvane.xml ${metainfo}
       ./usr/share/icons/hicolor/scalable/apps/quorvane.svg)
  foreach(dir IN LISTS ICON_DIRS)
    list(APPEND expected_files ./usr/${dir}/quorvane.png)
  endforeach()
  list(APPEND programs ./usr/bin/quorvane)
endif()
if(SIM)
  list(APPEND expected_files ${usr_lib}/libquorvane-sim.so)
endif()
if(USB)
  list(APPEND expected_files ${usr_lib}/libquorvane-usb.so)
endif()
if(LICENSE)
  list(APPEND expected_files ./usr/share/doc/quorvane/copyright)
endif()

run(contents "${DPKG_DEB}" --contents "${debs}")
string(REPLACE "\n" ";" lines "${contents}")
set(files "")
foreach(line IN LISTS lines)
  # "-rwxr-xr-x root/root  123456 2024-01-01 00:00 ./usr/bin/quorvane-cli"
  if(line MATCHES "^([-dl][-rwxsStT]+) +([^ ]+) +[0-9]+ +[^ ]+ +[^ ]+ +(\\./[^ ]*)")
    set(mode "${CMAKE_MATCH_1}")
    set(owner "${CMAKE_MATCH_2}")
    set(path "${CMAKE_MATCH_3}")
    if(NOT owner STREQUAL "root/root")
      problem("${path} is owned by ${owner}, not root/root")
    endif()
    if(mode MATCHES "^-")
      list(APPEND files "${path}")
      if(path IN_LIST programs AND NOT mode STREQUAL "-rwxr-xr-x")
        problem("${path} has mode ${mode}, not -rwxr-xr-x")
      endif()
      if(NOT path IN_LIST programs AND mode MATCHES "w.*w")
        problem("${path} is writable by others than its owner (${mode})")
      endif()
    endif()
  elseif(NOT line STREQUAL "")
    problem("dpkg-deb --contents printed a line this check does not understand: ${line}")
  endif()
endforeach()
foreach(path IN LISTS expected_files)
  if(NOT path IN_LIST files)
    problem("${path} is missing")
  endif()
endforeach()
foreach(path IN LISTS files)
  if(NOT path IN_LIST expected_files)
    problem("${path} is in the package but not expected")
  endif()
endforeach()

# ---- the control fields ----
run(info "${DPKG_DEB}" --info "${debs}")
run(architecture dpkg --print-architecture)
string(STRIP "${architecture}" architecture)
foreach(field "Package: quorvane" "Version: ${VERSION}" "Architecture: ${architecture}")
  if(NOT info MATCHES "\n ${field}\n")
    problem("the control file has no \"${field}\"")
  endif()
endforeach()
if(NOT info MATCHES "\n Depends: ([^\n]+)\n")
  problem("the control file has no Depends field")
else()
  set(depends "${CMAKE_MATCH_1}")
  # What the programs link: the C and C++ runtimes, libusb for the built-in
  # USB driver, Qt for the window.
  set(needed libc6 libstdc\\+\\+6)
  if(USB)
    list(APPEND needed libusb-1\\.0-0)
  endif()
  if(WINDOW)
    list(APPEND needed libqt6widgets6 libqt6gui6 libqt6core6)
  endif()
  foreach(package IN LISTS needed)
    if(NOT depends MATCHES "(^|, )${package}( |,|$)")
      problem("Depends lacks ${package}: ${depends}")
    endif()
  endforeach()
  if(depends MATCHES "-dev( |,|$)")
    problem("Depends names a development package: ${depends}")
  endif()
endif()

# ---- unpacked: the command line runs, the desktop entry fits ----
set(root "${OUT_DIR}/root")
run(ignored "${DPKG_DEB}" -x "${debs}" "${root}")
execute_process(COMMAND "${root}/usr/bin/quorvane-cli" --version
  RESULT_VARIABLE rc OUTPUT_VARIABLE version_text ERROR_VARIABLE version_err)
if(NOT rc EQUAL 0 OR NOT version_text MATCHES "${VERSION}")
  problem("the packaged quorvane-cli --version gave ${rc}: ${version_text}${version_err}")
endif()
# The packaged command line finds the simulated module in lib/quorvane/.
execute_process(COMMAND "${root}/usr/bin/quorvane-cli" --simulate list
  RESULT_VARIABLE rc OUTPUT_VARIABLE sim_list ERROR_VARIABLE sim_err)
if(NOT rc EQUAL 0 OR NOT sim_list MATCHES "Quorvane Sim A")
  problem("the packaged quorvane-cli --simulate list gave ${rc}: ${sim_list}${sim_err}")
endif()
if(WINDOW)
  file(STRINGS "${root}/usr/share/applications/quorvane.desktop" entry REGEX "^(Exec|Icon)=")
  if(NOT "Exec=quorvane %f" IN_LIST entry OR NOT EXISTS "${root}/usr/bin/quorvane")
    problem("the desktop entry does not start the packaged program with the file: ${entry}")
  endif()
  if(NOT "Icon=quorvane" IN_LIST entry OR NOT EXISTS "${root}/usr/share/icons/hicolor/scalable/apps/quorvane.svg")
    problem("the desktop entry's icon is not in the package: ${entry}")
  endif()
  file(READ "${root}/${metainfo}" text)
  if(NOT text MATCHES "<release version=\"${VERSION}\"")
    problem("the AppStream metadata has no release ${VERSION}")
  endif()
endif()
# ---- the documentation the programs point to ----
# Their texts as the binaries hold them: every manual page named "NAME(1)"
# and every path under /usr/share/doc/quorvane/ is in the package, and no text
# sends the reader to a README.
set(texts_from ${programs})
foreach(library libquorvane-sim.so libquorvane-usb.so)
  if(EXISTS "${root}/${usr_lib}/${library}")
    list(APPEND texts_from ${usr_lib}/${library})
  endif()
endforeach()
set(references "")
foreach(binary IN LISTS texts_from)
  file(STRINGS "${root}/${binary}" found REGEX "[a-z]\\(1\\)|/usr/share/doc/quorvane|README")
  foreach(text IN LISTS found)
    if(text MATCHES "README")
      problem("${binary} points to a README, which is not installed: ${text}")
    endif()
    string(REGEX MATCHALL "[a-z][a-z0-9-]*\\(1\\)" pages "${text}")
    foreach(page IN LISTS pages)
      string(REGEX REPLACE "\\(1\\)$" "" name "${page}")
      list(APPEND references "${page}")
      if(NOT ./usr/share/man/man1/${name}.1.gz IN_LIST files)
        problem("${binary} points to the manual page ${page}, which the package lacks: ${text}")
      endif()
    endforeach()
    string(REGEX MATCHALL "/usr/share/doc/quorvane/[A-Za-z0-9_./-]*" paths "${text}")
    foreach(path IN LISTS paths)
      string(REGEX REPLACE "[.]$" "" path "${path}")
      list(APPEND references "${path}")
      set(there NO)
      foreach(file IN LISTS files)
        if(file STREQUAL ".${path}" OR (path MATCHES "/$" AND file MATCHES "^[.]${path}"))
          set(there YES)
        endif()
      endforeach()
      if(NOT there)
        problem("${binary} points to ${path}, which the package lacks: ${text}")
      endif()
    endforeach()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES references)
if(NOT "quorvane-cli(1)" IN_LIST references)
  problem("no packaged program names quorvane-cli(1) (read: ${references})")
endif()
message(STATUS "documentation the programs point to: ${references}")

# The changelog's latest entry is this version; the packaged one is the same text.
execute_process(COMMAND gzip -dc "${root}/usr/share/doc/quorvane/changelog.gz"
  RESULT_VARIABLE rc OUTPUT_VARIABLE packaged_changelog)
file(READ "${CHANGELOG}" changelog)
if(NOT rc EQUAL 0 OR NOT packaged_changelog STREQUAL changelog)
  problem("the packaged changelog.gz is not packaging/changelog (gzip: ${rc})")
endif()
if(NOT changelog MATCHES "^quorvane \\(${VERSION}\\) ")
  problem("the changelog's latest entry is not version ${VERSION}")
endif()

if(problems)
  message(FATAL_ERROR "The Debian package ${debs} is not right:\n${problems}"
                      "dpkg-deb --contents:\n${contents}\ndpkg-deb --info:\n${info}")
endif()
message(STATUS "the package is right:\n${contents}${info}")
