# The driver calls as driver/driver_api.h lists them (QV_DRIVER_CALLS), read at
# configure time, and the export lists made from them: the ELF version script
# of a driver library and the .def of a 32-bit Windows driver DLL, whose
# __stdcall names carry the bytes of their parameters (Name@N).

set(QV_DRIVER_API_HEADER ${CMAKE_CURRENT_LIST_DIR}/../driver/driver_api.h)

# Writes <file> only when its text changes, so nothing relinks for nothing.
function(quorvane_write_if_changed file text)
  file(WRITE ${file}.new "${text}")
  configure_file(${file}.new ${file} COPYONLY)
  file(REMOVE ${file}.new)
endfunction()

# quorvane_driver_calls(<names> <sizes>): the calls' exported names (FT_...) in
# the table's order and, in the same order, each one's parameter bytes on a
# 32-bit target (4 a parameter).
function(quorvane_driver_calls names_var sizes_var)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QV_DRIVER_API_HEADER})
  file(READ ${QV_DRIVER_API_HEADER} text)
  string(FIND "${text}" "#define QV_DRIVER_CALLS(X)" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${QV_DRIVER_API_HEADER} has no QV_DRIVER_CALLS list")
  endif()
  string(SUBSTRING "${text}" ${at} -1 text)
  # The macro runs up to the first line that does not end in a backslash.
  string(REGEX MATCH "^([^\n]*\\\\\n)*[^\n]*" list "${text}")
  string(REGEX REPLACE "\\\\\n" " " list "${list}")
  string(REGEX REPLACE "[ \t]+" " " list "${list}")
  string(REGEX MATCHALL "X\\( ?[A-Za-z]+, ?\\([^)]*\\)" entries "${list}")
  set(names)
  set(sizes)
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^X\\( ?([A-Za-z]+),.*" "\\1" name "${entry}")
    string(REGEX REPLACE "^[^(]*\\([^(]*\\(([^)]*)\\)$" "\\1" params "${entry}")
    string(REGEX MATCHALL "," commas "${params}")
    list(LENGTH commas count)
    math(EXPR bytes "(${count} + 1) * 4")
    list(APPEND names FT_${name})
    list(APPEND sizes ${bytes})
  endforeach()
  list(LENGTH names n)
  if(NOT n EQUAL 9)
    message(FATAL_ERROR "QV_DRIVER_CALLS in ${QV_DRIVER_API_HEADER}: found ${n} calls, not nine")
  endif()
  set(${names_var} ${names} PARENT_SCOPE)
  set(${sizes_var} ${sizes} PARENT_SCOPE)
endfunction()

# quorvane_version_script(<file> [EXTRA name...]): an ELF version script that
# exports the driver calls and the extra names, and hides everything else.
function(quorvane_version_script file)
  cmake_parse_arguments(ARG "" "" "EXTRA" ${ARGN})
  quorvane_driver_calls(names sizes)
  set(body "/* The driver library's exports, made from the list of driver calls. */\n{\n  global:\n")
  foreach(name IN LISTS names ARG_EXTRA)
    string(APPEND body "    ${name};\n")
  endforeach()
  string(APPEND body "  local:\n    *;\n};\n")
  quorvane_write_if_changed(${file} "${body}")
endfunction()

# quorvane_stdcall_def(<file> <library> [EXTRA name@bytes...]): a .def that
# exports the driver calls and the extra names undecorated from their
# __stdcall forms.
function(quorvane_stdcall_def file library)
  cmake_parse_arguments(ARG "" "" "EXTRA" ${ARGN})
  quorvane_driver_calls(names sizes)
  set(body "; The exports of ${library}, made from the list of driver calls: the\n")
  string(APPEND body "; undecorated names of the __stdcall functions.\nLIBRARY ${library}\nEXPORTS\n")
  foreach(name bytes IN ZIP_LISTS names sizes)
    string(APPEND body "    ${name} = ${name}@${bytes}\n")
  endforeach()
  foreach(extra IN LISTS ARG_EXTRA)
    string(REGEX REPLACE "@.*" "" name "${extra}")
    string(APPEND body "    ${name} = ${extra}\n")
  endforeach()
  quorvane_write_if_changed(${file} "${body}")
endfunction()
