# The Debian packages (target deb): libvellink0, libvellink-dev and
# vellink-tools in build/package/, built by cmake/debian/build.sh from a tree
# of their own under build/deb/, configured for /usr with the multiarch
# library directory and dpkg-buildflags' flags, whatever this tree was
# configured for. Install them with
#   apt-get install ./build/package/*_VERSION-1_*.deb
add_custom_target(deb
  COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/debian/build.sh ${PROJECT_SOURCE_DIR}
          ${PROJECT_BINARY_DIR}/deb ${PROJECT_BINARY_DIR}/package -DVELLINK_WERROR=${VELLINK_WERROR}
  COMMENT "Debian packages into ${PROJECT_BINARY_DIR}/package"
  USES_TERMINAL
  VERBATIM)
