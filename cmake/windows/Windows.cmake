# The Windows build: its tests run under Wine, in a prefix inside the build tree.
set(GRIMTALLY_WINEPREFIX "${PROJECT_BINARY_DIR}/wineprefix")
set(CMAKE_CROSSCOMPILING_EMULATOR
  "${PROJECT_SOURCE_DIR}/tests/windows/wine_run.sh;${GRIMTALLY_WINEPREFIX}")
# The POSIX build whose stand-in service and host tools the Windows tests use.
set(GRIMTALLY_HOST_BUILD "${PROJECT_SOURCE_DIR}/build/release" CACHE PATH
  "Build folder of the Linux build that provides the stand-in service to the Windows tests")
