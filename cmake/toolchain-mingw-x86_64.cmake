# Cross build for x86_64 Windows with Debian's mingw-w64 (posix threading model:
# packages g++-mingw-w64-x86-64-posix).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELLINK_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELLINK_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELLINK_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${VELLINK_MINGW_TRIPLET}-windres)
set(CMAKE_DLLTOOL ${VELLINK_MINGW_TRIPLET}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${VELLINK_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs built here run under Wine: cmake/windows.cmake points
# CMAKE_CROSSCOMPILING_EMULATOR at a wrapper with a private prefix.
