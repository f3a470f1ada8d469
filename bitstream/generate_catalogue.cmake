# Turns the catalogue's data (families.csv, parts.csv) into the C++ tables that
# bitstream.h includes. Every row is checked: a row that does not fit stops the
# configuration with the file, the line and what is wrong.
#
#   quorvane_generate_catalogue(FAMILIES <csv> PARTS <csv> OUTPUT <header>)
#
# The header is rewritten only when its text changes, so re-running CMake does
# not rebuild what includes it.

set(_qv_bound_tokens tCFG tCF2ST1 tST2CK fMAX init)
set(_qv_bound_bits kBoundTcfg kBoundTcf2st1 kBoundTst2ck kBoundFmax kBoundInitCycles)

# The data lines of a CSV file as "<line number>|<text>", without comments and
# blank lines. Characters that CMake's lists treat specially are kept out of
# the data lines (comments may hold anything).
function(_qv_read_csv path out_var)
  file(READ "${path}" content)
  string(REPLACE "\r" "" content "${content}")
  # Stand-ins for the characters a CMake list would take apart.
  string(REPLACE "\\" "<backslash>" content "${content}")
  string(REPLACE ";" "<semicolon>" content "${content}")
  string(REPLACE "[" "<bracket>" content "${content}")
  string(REPLACE "]" "<bracket>" content "${content}")
  string(REPLACE "\n" ";" lines "${content}")
  set(number 0)
  set(rows "")
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    if(line MATCHES "<backslash>|<semicolon>|<bracket>|\"")
      message(FATAL_ERROR "${path}:${number}: a data line holds none of \\ ; [ ] \"")
    endif()
    list(APPEND rows "${number}|${line}")
  endforeach()
  set(${out_var} "${rows}" PARENT_SCOPE)
endfunction()

# Splits a row from _qv_read_csv into its line number and its stripped fields;
# stops unless there are `count` fields.
macro(_qv_fields row path count)
  string(REGEX MATCH "^([0-9]+)\\|(.*)$" _ "${row}")
  set(_line "${CMAKE_MATCH_1}")
  string(REPLACE "," ";" _raw "${CMAKE_MATCH_2}")
  set(_fields "")
  foreach(_f IN LISTS _raw)
    string(STRIP "${_f}" _f)
    list(APPEND _fields "${_f}")
  endforeach()
  list(LENGTH _fields _n)
  if(NOT _n EQUAL ${count})
    message(FATAL_ERROR "${path}:${_line}: ${_n} fields, expected ${count}")
  endif()
endmacro()

function(_qv_check_name path line what text)
  if(NOT text MATCHES "^[A-Za-z0-9]+( [A-Za-z0-9]+)*$")
    message(FATAL_ERROR "${path}:${line}: ${what} \"${text}\": letters and digits, "
                        "single spaces between words")
  endif()
endfunction()

function(_qv_check_number path line what text)
  if(NOT text MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "${path}:${line}: ${what} \"${text}\" is not a whole number above 0")
  endif()
endfunction()

