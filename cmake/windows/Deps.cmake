# The Windows build's libraries under the names the POSIX build's packages give them, so
# the modules' CMake files name one target whatever the platform. What Windows itself
# provides (WinHTTP, BCrypt, Winsock) the platform adapters link directly.
set(deps "${GRIMTALLY_MINGW_DEPS}")
if(NOT EXISTS "${deps}/.complete-1")
  message(FATAL_ERROR "The MinGW libraries are missing from ${deps}: run `make deps` first.")
endif()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${deps}/include")

add_library(PkgConfig::UTF8PROC STATIC IMPORTED)
set_target_properties(PkgConfig::UTF8PROC PROPERTIES
  IMPORTED_LOCATION "${deps}/lib/libutf8proc.a"
  INTERFACE_INCLUDE_DIRECTORIES "${deps}/include"
  INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)

# cpp-httplib as its single header, over Winsock.
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
target_include_directories(PkgConfig::HTTPLIB SYSTEM INTERFACE "${deps}/include")
target_link_libraries(PkgConfig::HTTPLIB INTERFACE ws2_32)

if(GRIMTALLY_TESTS)
  find_package(GTest REQUIRED CONFIG PATHS "${deps}/lib/cmake" NO_DEFAULT_PATH)
endif()
