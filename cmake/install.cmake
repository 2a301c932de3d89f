# What `cmake --install` puts under the prefix, in the GNU layout:
#
#   lib/libvellink.so.0.2.0 (+ .so.0, .so)   bin/vellink.dll (+ .debug), lib/libvellink.dll.a,
#                                             lib/vellink.lib
#   include/vellink.h
#   bin/velctl, bin/velunit                   (when the tools are built)
#   lib/pkgconfig/vellink.pc                  pkg-config --cflags --libs vellink
#   lib/cmake/vellink/                        find_package(vellink): vellink::vellink
#
# and the Debian package of all of it (cpack -G DEB in the build tree).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

target_include_directories(vellink INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS vellink EXPORT vellinkTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/include/vellink.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT development)
# Windows: the DLL's debug file beside it, and the import library for
# Microsoft's linker beside mingw-w64's (cmake/windows.cmake makes them).
if(VELLINK_DEBUG_FILE)
  install(FILES ${VELLINK_DEBUG_FILE} DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()
if(VELLINK_MSVC_IMPLIB)
  install(FILES ${VELLINK_MSVC_IMPLIB} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
endif()

# The installed velctl finds the library in the prefix it was installed to,
# wherever that is: a private prefix needs a run path, a system one must have
# none (the dynamic linker's own directories come first then, as a
# distribution expects).
if(TARGET velctl)
  list(FIND CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" vellink_system_libdir)
  if(vellink_system_libdir EQUAL -1)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
      set_target_properties(velctl PROPERTIES INSTALL_RPATH "${CMAKE_INSTALL_LIBDIR}")
    else()
      set_target_properties(velctl PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    endif()
  endif()
endif()
foreach(tool velctl velunit)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  endif()
endforeach()

# pkg-config. The prefix is the one installed to, known only at install time
# (cmake --install --prefix, or /usr for the Debian package); the file is
# written for it then, one per prefix, so that two installs at once (a test
# and a package build) do not share it.
# The install directories may be relative to the prefix (the usual) or
# absolute (as Nix and Guix give them, often outside the prefix): a relative
# one is written as ${prefix}/DIR, an absolute one as it is.
set(prefix "@prefix@")
foreach(dir INCLUDEDIR LIBDIR)
  string(TOLOWER ${dir} name)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(vellink_pc_${name} "${CMAKE_INSTALL_${dir}}")
  else()
    set(vellink_pc_${name} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(vellink_pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(vellink_pc_dir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/vellink.pc.in ${PROJECT_BINARY_DIR}/vellink.pc.in @ONLY)
install(CODE "
  file(READ \"${PROJECT_BINARY_DIR}/vellink.pc.in\" pc)
  string(REPLACE \"@prefix@\" \"\${CMAKE_INSTALL_PREFIX}\" pc \"\${pc}\")
  string(MD5 where \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  file(WRITE \"${PROJECT_BINARY_DIR}/pkgconfig/\${where}/vellink.pc\" \"\${pc}\")
  file(INSTALL DESTINATION \"${vellink_pc_dir}\"
       TYPE FILE FILES \"${PROJECT_BINARY_DIR}/pkgconfig/\${where}/vellink.pc\")"
        COMPONENT development)

# The CMake package: the imported target vellink::vellink and a version file
# that accepts any 0.x.y at or above this one and never another major.
set(vellink_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vellink)
install(EXPORT vellinkTargets NAMESPACE vellink:: DESTINATION ${vellink_cmake_dir}
        COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vellinkConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/vellinkConfig.cmake
                              INSTALL_DESTINATION ${vellink_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vellinkConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vellinkConfig.cmake
              ${PROJECT_BINARY_DIR}/vellinkConfigVersion.cmake
        DESTINATION ${vellink_cmake_dir} COMPONENT development)

include(${CMAKE_CURRENT_LIST_DIR}/manpages.cmake)

if(VELLINK_TOP_LEVEL AND NOT WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/deb.cmake)
endif()