function(quorvane_generate_catalogue)
  cmake_parse_arguments(arg "" "FAMILIES;PARTS;OUTPUT" "" ${ARGN})

  # ---- families ----
  _qv_read_csv("${arg_FAMILIES}" rows)
  set(families "")
  set(family_code "")
  foreach(row IN LISTS rows)
    _qv_fields("${row}" "${arg_FAMILIES}" 7)
    list(GET _fields 0 family)
    _qv_check_name("${arg_FAMILIES}" ${_line} "family" "${family}")
    if(family IN_LIST families)
      message(FATAL_ERROR "${arg_FAMILIES}:${_line}: family \"${family}\" is listed twice")
    endif()
    list(APPEND families "${family}")
    set(values "")
    foreach(index RANGE 1 5)
      list(GET _fields ${index} value)
      _qv_check_number("${arg_FAMILIES}" ${_line} "value" "${value}")
      math(EXPR value "${value}")  # fits 64 bits
      if(value GREATER 4294967295)
        message(FATAL_ERROR "${arg_FAMILIES}:${_line}: ${value} does not fit 32 bits")
      endif()
      string(APPEND values "${value}u, ")
    endforeach()
    list(GET _fields 6 bounds)
    set(bits "")
    if(NOT bounds STREQUAL "-")
      string(REPLACE "/" ";" tokens "${bounds}")
      set(seen "")
      foreach(token IN LISTS tokens)
        list(FIND _qv_bound_tokens "${token}" at)
        if(at EQUAL -1 OR token IN_LIST seen)
          string(REPLACE ";" ", " known "${_qv_bound_tokens}")
          message(FATAL_ERROR "${arg_FAMILIES}:${_line}: bounds \"${bounds}\": '/' between "
                              "distinct values of ${known} (or - for none)")
        endif()
        list(APPEND seen "${token}")
        list(GET _qv_bound_bits ${at} bit)
        list(APPEND bits "${bit}")
      endforeach()
    endif()
    if(bits STREQUAL "")
      set(bits "0u")
    else()
      string(REPLACE ";" " | " bits "${bits}")
    endif()
    string(APPEND family_code "    {\"${family}\", ${values}${bits}},\n")
  endforeach()
  list(LENGTH families family_count)
  if(family_count EQUAL 0)
    message(FATAL_ERROR "${arg_FAMILIES}: no family")
  endif()

  # ---- parts ----
  _qv_read_csv("${arg_PARTS}" rows)
  set(die_code "")
  set(part_code "")
  set(die_count 0)
  set(part_count 0)
  set(all_names "")  # upper case, for the check that every name is unique
  set(last_family -1)
  set(last_bytes 0)
  set(families_done "")
  foreach(row IN LISTS rows)
    _qv_fields("${row}" "${arg_PARTS}" 5)
    list(GET _fields 0 family)
    list(GET _fields 1 names)
    list(GET _fields 2 bits)
    list(GET _fields 3 bytes)
    list(GET _fields 4 source)

    list(FIND families "${family}" family_index)
    if(family_index EQUAL -1)
      message(FATAL_ERROR "${arg_PARTS}:${_line}: family \"${family}\" is not in ${arg_FAMILIES}")
    endif()
    if(NOT family_index EQUAL last_family)
      if(family_index LESS last_family OR family IN_LIST families_done)
        message(FATAL_ERROR "${arg_PARTS}:${_line}: the rows of a family come together, "
                            "families in the order of ${arg_FAMILIES}")
      endif()
      list(APPEND families_done "${family}")
      set(last_family ${family_index})
      set(last_bytes 0)
    endif()

    _qv_check_number("${arg_PARTS}" ${_line} "bits" "${bits}")
    _qv_check_number("${arg_PARTS}" ${_line} "bytes" "${bytes}")
    math(EXPR eight_times "${bytes} * 8")
    if(NOT eight_times EQUAL bits)
      message(FATAL_ERROR "${arg_PARTS}:${_line}: ${bits} bits are not ${bytes} bytes")
    endif()
    if(NOT bytes GREATER last_bytes)
      message(FATAL_ERROR "${arg_PARTS}:${_line}: sizes ascend within a family, one row a size")
    endif()
    set(last_bytes ${bytes})

    if(source STREQUAL "maker")
      set(source_code "SizeSource::Maker")
    elseif(source STREQUAL "secondary")
      set(source_code "SizeSource::Secondary")
    else()
      message(FATAL_ERROR "${arg_PARTS}:${_line}: source \"${source}\": maker or secondary")
    endif()

    string(REPLACE "/" ";" name_list "${names}")
    set(first_part ${part_count})
    set(name_count 0)
    foreach(name IN LISTS name_list)
      string(STRIP "${name}" name)
      _qv_check_name("${arg_PARTS}" ${_line} "name" "${name}")
      string(TOUPPER "${name}" upper)
      if(upper IN_LIST all_names)
        message(FATAL_ERROR "${arg_PARTS}:${_line}: part \"${name}\" is named twice")
      endif()
      list(APPEND all_names "${upper}")
      string(APPEND part_code "    {\"${name}\", ${bytes}u, ${die_count}u},\n")
      math(EXPR part_count "${part_count} + 1")
      math(EXPR name_count "${name_count} + 1")
    endforeach()
    string(APPEND die_code "    {${family_index}u, ${first_part}u, ${name_count}u, ${bits}u, "
                           "${bytes}u, ${source_code}},\n")
    math(EXPR die_count "${die_count} + 1")
  endforeach()
  foreach(family IN LISTS families)
    if(NOT family IN_LIST families_done)
      message(FATAL_ERROR "${arg_PARTS}: family \"${family}\" has no part")
    endif()
  endforeach()

  file(RELATIVE_PATH families_name "${PROJECT_SOURCE_DIR}" "${arg_FAMILIES}")
  file(RELATIVE_PATH parts_name "${PROJECT_SOURCE_DIR}" "${arg_PARTS}")
  set(text "// Generated from ${families_name} and ${parts_name} by
// bitstream/generate_catalogue.cmake: edit those files, not this one.
#pragma once

namespace qv::bitstream {

inline constexpr std::array<FamilyTiming, ${family_count}> kFamilies{{
${family_code}}};

inline constexpr std::array<Die, ${die_count}> kDies{{
${die_code}}};

inline constexpr std::array<Part, ${part_count}> kParts{{
${part_code}}};

}  // namespace qv::bitstream
")
  file(WRITE "${arg_OUTPUT}.new" "${text}")
  configure_file("${arg_OUTPUT}.new" "${arg_OUTPUT}" COPYONLY)
  file(REMOVE "${arg_OUTPUT}.new")
endfunction()
