# Windows specifics of the build: the DLL's exports (with fixed ordinals),
# its import libraries (mingw-w64's and Microsoft's), its version resource, a
# self-contained link, stripping with a separate debug file, the release
# archive, and (when cross-building with tests) GoogleTest from source and
# Wine to run the test programs.
#
# Included by the top CMakeLists.txt when WIN32, after the vellink target.

set(VELLINK_DEF ${CMAKE_CURRENT_SOURCE_DIR}/src/platform/win32/vellink.def)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELLINK_DEF})

# vellink.def lists every export with its 32-bit __stdcall decoration. The
# 32-bit mingw-w64 link uses it as it stands (with --kill-at, below); 64-bit
# Windows has no decoration, and Microsoft's linker matches undecorated names
# in a .def file itself, so those links use a copy without it.
if(MINGW AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(VELLINK_LINK_DEF ${VELLINK_DEF})
else()
  file(READ ${VELLINK_DEF} def_text)
  string(REGEX REPLACE "([A-Za-z_][A-Za-z0-9_]*)@[0-9]+" "\\1" def_text "${def_text}")
  set(VELLINK_LINK_DEF ${CMAKE_CURRENT_BINARY_DIR}/vellink.def)
  file(CONFIGURE OUTPUT ${VELLINK_LINK_DEF} CONTENT "${def_text}" @ONLY)
endif()
target_sources(vellink PRIVATE ${VELLINK_LINK_DEF})

# The version resource (file and product version, name, description), from
# the project's version, as Explorer and installers read it.
enable_language(RC)
math(EXPR VELLINK_BITS "${CMAKE_SIZEOF_VOID_P} * 8")
configure_file(${CMAKE_CURRENT_LIST_DIR}/vellink.rc.in ${CMAKE_CURRENT_BINARY_DIR}/vellink.rc @ONLY)
target_sources(vellink PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/vellink.rc)

if(MINGW)
  # Link the C++ runtime and the thread library in, so that the DLL needs
  # only KERNEL32 and the C runtime (msvcrt): a DLL that wants
  # libwinpthread-1.dll or libstdc++-6.dll fails to load where those are
  # not installed beside it.
  set(VELLINK_STATIC_RUNTIME -static -static-libgcc -static-libstdc++)
  target_link_options(vellink PRIVATE ${VELLINK_STATIC_RUNTIME})

  # The Windows the DLL truly needs, in its header: it imports GetTickCount64,
  # which Windows has from Vista (6.0) on. (The linker would claim 4.0, and a
  # loader that trusts the header would try it on Windows XP.)
  target_link_options(vellink PRIVATE
    -Wl,--major-os-version,6,--minor-os-version,0,--major-subsystem-version,6,--minor-subsystem-version,0)

  # Reproducible: two builds of the same sources give the same bytes, wherever
  # they are built. The linker writes no time stamp into the PE header (the
  # DLL's and every program's), and the debug information names the sources
  # relative to the tree, not the directory they were built in.
  target_link_options(vellink PRIVATE -Wl,--no-insert-timestamp)
  add_link_options(-Wl,--no-insert-timestamp)
  # (GCC takes the last map that matches: the build tree, often inside the
  # source tree, comes last.)
  set(VELLINK_PREFIX_MAPS -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                          -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # For a PDB the sources get a Windows directory of their own, where a
    # debugger asks for them. clang (14) writes its whole command line into
    # CodeView, so the build tree's name may not appear in it: the
    # compilation directory is named instead of mapped.
    set(VELLINK_SOURCE_ROOT C:/vellink)
    set(VELLINK_PREFIX_MAPS -ffile-prefix-map=${PROJECT_SOURCE_DIR}=${VELLINK_SOURCE_ROOT}
                            -ffile-compilation-dir=${VELLINK_SOURCE_ROOT}/build)
  endif()
  target_compile_options(vellink_core PRIVATE ${VELLINK_PREFIX_MAPS})
  target_compile_options(vellink PRIVATE ${VELLINK_PREFIX_MAPS})

  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang and lld (cmake/toolchain-mingw-clang-*.cmake): the debug
    # information is CodeView, and lld writes it into vellink.pdb beside the
    # DLL, which Microsoft's debuggers (Visual Studio, WinDbg) read. The DLL
    # names it without a directory (pdbaltpath), the debugger looking beside
    # the DLL, and the PDB records the fixed directory of the prefix maps
    # above instead of the build's (pdbsourcepath), so the PDB and the DLL
    # (whose record of it carries the PDB's hash) stay the same wherever they
    # are built. The image version in the header (which GCC's link takes
    # from the target's VERSION) is given to lld directly: its GNU-style
    # options for it (14) are accepted and dropped.
    # (The PDB's path relative to where the link runs, which is where the DLL
    # goes at the top level; lld records it, and a path of the build tree
    # would show.)
    set(vellink_pdb vellink.pdb)
    if(NOT CMAKE_BINARY_DIR STREQUAL CMAKE_CURRENT_BINARY_DIR)
      set(vellink_pdb $<TARGET_FILE_DIR:vellink>/vellink.pdb)
    endif()
    target_link_options(vellink PRIVATE -Wl,--pdb=${vellink_pdb}
      -Wl,-Xlink=-pdbaltpath:%_PDB% -Wl,-Xlink=-pdbsourcepath:${VELLINK_SOURCE_ROOT}/build
      -Wl,-Xlink=-version:${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
    # lld (14) lets an object's export directive, which __declspec(dllexport)
    # leaves, replace the .def's entry of the same name, ordinal and all: the
    # library is compiled without it here (VELLINK_BUILDING asks for nothing
    # else on Windows), so that vellink.def alone says what is exported.
    foreach(target vellink_core vellink)
      foreach(property COMPILE_DEFINITIONS INTERFACE_COMPILE_DEFINITIONS)
        get_target_property(definitions ${target} ${property})
        if(definitions)
          list(REMOVE_ITEM definitions VELLINK_BUILDING)
          set_target_properties(${target} PROPERTIES ${property} "${definitions}")
        endif()
      endforeach()
    endforeach()
    # As the GCC build's objcopy does: the DWARF that GCC's run time brings
    # in and the symbol table out of the DLL (the PDB has what a debugger
    # needs); the time stamp stays 0.
    add_custom_command(
      TARGET vellink POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${CMAKE_OBJCOPY} --strip-all
              $<TARGET_FILE_NAME:vellink>
      WORKING_DIRECTORY $<TARGET_FILE_DIR:vellink>
      COMMENT "Stripping vellink.dll; its debug information is in vellink.pdb"
      VERBATIM)
    set(VELLINK_DEBUG_FILE $<TARGET_FILE_DIR:vellink>/vellink.pdb)
    set(VELLINK_DEBUG_ROW "| vellink.pdb | its debug information, for Microsoft's debuggers (Visual Studio, WinDbg) |")
  elseif(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    # A release DLL ships stripped, with its debug information in a file
    # beside it (vellink.dll.debug, which a debugger finds through the DLL's
    # .gnu_debuglink).
    if(NOT CMAKE_OBJCOPY)
      message(FATAL_ERROR "objcopy of the mingw-w64 tools not found (binutils-mingw-w64)")
    endif()
    # objcopy writes the current time into the PE header it rewrites, unless
    # SOURCE_DATE_EPOCH names one: 0, as the linker left it.
    set(VELLINK_OBJCOPY ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${CMAKE_OBJCOPY})
    add_custom_command(
      TARGET vellink POST_BUILD
      COMMAND ${VELLINK_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:vellink>
              $<TARGET_FILE_NAME:vellink>.debug
      COMMAND ${VELLINK_OBJCOPY} --strip-all $<TARGET_FILE_NAME:vellink>
      COMMAND ${VELLINK_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE_NAME:vellink>.debug
              $<TARGET_FILE_NAME:vellink>
      WORKING_DIRECTORY $<TARGET_FILE_DIR:vellink>
      COMMENT "Stripping vellink.dll; its debug information into vellink.dll.debug"
      VERBATIM)
    set(VELLINK_DEBUG_FILE $<TARGET_FILE:vellink>.debug)
    set(VELLINK_DEBUG_ROW "| vellink.dll.debug | its debug information, for gdb |")
  endif()

  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    # The operations are __stdcall on 32-bit Windows. Export them under their
    # plain names, as LoadLibrary/GetProcAddress users expect.
    target_link_options(vellink PRIVATE -Wl,--kill-at)

    # A 32-bit DLL should either list its exception handlers (SafeSEH) or say
    # it has none (NO_SEH); otherwise a process built with /SAFESEH may
    # refuse to run them, and checkers flag the DLL. Built without exception
    # support, and with GCC's table-based unwinding in the runtime it links,
    # this DLL installs no SEH handler at all, so NO_SEH is the truth.
    target_link_options(vellink PRIVATE -Wl,--no-seh)

    # The linker's own import library for a --kill-at DLL knows only the
    # plain names, which 32-bit clients (whose calls refer to VelOpen@4 and
    # so on) cannot link against. dlltool -k makes one that maps each
    # decorated name to the plain export.
    if(NOT CMAKE_DLLTOOL)
      string(REGEX REPLACE "g\\+\\+(-posix|-win32)?(\\.exe)?$" "dlltool" dlltool_guess
                           "${CMAKE_CXX_COMPILER}")
      find_program(CMAKE_DLLTOOL NAMES ${dlltool_guess} dlltool REQUIRED)
    endif()
    add_custom_command(
      TARGET vellink POST_BUILD
      COMMAND ${CMAKE_DLLTOOL} -k -d ${VELLINK_DEF} -D $<TARGET_FILE_NAME:vellink>
              -l $<TARGET_LINKER_FILE_NAME:vellink>
      WORKING_DIRECTORY $<TARGET_LINKER_FILE_DIR:vellink>
      COMMENT "Import library for __stdcall clients"
      VERBATIM)
  endif()

  # An import library for Microsoft's linker (vellink.lib, COFF). The
  # mingw-w64 one does not do there: its 32-bit objects carry no SEH table,
  # so a link with /SAFESEH refuses them. llvm-dlltool makes one that does,
  # from the same .def (on 32-bit mapping the decorated names, as above).
  find_program(VELLINK_LLVM_DLLTOOL
               NAMES llvm-dlltool llvm-dlltool-19 llvm-dlltool-18 llvm-dlltool-17 llvm-dlltool-16
                     llvm-dlltool-15 llvm-dlltool-14)
  if(VELLINK_LLVM_DLLTOOL)
    if(CMAKE_SIZEOF_VOID_P EQUAL 4)
      set(msvc_implib_args -m i386 -k -d ${VELLINK_DEF})
    else()
      set(msvc_implib_args -m i386:x86-64 -d ${VELLINK_LINK_DEF})
    endif()
    add_custom_command(
      TARGET vellink POST_BUILD
      COMMAND ${VELLINK_LLVM_DLLTOOL} ${msvc_implib_args} -D $<TARGET_FILE_NAME:vellink>
              -l vellink.lib
      WORKING_DIRECTORY $<TARGET_LINKER_FILE_DIR:vellink>
      COMMENT "Import library vellink.lib for Microsoft's linker"
      VERBATIM)
    set(VELLINK_MSVC_IMPLIB $<TARGET_LINKER_FILE_DIR:vellink>/vellink.lib)
  else()
    message(WARNING "llvm-dlltool not found (Debian package llvm): no vellink.lib for "
                    "Microsoft's linker is made")
  endif()

  # Every program built here (test suites, tools) is linked the same way, so
  # it runs under Wine or on a bare Windows without the mingw runtime DLLs.
  add_link_options(${VELLINK_STATIC_RUNTIME})
endif()

if(CMAKE_CROSSCOMPILING AND VELLINK_BUILD_TESTS)
  # Test programs run under Wine, through a wrapper that keeps a private,
  # headless prefix in this build tree (also for the test discovery that
  # runs at build time).
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(VELLINK_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh
                   @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                   GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
  endif()

  # The mingw sysroot has no GoogleTest: build it from the sources Debian
  # ships (package googletest), without our warning flags, and let the
  # tests' find_package(GTest) take those targets.
  set(VELLINK_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
  if(NOT EXISTS ${VELLINK_GTEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${VELLINK_GTEST_SOURCE} "
                        "(install googletest, or configure with -DVELLINK_BUILD_TESTS=OFF)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  get_directory_property(vellink_compile_options COMPILE_OPTIONS)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
  add_subdirectory(${VELLINK_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${vellink_compile_options}")
  # Every test program gets GoogleTest's watcher thread started before its
  # first test (see the file: 32-bit Wine killed programs that exited while
  # that thread was still starting).
  target_sources(gtest_main INTERFACE ${PROJECT_SOURCE_DIR}/tests/windows/gtest_watcher_start.cpp)
  file(WRITE ${CMAKE_BINARY_DIR}/gtest-config/GTestConfig.cmake
       "# GoogleTest is built in this tree: its targets already exist.\n")
  set(GTest_DIR ${CMAKE_BINARY_DIR}/gtest-config CACHE PATH "" FORCE)
endif()

# The release archive, vellink-VERSION-win32.zip or -win64.zip (target zip):
# what an application developer needs, flat, beside the headers and the
# documents: the DLL and its debug file, both import libraries, the .def,
# velctl.exe (stripped), a README for the archive, the licence and the
# changelog. Its entries carry a fixed time, so the same files give the same
# archive.
set(VELLINK_ZIP_NAME vellink-${PROJECT_VERSION}-win${VELLINK_BITS})
set(zip_root ${CMAKE_BINARY_DIR}/${VELLINK_ZIP_NAME})
set(zip_files $<TARGET_FILE:vellink> ${VELLINK_DEBUG_FILE} $<TARGET_LINKER_FILE:vellink>
              ${VELLINK_MSVC_IMPLIB} ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(VELLINK_MINGW_GCC i686-w64-mingw32-gcc)
else()
  set(VELLINK_MINGW_GCC x86_64-w64-mingw32-gcc)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows-README.md.in ${CMAKE_BINARY_DIR}/README.md @ONLY)
list(APPEND zip_files ${CMAKE_BINARY_DIR}/README.md)
set(zip_depends vellink)
set(zip_tools "")
# (velctl/ comes after this file: the target is known by generation time.)
if(VELLINK_BUILD_TOOLS)
  list(APPEND zip_depends velctl)
  set(zip_tools COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${CMAKE_OBJCOPY} --strip-all
                $<TARGET_FILE:velctl> ${zip_root}/velctl.exe)
endif()
add_custom_target(zip
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${zip_root} ${zip_root}.zip
  COMMAND ${CMAKE_COMMAND} -E make_directory ${zip_root}/include ${zip_root}/docs
  COMMAND ${CMAKE_COMMAND} -E copy ${zip_files} ${zip_root}
  COMMAND ${CMAKE_COMMAND} -E copy ${VELLINK_LINK_DEF} ${zip_root}/vellink.def
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/include/vellink.h ${zip_root}/include
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/docs/windows.md ${zip_root}/docs
  ${zip_tools}
  COMMAND ${CMAKE_COMMAND} -E tar cf ${zip_root}.zip --format=zip "--mtime=2026-01-01 00:00:00 UTC"
          ${VELLINK_ZIP_NAME}
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  DEPENDS ${zip_depends}
  COMMENT "Release archive ${VELLINK_ZIP_NAME}.zip"
  VERBATIM)
