# Writes the Windows package: a zip with the window (quorvane.exe), the
# command line (quorvane-cli.exe), README.md, LICENSE and the licence texts of
# what the programs link in (the mingw-w64 runtime and winpthreads, GCC's
# runtime libraries with their exception, CLI11), taken from Debian's
# copyright files of the packages the build used. Each program is checked
# first: built for the package's architecture and needing no DLL but the
# system's.
#
#   cmake -DSOURCE=... -DOUT=...zip -DSTAGE=... -DARCH=i686 -DOBJDUMP=...
#         -DVERSION=2.1 -DWINDOW=...exe -DCLI=...exe [-DSTRIP=...] -P package.cmake
cmake_minimum_required(VERSION 3.22)
foreach(var SOURCE OUT STAGE ARCH OBJDUMP WINDOW CLI VERSION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "package.cmake needs -D${var}=...")
  endif()
endforeach()

if(ARCH STREQUAL "i686")
  set(format "pei-i386")
else()
  set(format "pei-x86-64")
endif()
foreach(program ${WINDOW} ${CLI})
  execute_process(COMMAND ${OBJDUMP} -f ${program} OUTPUT_VARIABLE header RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT header MATCHES "file format ${format}")
    message(FATAL_ERROR "${program} is not a ${format} program")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${OBJDUMP} -DPROGRAM=${program}
                          -P ${SOURCE}/tests/win32/check_imports.cmake
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${program} needs DLLs that are not the system's")
  endif()
endforeach()

# name in the package | Debian's copyright file
set(licences
  "mingw-w64-runtime-and-winpthreads.txt|/usr/share/doc/mingw-w64-${ARCH}-dev/copyright"
  "gcc-runtime-libraries-and-exception.txt|/usr/share/doc/gcc-mingw-w64-base/copyright"
  "CLI11.txt|/usr/share/doc/libcli11-dev/copyright")
if(ARCH STREQUAL "x86_64")
  string(REPLACE "mingw-w64-x86_64-dev" "mingw-w64-x86-64-dev" licences "${licences}")
endif()

set(top quorvane-${VERSION}-windows-${ARCH})
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/${top}/licences)
file(COPY ${WINDOW} ${CLI} ${SOURCE}/README.md ${SOURCE}/LICENSE DESTINATION ${STAGE}/${top})
# The programs go without their symbols (STRIP, when given, names the tool).
if(STRIP)
  foreach(program ${WINDOW} ${CLI})
    get_filename_component(name ${program} NAME)
    execute_process(COMMAND ${STRIP} --strip-all ${STAGE}/${top}/${name} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${STRIP} failed on ${name}")
    endif()
  endforeach()
endif()
foreach(entry IN LISTS licences)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 from)
  if(NOT EXISTS ${from})
    message(FATAL_ERROR "${from} is missing: the package it belongs to is not installed")
  endif()
  file(READ ${from} text)
  file(WRITE ${STAGE}/${top}/licences/${name}
       "Taken from ${from} (Debian's copyright file of the package the build used).\n\n${text}")
endforeach()
file(READ ${STAGE}/${top}/licences/gcc-runtime-libraries-and-exception.txt gcc)
if(NOT gcc MATCHES "GCC RUNTIME LIBRARY EXCEPTION")
  message(FATAL_ERROR "GCC's copyright file lacks the runtime library exception")
endif()

file(REMOVE ${OUT})
file(GLOB_RECURSE members RELATIVE ${STAGE} ${STAGE}/${top}/*)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${OUT} --format=zip -- ${members}
                WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not write ${OUT}")
endif()
list(JOIN members "\n  " listing)
message(STATUS "wrote ${OUT}:\n  ${listing}")
