# Checks that a driver DLL exports the nine driver calls under their plain
# names, and no name in the decorated __stdcall form (_Name@N or Name@N).
# Usage: cmake -DOBJDUMP=... -DLIBRARY=... -P check_exports.cmake
cmake_minimum_required(VERSION 3.22)
set(expected FT_Close FT_GetQueueStatus FT_ListDevices FT_OpenEx FT_Read
             FT_ResetDevice FT_SetBaudRate FT_SetBitMode FT_Write)

execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY}
  OUTPUT_VARIABLE dump RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${LIBRARY} failed: ${err}")
endif()

# The name pointer table: a header line, then lines like "	[   0] FT_Close"
# up to the next blank line.
set(header "[Ordinal/Name Pointer] Table")
string(FIND "${dump}" "${header}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${LIBRARY} has no export name table")
endif()
string(LENGTH "${header}" header_length)
math(EXPR at "${at} + ${header_length}")
string(SUBSTRING "${dump}" ${at} -1 table)
string(FIND "${table}" "\n\n" end)
if(NOT end EQUAL -1)
  string(SUBSTRING "${table}" 0 ${end} table)
endif()
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" rows "${table}")
set(exported)
foreach(row IN LISTS rows)
  string(REGEX REPLACE ".* ([^ ]+)$" "\\1" name "${row}")
  list(APPEND exported "${name}")
endforeach()

set(problems)
foreach(name IN LISTS expected)
  if(NOT name IN_LIST exported)
    list(APPEND problems "${name} is not exported")
  endif()
endforeach()
foreach(name IN LISTS exported)
  if(name MATCHES "@" OR name MATCHES "^_FT_")
    list(APPEND problems "${name} is exported decorated")
  endif()
endforeach()
if(problems)
  list(JOIN problems "; " text)
  message(FATAL_ERROR "${LIBRARY}: ${text} (exports: ${exported})")
endif()
message(STATUS "${LIBRARY} exports the nine driver calls undecorated")
