# One CMake library per folder of src/, each exposing only its own headers.

# The include folder of the module in the current source folder: one entry named after the
# folder (src/parser -> "parser/..."), so a target that links a module sees that module's
# headers and no others, and an include that points up the layers fails to compile.
function(grimtally_module_includes out)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${PROJECT_BINARY_DIR}/include/${folder})
  if(NOT IS_SYMLINK ${root}/${folder})
    # Where the file system has no symbolic links this is a copy, made again at each configure.
    file(REMOVE_RECURSE ${root}/${folder})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${root}/${folder} SYMBOLIC COPY_ON_ERROR)
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# grimtally_library(name SOURCES ... DEPS ...): one module, one static library.
function(grimtally_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  grimtally_module_includes(includes)
  target_include_directories(${name} PUBLIC ${includes})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE gt_warnings ${ARG_PRIVATE_DEPS})
endfunction()

# grimtally_module(name DEPS ... PRIVATE_DEPS ... [EXCLUDE file...]): every .cpp of the
# current folder is one library; a folder without sources gives a header-only target.
function(grimtally_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(x IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  if(srcs)
    grimtally_library(${name} SOURCES ${srcs} DEPS ${ARG_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    grimtally_module_includes(includes)
    target_include_directories(${name} INTERFACE ${includes})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()
