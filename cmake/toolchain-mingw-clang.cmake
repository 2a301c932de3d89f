# What the clang cross builds for Windows share: clang and lld targeting
# mingw-w64, against mingw-w64's headers and GCC's C++ library (the same
# runtime as the GCC builds), with debug information as CodeView, which lld
# writes into vellink.pdb beside the DLL for Microsoft's debuggers (GCC
# writes DWARF only). The including toolchain file sets VELLINK_MINGW_TRIPLET
# (e.g. i686-w64-mingw32) first.
set(CMAKE_SYSTEM_NAME Windows)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${VELLINK_MINGW_TRIPLET})

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${VELLINK_MINGW_TRIPLET})
set(CMAKE_CXX_COMPILER_TARGET ${VELLINK_MINGW_TRIPLET})
set(CMAKE_RC_COMPILER ${VELLINK_MINGW_TRIPLET}-windres)
set(CMAKE_DLLTOOL ${VELLINK_MINGW_TRIPLET}-dlltool)
set(CMAKE_OBJCOPY ${VELLINK_MINGW_TRIPLET}-objcopy)
set(CMAKE_STRIP ${VELLINK_MINGW_TRIPLET}-strip)

# Debian keeps GCC's mingw-w64 run time under a directory named after its
# threading model (12-posix), where clang does not look: name its C++
# headers and its libraries (libgcc, libstdc++) here.
file(GLOB vellink_mingw_gcc_dirs LIST_DIRECTORIES true
     /usr/lib/gcc/${VELLINK_MINGW_TRIPLET}/*-posix)
list(SORT vellink_mingw_gcc_dirs COMPARE NATURAL ORDER DESCENDING)
list(GET vellink_mingw_gcc_dirs 0 vellink_mingw_gcc)
if(NOT vellink_mingw_gcc)
  message(FATAL_ERROR "GCC's mingw-w64 run time not found in /usr/lib/gcc/${VELLINK_MINGW_TRIPLET} "
                      "(install g++-mingw-w64-${CMAKE_SYSTEM_PROCESSOR}-posix)")
endif()
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${vellink_mingw_gcc}/include/c++
    ${vellink_mingw_gcc}/include/c++/${VELLINK_MINGW_TRIPLET} ${vellink_mingw_gcc}/include/c++/backward)
# (The compile flags also reach the link, which has no use for -gcodeview:
# -Qunused-arguments keeps it quiet about that. -pthread links winpthread,
# which GCC's posix-threads run time needs and GCC's driver adds itself.)
set(CMAKE_C_FLAGS_INIT -gcodeview)
set(CMAKE_CXX_FLAGS_INIT -gcodeview)
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld -L${vellink_mingw_gcc} -pthread -Qunused-arguments")
endforeach()

set(CMAKE_FIND_ROOT_PATH /usr/${VELLINK_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
