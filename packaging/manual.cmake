# The manual pages quorvane-cli(1) and quorvane(1), written at build time by
# help2man from what the programs print for --help and --version (the command
# line's with each command's own help after it, arranged by
# cli-help-for-manual.sh), so a page says what its program says: SYNOPSIS,
# OPTIONS, COMMANDS and EXIT STATUS (quorvane-cli's) come from the same
# option tables as --help. The .h2m files add DESCRIPTION, ENVIRONMENT,
# FILES, EXAMPLES, SEE ALSO and the window's EXIT STATUS. Each page is kept as NAME.1 and, compressed
# as Debian installs manual pages, NAME.1.gz, in the build folder's man/.
#
# Included by packaging/install.cmake, which finds gzip (QUORVANE_GZIP). Sets
# QUORVANE_MANUAL_PAGES to the .1.gz files; empty (and a note) where help2man
# or gzip is missing.
set(QUORVANE_MANUAL_PAGES "")
find_program(QUORVANE_HELP2MAN help2man)
if(NOT QUORVANE_HELP2MAN OR NOT QUORVANE_GZIP)
  message(STATUS "help2man or gzip not found: the manual pages are left out "
                 "(scripts/install-deps.sh installs help2man)")
  return()
endif()

set(QUORVANE_MANUAL_DIR ${PROJECT_BINARY_DIR}/man)

# The pages carry the date of the release (the changelog's latest entry), so
# a rebuild makes the same files.
set(manual_environment QT_QPA_PLATFORM=offscreen)
if(QUORVANE_RELEASE_EPOCH)
  list(APPEND manual_environment SOURCE_DATE_EPOCH=${QUORVANE_RELEASE_EPOCH})
endif()

# quorvane_manual_page(NAME SCRIPT SUMMARY): the page NAME(1) of the program
# the target NAME builds, from its help as SCRIPT (beside this file) arranges
# it. help2man names the page after the program it runs, so it runs a small
# script of the program's name that hands the program to SCRIPT.
function(quorvane_manual_page name script summary)
  set(page ${QUORVANE_MANUAL_DIR}/${name}.1)
  set(include ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${name}.h2m)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${script})
  set(help ${QUORVANE_MANUAL_DIR}/help/${name})
  file(GENERATE OUTPUT ${help}
    CONTENT "#!/bin/sh\nexec sh \"${script}\" \"$<TARGET_FILE:${name}>\" \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                     WORLD_READ WORLD_EXECUTE)
  add_custom_command(OUTPUT ${page} ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E env ${manual_environment}
            ${QUORVANE_HELP2MAN} --no-info --section=1 --name=${summary}
            --include=${include} --output=${page} ${help}
    COMMAND ${QUORVANE_GZIP} -9 -n -f -k ${page}
    DEPENDS ${name} ${include} ${script}
    COMMENT "Writing the manual page ${name}(1)"
    VERBATIM)
  set(QUORVANE_MANUAL_PAGES ${QUORVANE_MANUAL_PAGES} ${page}.gz PARENT_SCOPE)
endfunction()

quorvane_manual_page(quorvane-cli cli-help-for-manual.sh
  "load raw FPGA bitstreams into FPGAs on USB modules from the command line")
if(TARGET quorvane)
  # The window's help, each option's text joined to its line.
  quorvane_manual_page(quorvane window-help-for-manual.sh
    "load raw FPGA bitstreams into FPGAs on USB modules, in a window")
endif()
add_custom_target(manual_pages ALL DEPENDS ${QUORVANE_MANUAL_PAGES})
