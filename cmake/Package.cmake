# `make package`: a .deb of the component that `make install` puts in place, with the shared
# libraries it needs found by dpkg-shlibdeps.
if(WIN32)
  return()
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME grimtally-autosync)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Grimtally")
set(CPACK_PACKAGE_CONTACT "Grimtally <support@grimtally.gg>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Uploads Grimtally battleground results from WoW Forever SavedVariables")
set(CPACK_PACKAGE_DESCRIPTION
    "The desktop companion of the Grimtally add-on: it finds the add-on's SavedVariables files, \
waits until the game has written them and uploads new or changed records, with a status page \
on 127.0.0.1.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://grimtally.gg")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL app)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# xdg-open shows the status page, which is how the program is used; it has no dependencies.
# The notification-area icon loads libdbus when it starts rather than linking it, so the
# package's shared-library dependencies do not name it. The folder picker only saves typing
# the path, and zenity alone brings a web engine, so it is only suggested.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, libdbus-1-3")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "zenity | kdialog")
include(CPack)
