# Cross build for x86_64 Windows with Debian's mingw-w64 (packages
# g++-mingw-w64-x86-64-posix).
set(VELLINK_MINGW_TRIPLET x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
