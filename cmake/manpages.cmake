# The man pages velctl(1) and velunit(1), made from the programs' own help by
# help2man (cmake/manpage.sh), and velctl's bash completion; installed with
# the tools (component tools): share/man/man1, share/bash-completion.
# Included by install.cmake. Programs built for another machine cannot be run
# here to ask for their help, so a cross build has no pages.
if(CMAKE_CROSSCOMPILING OR WIN32)
  return()
endif()

find_program(VELLINK_HELP2MAN help2man)
if(NOT VELLINK_HELP2MAN)
  message(STATUS "vellink: help2man not found (Debian package help2man): no man pages")
  return()
endif()

set(VELLINK_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(vellink_man_pages "")
set(velctl_man_name "drive an OTDR measuring unit on a serial line")
set(velctl_man_see_also ".BR velunit (1)")
set(velunit_man_name "emulated OTDR measuring unit for the vellink library and velctl")
set(velunit_man_see_also ".BR velctl (1)")
foreach(tool velctl velunit)
  if(TARGET ${tool})
    add_custom_command(
      OUTPUT ${VELLINK_MAN_DIR}/${tool}.1
      COMMAND ${CMAKE_COMMAND} -E make_directory ${VELLINK_MAN_DIR}
      COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/manpage.sh $<TARGET_FILE:${tool}> "${${tool}_man_name}"
              "${${tool}_man_see_also}" ${VELLINK_MAN_DIR}/${tool}.1
      DEPENDS ${tool} ${CMAKE_CURRENT_LIST_DIR}/manpage.sh
      COMMENT "Man page ${tool}(1)"
      VERBATIM)
    list(APPEND vellink_man_pages ${VELLINK_MAN_DIR}/${tool}.1)
  endif()
endforeach()
if(NOT vellink_man_pages)
  return()
endif()
add_custom_target(manpages ALL DEPENDS ${vellink_man_pages})
install(FILES ${vellink_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
if(TARGET velctl)
  install(FILES ${PROJECT_SOURCE_DIR}/velctl/bash-completion/velctl
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tools)
endif()
