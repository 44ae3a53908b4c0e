# The Windows build: its tests run under Wine, in a prefix inside the build tree.
set(GRIMTALLY_WINEPREFIX "${PROJECT_BINARY_DIR}/wineprefix")
# The POSIX build whose stand-in service and host tools the Windows tests use.
set(GRIMTALLY_HOST_BUILD "${PROJECT_SOURCE_DIR}/build/release" CACHE PATH
  "Build folder of the Linux build that provides the stand-in service to the Windows tests")
# Inputs that the tests need from host tools, made on the Linux side before they run.
set(GRIMTALLY_TEST_INPUTS "${PROJECT_BINARY_DIR}/test-inputs")
# Every Windows program of the tests runs through this, with these variables set: Wine
# starts the Linux stand-in for them.
set(CMAKE_CROSSCOMPILING_EMULATOR
  "${PROJECT_SOURCE_DIR}/tests/windows/wine_run.sh"
  "${GRIMTALLY_WINEPREFIX}"
  "GRIMTALLY_STANDIN_BIN=${GRIMTALLY_HOST_BUILD}/bin/grimtally-standin"
  "GRIMTALLY_TEST_PKI=${GRIMTALLY_TEST_INPUTS}/pki"
  "GRIMTALLY_TEST_INPUTS=${GRIMTALLY_TEST_INPUTS}")
