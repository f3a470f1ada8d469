# Windows resources of the command line (quorvane-cli.exe: version
# information, manifest, the programs' icon) and of the simulated module's
# DLL (version information). The window's own are in win32/quorvane.rc.in.
# Included by the top-level CMakeLists.txt on Windows, after win32/, which
# makes the icon and the version's four numbers.

# quorvane_windows_resources(TARGET DESCRIPTION text [MANIFEST file]): a
# resource script for TARGET made from cmake/version.rc.in, with the icon for
# a program. The file name in the version information is the target's own,
# whatever it is called.
function(quorvane_windows_resources target)
  cmake_parse_arguments(arg "" "DESCRIPTION;MANIFEST" "" ${ARGN})
  get_target_property(type ${target} TYPE)
  set(QV_RC_ICON "")
  set(QV_RC_MANIFEST "")
  set(inputs)
  if(type STREQUAL "EXECUTABLE")
    set(QV_RC_FILETYPE VFT_APP)
    set(QV_RC_ICON "1 ICON \"${QUORVANE_WINDOWS_ICON}\"")
    list(APPEND inputs ${QUORVANE_WINDOWS_ICON})
    add_dependencies(${target} quorvane_win32_icon)
  else()
    set(QV_RC_FILETYPE VFT_DLL)
  endif()
  if(arg_MANIFEST)
    set(QV_RC_MANIFEST "CREATEPROCESS_MANIFEST_RESOURCE_ID RT_MANIFEST \"${arg_MANIFEST}\"")
    list(APPEND inputs ${arg_MANIFEST})
  endif()
  set(QV_RC_DESCRIPTION "${arg_DESCRIPTION}")
  set(QV_RC_INTERNAL_NAME ${target})
  set(QV_VERSION_DOTS ${QUORVANE_WINDOWS_VERSION_DOTS})
  string(REPLACE "." "," QV_VERSION_COMMAS "${QV_VERSION_DOTS}")
  set(dir ${PROJECT_BINARY_DIR}/windows-resources)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${dir}/${target}.rc.in @ONLY)
  file(GENERATE OUTPUT ${dir}/${target}.rc INPUT ${dir}/${target}.rc.in)
  target_sources(${target} PRIVATE ${dir}/${target}.rc)
  if(inputs)
    set_source_files_properties(${dir}/${target}.rc TARGET_DIRECTORY ${target}
                                PROPERTIES OBJECT_DEPENDS "${inputs}")
  endif()
endfunction()

set(QV_VERSION_DOTS ${QUORVANE_WINDOWS_VERSION_DOTS})
configure_file(${PROJECT_SOURCE_DIR}/cmake/cli.manifest.in
               ${PROJECT_BINARY_DIR}/windows-resources/quorvane-cli.manifest @ONLY)
quorvane_windows_resources(quorvane-cli
  DESCRIPTION "Quorvane command line: loads an FPGA configuration bitstream"
  MANIFEST ${PROJECT_BINARY_DIR}/windows-resources/quorvane-cli.manifest)
quorvane_windows_resources(quorvane-sim
  DESCRIPTION "Quorvane simulated module: a driver library over simulated modules")
