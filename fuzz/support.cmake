# The script driver of fuzz_runs (a small library that the fuzz build and the
# regression tests of tests/fuzz_regression both link), the recorder that
# writes scripts from the simulated module, and the tool that writes the seeds;
# where the USB driver is built, the same for fuzz_usb_receive (its script
# runner over the driver's receive queue, and its seeds' tool).
# Included from fuzz/CMakeLists.txt and tests/fuzz_regression/CMakeLists.txt;
# the targets are made once.
if(NOT TARGET quorvane_fuzz_script)
  add_library(quorvane_fuzz_script STATIC ${CMAKE_CURRENT_LIST_DIR}/script_driver.cpp)
  target_include_directories(quorvane_fuzz_script PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(quorvane_fuzz_script PUBLIC quorvane_engine)

  add_library(quorvane_fuzz_recorder STATIC ${CMAKE_CURRENT_LIST_DIR}/script_recorder.cpp)
  target_link_libraries(quorvane_fuzz_recorder PUBLIC quorvane_fuzz_script quorvane_sim)

  add_executable(quorvane-fuzz-seeds ${CMAKE_CURRENT_LIST_DIR}/make_seeds.cpp)
  target_link_libraries(quorvane-fuzz-seeds PRIVATE quorvane_fuzz_recorder quorvane_platform)
endif()

if(TARGET quorvane_usb AND NOT TARGET quorvane_fuzz_receive)
  add_library(quorvane_fuzz_receive STATIC ${CMAKE_CURRENT_LIST_DIR}/receive_script.cpp)
  target_include_directories(quorvane_fuzz_receive PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(quorvane_fuzz_receive PUBLIC quorvane_usb)

  add_executable(quorvane-fuzz-receive-seeds ${CMAKE_CURRENT_LIST_DIR}/make_receive_seeds.cpp)
  target_link_libraries(quorvane-fuzz-receive-seeds PRIVATE quorvane_fuzz_receive quorvane_platform)
endif()
