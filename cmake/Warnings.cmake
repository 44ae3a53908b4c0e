# Warnings are errors for our own targets; third-party headers come in as SYSTEM.
include(CheckCXXCompilerFlag)
add_library(gt_warnings INTERFACE)
target_compile_options(gt_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Werror -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Wunused -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC's flow-based warnings fire on libstdc++'s own inlined code (std::variant and
  # std::optional moves, string copies) in release builds.
  target_compile_options(gt_warnings INTERFACE -Wno-maybe-uninitialized -Wno-null-dereference
    -Wno-restrict -Wno-array-bounds -Wno-stringop-overflow)
  # GCC 13 and later also take a reference bound to a temporary's member for a dangling one.
  check_cxx_compiler_flag(-Wdangling-reference GRIMTALLY_HAS_DANGLING_REFERENCE)
  if(GRIMTALLY_HAS_DANGLING_REFERENCE)
    target_compile_options(gt_warnings INTERFACE -Wno-dangling-reference)
  endif()
elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12's std::stable_sort calls get_temporary_buffer, which clang flags as deprecated.
  target_compile_options(gt_warnings INTERFACE -Wno-deprecated-declarations)
endif()
