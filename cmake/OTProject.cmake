# Shared build rules: warnings, floating-point determinism and the module
# library shape.

# Warnings for project code (not for third-party code built alongside).
function(ot_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(OT_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Same results bit for bit on every build: no contraction into FMA, no fast
# math, and SSE2 arithmetic (not x87) on 32-bit x86.
set(OT_FP_FLAGS -ffp-contract=off -fno-fast-math)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  list(APPEND OT_FP_FLAGS -msse2 -mfpmath=sse)
endif()

# Off where the sanitizer runtime lives in the host program only (clang's
# static runtime), so that a module leaves its sanitizer calls to be bound
# when it is loaded.
option(OT_MODULE_NO_UNDEFINED "Link modules with -Wl,--no-undefined" ON)

set(OT_EXPORTS_MAP "${CMAKE_CURRENT_LIST_DIR}/module-exports.map")

# ot_add_module(<name> SOURCES <files...> [FILE_ACCESS] [OUTPUT_DIR <dir>])
# Builds one loadable module library named exactly <name> (no "lib" prefix)
# that exports only getModuleProperties and makeModule.
function(ot_add_module name)
  cmake_parse_arguments(ARG "FILE_ACCESS" "OUTPUT_DIR" "SOURCES" ${ARGN})
  if(NOT ARG_OUTPUT_DIR)
    set(ARG_OUTPUT_DIR "${OT_PLUGIN_DIR}")
  endif()
  add_library(${name} MODULE ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIR}"
    RUNTIME_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIR}"
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PRIVATE ot_sdk2)
  if(ARG_FILE_ACCESS)
    target_link_libraries(${name} PRIVATE ot_fileaccess)
  endif()
  target_compile_options(${name} PRIVATE ${OT_FP_FLAGS})
  ot_warnings(${name})
  if(WIN32)
    target_link_options(${name} PRIVATE -static -static-libgcc -static-libstdc++)
  else()
    target_link_options(${name} PRIVATE "-Wl,--version-script=${OT_EXPORTS_MAP}")
    if(OT_MODULE_NO_UNDEFINED)
      target_link_options(${name} PRIVATE -Wl,--no-undefined)
    endif()
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS "${OT_EXPORTS_MAP}")
  endif()
endfunction()

# OT_ONLY: when set, only these folders of modules/, tests/, bench/ and host/
# are built (for working on one part while others are unfinished).
set(OT_ONLY "" CACHE STRING "Build only these module/test/bench/host folders (empty: all)")

# Adds every subfolder of the current folder that has a CMakeLists.txt, except `skip`.
function(ot_add_subfolders)
  cmake_parse_arguments(ARG "" "" "SKIP" ${ARGN})
  file(GLOB _dirs LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _dirs)
  foreach(_dir IN LISTS _dirs)
    if(_dir IN_LIST ARG_SKIP OR NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_dir}/CMakeLists.txt)
      continue()
    endif()
    if(OT_ONLY AND NOT _dir IN_LIST OT_ONLY)
      continue()
    endif()
    add_subdirectory(${_dir})
  endforeach()
endfunction()
