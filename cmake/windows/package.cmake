# Writes the Windows packages of one architecture beside the build folder:
# quorvane-VERSION-windows-ARCH.zip and the per-user setup
# quorvane-VERSION-windows-ARCH-setup.exe (made with NSIS,
# packaging/windows/quorvane.nsi), both with the same files:
#
#   quorvane.exe, quorvane-cli.exe      the programs, without their symbols
#   the simulated module's DLL          with its bench files in benches\
#   README.txt                          packaging/windows/README-windows.txt
#   LICENSE.txt                         LICENSE
#   licences\                           the licence texts of what the programs
#                                       and the DLL link in, from Debian's
#                                       copyright files of the packages the
#                                       build used, and which program has which
#   manual\                             every file under docs/manual/
#
# Text files go out with CRLF line ends, as Windows' editors show them. Each
# program and the DLL are checked first: built for the package's architecture
# and needing no DLL but the system's.
#
#   cmake -DSOURCE=... -DOUT_DIR=... -DSTAGE=... -DARCH=i686 -DOBJDUMP=...
#         -DVERSION=2.1 -DVERSION_DOTS=2.1.0.0 -DWINDOW=...exe -DCLI=...exe
#         -DSIM=...dll -DICON=...ico -DMAKENSIS=... [-DSTRIP=...]
#         [-DMANUAL=a.md|b/c.png] -P package.cmake
#
# MANUAL lists the manual's files relative to docs/manual, separated by |.
cmake_minimum_required(VERSION 3.22)
foreach(var SOURCE OUT_DIR STAGE ARCH OBJDUMP WINDOW CLI SIM ICON VERSION VERSION_DOTS)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "package.cmake needs -D${var}=...")
  endif()
endforeach()
if(NOT MAKENSIS)
  message(FATAL_ERROR "makensis (NSIS) is missing: it makes the setup; install the package nsis "
                      "(scripts/install-deps.sh windows)")
endif()

if(ARCH STREQUAL "i686")
  set(format "pei-i386")
  set(arch_words "32-bit")
else()
  set(format "pei-x86-64")
  set(arch_words "64-bit")
endif()
foreach(binary ${WINDOW} ${CLI} ${SIM})
  execute_process(COMMAND ${OBJDUMP} -f ${binary} OUTPUT_VARIABLE header RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT header MATCHES "file format ${format}")
    message(FATAL_ERROR "${binary} is not a ${format} file")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${OBJDUMP} -DPROGRAM=${binary}
                          -P ${SOURCE}/tests/win32/check_imports.cmake
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${binary} needs DLLs that are not the system's")
  endif()
endforeach()

# Writes TEXT to PATH with CRLF line ends (whatever ends its lines now).
function(write_crlf path text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${path} "${text}")
endfunction()
function(copy_crlf from to)
  file(READ ${from} text)
  write_crlf(${to} "${text}")
endfunction()

set(top quorvane-${VERSION}-windows-${ARCH})
set(payload ${STAGE}/${top})
set(includes ${STAGE}/installer)
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${payload}/licences ${payload}/benches ${includes})

