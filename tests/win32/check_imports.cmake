# Checks that a program imports only DLLs that every Windows system has: the
# compiler's runtime (libgcc, libstdc++, winpthread) must be linked in, and no
# other DLL may be needed beside the program (the driver library is loaded at
# run time, not imported).
# Usage: cmake -DOBJDUMP=... -DPROGRAM=... -P check_imports.cmake
cmake_minimum_required(VERSION 3.22)
set(system_dlls
  kernel32.dll user32.dll gdi32.dll comctl32.dll comdlg32.dll shell32.dll advapi32.dll
  msvcrt.dll ole32.dll oleaut32.dll shlwapi.dll uxtheme.dll version.dll ws2_32.dll)

execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM}
  OUTPUT_VARIABLE dump RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${PROGRAM} failed: ${err}")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${dump}")
if(NOT lines)
  message(FATAL_ERROR "${PROGRAM} imports no DLL at all: not a program objdump can read?")
endif()
set(imported)
set(foreign)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "DLL Name: *" "" dll "${line}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" lower)
  list(APPEND imported "${dll}")
  # The API sets (api-ms-win-...) are the system's own names for its DLLs.
  if(NOT lower IN_LIST system_dlls AND NOT lower MATCHES "^api-ms-win-")
    list(APPEND foreign "${dll}")
  endif()
endforeach()
if(foreign)
  list(JOIN foreign ", " text)
  message(FATAL_ERROR "${PROGRAM} needs DLLs that are not the system's: ${text}")
endif()
list(JOIN imported ", " text)
message(STATUS "${PROGRAM} imports system DLLs only: ${text}")
