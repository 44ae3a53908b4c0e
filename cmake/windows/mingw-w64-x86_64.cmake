# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (the -posix compilers, whose
# libstdc++ has std::thread). Libraries come from build/mingw-deps (cmake/windows/deps.sh)
# and the MinGW sysroot only, never from the host's /usr.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

get_filename_component(_grimtally_root "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)
set(GRIMTALLY_MINGW_DEPS "${_grimtally_root}/build/mingw-deps" CACHE PATH
  "Prefix of the libraries built for MinGW by cmake/windows/deps.sh")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${GRIMTALLY_MINGW_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained executable: libstdc++, libgcc and winpthreads are linked in, so it
# imports only Windows' own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

