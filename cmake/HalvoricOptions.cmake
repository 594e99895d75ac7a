# Compiler warnings and sanitizers for every target of the project.
set(HALVORIC_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND HALVORIC_WARNINGS -Wshadow-uncaptured-local)
else()
  list(APPEND HALVORIC_WARNINGS -Wshadow=local)
  # GCC 12 at -O3 reports std::string's own copies in `"a" + s + "b"` as
  # overlapping (-Wrestrict, GCC bug 105329, fixed in GCC 13); it stays a
  # warning there rather than failing the Release build.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12 AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND HALVORIC_WARNINGS -Wno-error=restrict)
  endif()
endif()
if(HALVORIC_WERROR)
  list(APPEND HALVORIC_WARNINGS -Werror)
endif()

if(HALVORIC_SANITIZE)
  add_compile_options(-fsanitize=${HALVORIC_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${HALVORIC_SANITIZE})
  if(HALVORIC_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=all)
  endif()
endif()

# halvoric_library(NAME SOURCES... [DEPS ...]): a layer's static library with
# the project's warnings; the folder above src/ is the include root, so code
# includes "hid/jvhid.h", "bridge/protocol.h" and so on; the generated
# "halvoric/version.h" is there too.
function(halvoric_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_compile_options(${name} PRIVATE ${HALVORIC_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# halvoric_executable(NAME SOURCES... [DEPS ...])
function(halvoric_executable name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${HALVORIC_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()
