# Cross build for i686 Windows with clang and lld (packages clang, lld) against
# Debian's mingw-w64 (g++-mingw-w64-i686-posix): the DLL with vellink.pdb beside it.
set(VELLINK_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-clang.cmake)
