# Cross build of 32-bit Windows DLLs with Debian's MinGW-w64 (POSIX thread
# model), for the 32-bit Windows host. Test programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(_ot_mingw i686-w64-mingw32)
set(CMAKE_C_COMPILER ${_ot_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_ot_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_ot_mingw}-windres)

# Libraries and headers come only from the MinGW sysroot; programs (wine) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${_ot_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest runs every test program through scripts/wine-run.sh, which uses a Wine
# prefix inside the build folder (unless WINEPREFIX is set) and creates it once.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh")

# SSE2 arithmetic everywhere (host code and tests too, not only the modules),
# as in the 32-bit x86 build: x87's wider intermediates would round the host's
# sources and checks differently from the other builds.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
