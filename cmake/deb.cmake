# The Debian package (in the build tree: cpack -G DEB, or the `deb` target):
# vellink_VERSION_ARCH.deb with the library, the header, pkg-config and CMake
# files and the tools, under /usr. Installs with `apt-get install ./vellink_*.deb`.
set(CPACK_PACKAGE_NAME vellink)
set(CPACK_PACKAGE_VENDOR "vellink developers")
set(CPACK_PACKAGE_CONTACT "vellink developers <vellink@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Driver library for an OTDR measuring unit on an RS-232 line")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "vellink drives an optical test unit (an OTDR measuring module) over a serial line in "
       "framed blocks. The package holds the shared library, its C header, pkg-config and "
       "CMake files, velctl (the host tool) and velunit (an emulated unit).")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed with DESTDIR, so that what is written at install time (the
# pkg-config file) names /usr and not the staging directory.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# Dependencies from what the binaries link (dpkg-shlibdeps: libc6, libstdc++6,
# libgcc-s1), and an ldconfig trigger with a shlibs file for the soname.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# One package for everything.
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_STRIP_FILES ON)
include(CPack)

add_custom_target(deb
  COMMAND ${CMAKE_CPACK_COMMAND} -G DEB --config ${PROJECT_BINARY_DIR}/CPackConfig.cmake
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  COMMENT "Debian package into ${CPACK_PACKAGE_DIRECTORY}"
  VERBATIM)