# The programs and the DLL, without their symbols (STRIP, when given, names
# the tool).
file(COPY ${WINDOW} ${CLI} ${SIM} DESTINATION ${payload})
if(STRIP)
  foreach(binary ${WINDOW} ${CLI} ${SIM})
    get_filename_component(name ${binary} NAME)
    execute_process(COMMAND ${STRIP} --strip-all ${payload}/${name} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${STRIP} failed on ${name}")
    endif()
  endforeach()
endif()

file(GLOB benches ${SOURCE}/benches/*.json)
if(NOT benches)
  message(FATAL_ERROR "no bench files in ${SOURCE}/benches")
endif()
file(COPY ${benches} DESTINATION ${payload}/benches)

file(READ ${SOURCE}/packaging/windows/README-windows.txt readme)
set(ARCH_WORDS ${arch_words})
# The simulated module's file name, in the README's column of names.
get_filename_component(SIM_DLL ${SIM} NAME)
string(LENGTH "${SIM_DLL}" length)
foreach(i RANGE ${length} 19)
  string(APPEND SIM_DLL " ")
endforeach()
string(CONFIGURE "${readme}" readme @ONLY)
write_crlf(${payload}/README.txt "${readme}")
copy_crlf(${SOURCE}/LICENSE ${payload}/LICENSE.txt)

# The manual: its Markdown files as text, anything else (pictures) as it is.
if(MANUAL)
  string(REPLACE "|" ";" manual "${MANUAL}")
  foreach(page IN LISTS manual)
    set(from ${SOURCE}/docs/manual/${page})
    if(NOT EXISTS ${from})
      message(FATAL_ERROR "${from} is gone: configure the build again to read docs/manual afresh")
    endif()
    get_filename_component(dir ${payload}/manual/${page} DIRECTORY)
    file(MAKE_DIRECTORY ${dir})
    if(page MATCHES "\\.md$")
      copy_crlf(${from} ${payload}/manual/${page})
    else()
      file(COPY ${from} DESTINATION ${dir})
    endif()
  endforeach()
endif()

# What is linked into each program: the compiler's runtime into all of them
# (cmake/mingw-common.cmake links it statically), CLI11 into the command
# line, nlohmann/json into the command line (--json) and the simulated
# module (its benches).
# name in the package | Debian's copyright file | what has it
set(licences
  "mingw-w64-runtime-and-winpthreads.txt|/usr/share/doc/mingw-w64-${ARCH}-dev/copyright|quorvane.exe, quorvane-cli.exe, SIM"
  "gcc-runtime-libraries-and-exception.txt|/usr/share/doc/gcc-mingw-w64-base/copyright|quorvane.exe, quorvane-cli.exe, SIM"
  "CLI11.txt|/usr/share/doc/libcli11-dev/copyright|quorvane-cli.exe"
  "nlohmann-json.txt|/usr/share/doc/nlohmann-json3-dev/copyright|quorvane-cli.exe, SIM")
if(ARCH STREQUAL "x86_64")
  string(REPLACE "mingw-w64-x86_64-dev" "mingw-w64-x86-64-dev" licences "${licences}")
endif()
get_filename_component(sim_name ${SIM} NAME)
string(REPLACE "SIM" "${sim_name}" licences "${licences}")
string(CONCAT index "The licences of the parts that the programs contain (all linked in, so the\n"
                    "programs need no DLL but the system's and the driver's):\n\n")
foreach(entry IN LISTS licences)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 from)
  list(GET entry 2 users)
  if(NOT EXISTS ${from})
    message(FATAL_ERROR "${from} is missing: the package it belongs to is not installed")
  endif()
  file(READ ${from} text)
  write_crlf(${payload}/licences/${name}
             "Taken from ${from} (Debian's copyright file of the package the build used).\n\n${text}")
  string(APPEND index "  ${name}\n      in ${users}\n")
endforeach()
string(APPEND index "\nQuorvane itself: ../LICENSE.txt (MIT).\n")
write_crlf(${payload}/licences/README.txt "${index}")
file(READ ${payload}/licences/gcc-runtime-libraries-and-exception.txt gcc)
if(NOT gcc MATCHES "GCC RUNTIME LIBRARY EXCEPTION")
  message(FATAL_ERROR "GCC's copyright file lacks the runtime library exception")
endif()

file(MAKE_DIRECTORY ${OUT_DIR})
set(zip ${OUT_DIR}/${top}.zip)
file(REMOVE ${zip})
file(GLOB_RECURSE members RELATIVE ${STAGE} ${payload}/*)
list(SORT members)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${zip} --format=zip -- ${members}
                WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not write ${zip}")
endif()
list(JOIN members "\n  " listing)
message(STATUS "wrote ${zip}:\n  ${listing}")

# The setup: File lines for every member, in its folder, and the
# uninstaller's Delete lines for the same files, then the folders, deepest
# first.
set(install_lines)
set(remove_lines)
set(folders)
set(current_dir "-")
foreach(member IN LISTS members)
  file(RELATIVE_PATH inside ${payload} ${STAGE}/${member})
  string(REPLACE "$" "$$" inside "${inside}")
  string(REPLACE "/" "\\" windows_path "${inside}")
  get_filename_component(dir "${inside}" DIRECTORY)
  if(NOT dir STREQUAL current_dir)
    set(current_dir "${dir}")
    string(REPLACE "/" "\\" windows_dir "${dir}")
    if(dir STREQUAL "")
      string(APPEND install_lines "SetOutPath \"$INSTDIR\"\n")
    else()
      string(APPEND install_lines "SetOutPath \"$INSTDIR\\${windows_dir}\"\n")
      # Every folder on the way, for the RMDir lines.
      set(walk "${dir}")
      while(NOT walk STREQUAL "")
        list(APPEND folders "${walk}")
        get_filename_component(walk "${walk}" DIRECTORY)
      endwhile()
    endif()
  endif()
  string(REPLACE "$" "$$" source_path "${member}")
  string(APPEND install_lines "File \"${source_path}\"\n")
  string(APPEND remove_lines "Delete \"$INSTDIR\\${windows_path}\"\n")
endforeach()
list(REMOVE_DUPLICATES folders)
# Deepest first: a key of three digits that falls with each level.
set(keyed)
foreach(folder IN LISTS folders)
  string(REGEX REPLACE "[^/]" "" slashes "${folder}")
  string(LENGTH "${slashes}" depth)
  math(EXPR key "900 - ${depth}")
  list(APPEND keyed "${key}|${folder}")
endforeach()
list(SORT keyed)
foreach(entry IN LISTS keyed)
  string(REGEX REPLACE "^[0-9]+\\|" "" folder "${entry}")
  string(REPLACE "/" "\\" windows_dir "${folder}")
  string(APPEND remove_lines "RMDir \"$INSTDIR\\${windows_dir}\"\n")
endforeach()
file(WRITE ${includes}/files.nsh "; The setup's files (written by cmake/windows/package.cmake).\n${install_lines}")
file(WRITE ${includes}/unfiles.nsh
     "; The files and folders the setup made (written by cmake/windows/package.cmake).\n${remove_lines}")
file(COPY ${ICON} DESTINATION ${includes})
get_filename_component(icon_name ${ICON} NAME)
if(NOT icon_name STREQUAL "quorvane.ico")
  file(RENAME ${includes}/${icon_name} ${includes}/quorvane.ico)
endif()

set(setup_name ${top}-setup.exe)
set(setup ${OUT_DIR}/${setup_name})
file(REMOVE ${setup})
execute_process(
  COMMAND ${MAKENSIS} -NOCD -V2 -DVERSION=${VERSION} -DVERSION_DOTS=${VERSION_DOTS} -DARCH=${ARCH}
          -DPAYLOAD=${top} -DINCLUDES=installer -DOUTFILE=${setup} -DOUTNAME=${setup_name}
          ${SOURCE}/packaging/windows/quorvane.nsi
  WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT EXISTS ${setup})
  message(FATAL_ERROR "makensis could not make ${setup}:\n${out}")
endif()
message(STATUS "wrote ${setup}")
