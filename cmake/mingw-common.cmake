# Shared part of the mingw-w64 cross toolchains. The including toolchain file
# sets QV_MINGW_TRIPLET (i686-w64-mingw32 or x86_64-w64-mingw32),
# QV_WINE_LOADER (the wine program that runs that architecture) and
# QV_WINE_ARCH (the kind of wine prefix: win32 or win64) first.
set(CMAKE_SYSTEM_NAME Windows)

# The -posix compilers: the default (win32 thread model) ones lack std::thread
# and std::mutex.
find_program(CMAKE_C_COMPILER NAMES ${QV_MINGW_TRIPLET}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${QV_MINGW_TRIPLET}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${QV_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QV_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The compiler's runtime (libgcc, libstdc++, winpthread) is linked in, so every
# program and DLL runs beside nothing but the system's own DLLs.
set(QV_MINGW_STATIC_RUNTIME "-static-libgcc -static-libstdc++ -static")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${QV_MINGW_STATIC_RUNTIME}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${QV_MINGW_STATIC_RUNTIME}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${QV_MINGW_STATIC_RUNTIME}")

# Test executables run under wine. The Windows wrapper project
# (cmake/windows) replaces this with a runner that also sets the build
# folder's own wine prefix.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(QV_WINE_PROGRAM NAMES ${QV_WINE_LOADER} wine)
  if(QV_WINE_PROGRAM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${QV_WINE_PROGRAM})
  endif()
endif()
