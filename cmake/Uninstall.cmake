# cmake -DMANIFEST=<build>/install_manifest.txt -P cmake/Uninstall.cmake
# Removes every file an install listed in its manifest (DESTDIR included, as it was then); the
# folders stay, since bin/ and share/ are shared with other programs.
if(NOT MANIFEST OR NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "nothing to uninstall: no install manifest at '${MANIFEST}' (run make install first)")
endif()
file(STRINGS "${MANIFEST}" files)
foreach(f IN LISTS files)
  if(EXISTS "${f}" OR IS_SYMLINK "${f}")
    message(STATUS "Removing ${f}")
    file(REMOVE "${f}")
  else()
    message(STATUS "Already gone: ${f}")
  endif()
endforeach()
file(REMOVE "${MANIFEST}")
