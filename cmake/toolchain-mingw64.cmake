# Cross build for 64-bit Windows with Debian's mingw-w64 toolchain. The
# program's home is 32-bit Windows (cmake/toolchain-mingw32.cmake); this
# build runs the same tests under 64-bit wine on machines that cannot run
# 32-bit programs.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(QV_MINGW_TRIPLET x86_64-w64-mingw32)
set(QV_WINE_LOADER /usr/lib/wine/wine64)
set(QV_WINE_ARCH win64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
