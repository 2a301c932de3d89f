# Cross build for i686 Windows with Debian's mingw-w64 (packages
# g++-mingw-w64-i686-posix).
set(VELLINK_MINGW_TRIPLET i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw.cmake)
