# vellink.h states the version to the code that includes it (VELLINK_VERSION
# and its parts); the project's VERSION states it to the build, the packages
# and the Windows version resource. They are one number, so a release that
# bumps one and not the other stops here.
file(STRINGS ${PROJECT_SOURCE_DIR}/include/vellink.h vellink_version_lines
     REGEX "^#define VELLINK_VERSION(_MAJOR|_MINOR|_PATCH)? ")
set(vellink_header_version "")
foreach(part MAJOR MINOR PATCH)
  if(NOT vellink_version_lines MATCHES "#define VELLINK_VERSION_${part} +([0-9]+)")
    message(FATAL_ERROR "include/vellink.h has no VELLINK_VERSION_${part}")
  endif()
  set(vellink_header_${part} ${CMAKE_MATCH_1})
endforeach()
if(NOT vellink_version_lines MATCHES "#define VELLINK_VERSION +\"([^\"]*)\"")
  message(FATAL_ERROR "include/vellink.h has no VELLINK_VERSION string")
endif()
set(vellink_header_string ${CMAKE_MATCH_1})
set(vellink_header_parts
    "${vellink_header_MAJOR}.${vellink_header_MINOR}.${vellink_header_PATCH}")
if(NOT vellink_header_parts STREQUAL PROJECT_VERSION OR NOT vellink_header_string STREQUAL
                                                         PROJECT_VERSION)
  message(FATAL_ERROR
          "include/vellink.h states version ${vellink_header_parts} (\"${vellink_header_string}\"), "
          "the project ${PROJECT_VERSION}: change both together")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/vellink.h)
