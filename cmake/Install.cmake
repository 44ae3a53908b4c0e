# What `make install` and the .deb put in place on Linux: the program, its icon,
# an application-menu entry that starts the installed program and the copyright file. Everything
# is in the component "app", so a test can install it without touching the manifest of
# `make install`.
if(WIN32)
  return()
endif()
include(GNUInstallDirs)

install(TARGETS grimtally-autosync RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT app)
# The emblem with a transparent surround (the page's own stays on its dark square).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/grimtally-autosync.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/128x128/apps
        COMPONENT app)
# Where Debian's policy wants it, named after the package (GNUInstallDirs' DOCDIR follows the
# CMake project's name).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/grimtally-autosync COMPONENT app)

# The menu entry names the program by its full path, which is known only when installing:
# `cmake --install --prefix` and CPack choose the prefix then, not at configure time.
set(install_code [[
  set(exe "${CMAKE_INSTALL_PREFIX}/@BINDIR@/grimtally-autosync")
  if(exe MATCHES "[\"`$\\]")
    message(FATAL_ERROR "the install prefix ${CMAKE_INSTALL_PREFIX} holds a character a menu entry cannot carry")
  endif()
  string(REPLACE "%" "%%" exe_arg "${exe}")  # "%" starts a field code in Exec
  set(EXEC "\"${exe_arg}\"")
  set(staged "@STAGING@/grimtally-autosync.desktop")
  configure_file("@TEMPLATE@" "${staged}" @ONLY)
  file(INSTALL "${staged}" DESTINATION "${CMAKE_INSTALL_PREFIX}/@APPSDIR@")
]])
string(REPLACE "@BINDIR@" "${CMAKE_INSTALL_BINDIR}" install_code "${install_code}")
string(REPLACE "@APPSDIR@" "${CMAKE_INSTALL_DATADIR}/applications" install_code "${install_code}")
string(REPLACE "@STAGING@" "${PROJECT_BINARY_DIR}/install-staging" install_code "${install_code}")
string(REPLACE "@TEMPLATE@" "${PROJECT_SOURCE_DIR}/packaging/linux/grimtally-autosync.desktop.in"
       install_code "${install_code}")
install(CODE "${install_code}" COMPONENT app)
