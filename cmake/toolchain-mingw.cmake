# What the mingw-w64 cross builds share. The including toolchain file sets
# VELLINK_MINGW_TRIPLET (e.g. i686-w64-mingw32) first; the processor is the
# triplet's first part. Debian's posix threading model variants of the
# compilers are used (packages g++-mingw-w64-<arch>-posix).
set(CMAKE_SYSTEM_NAME Windows)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${VELLINK_MINGW_TRIPLET})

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
