# Cross build for 32-bit Windows with Debian's mingw-w64 toolchain:
#   cmake -S . -B build-win32 -G Ninja \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw32.cmake -DQUORVANE_BUILD_UI=OFF
# (`make test-windows` builds through the wrapper in cmake/windows instead,
# which also builds GoogleTest for Windows.)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(QV_MINGW_TRIPLET i686-w64-mingw32)
set(QV_WINE_LOADER /usr/lib/wine/wine)
set(QV_WINE_ARCH win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
