# Shared build rules: warnings, floating-point determinism and the module
# library shape.

# Warnings for project code (not for third-party code built alongside).
function(ot_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(OT_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# The module library shape (also installed with the SDK package).
include(${CMAKE_CURRENT_LIST_DIR}/sdk/OTModuleShape.cmake)
set(OT_FP_FLAGS ${OT_SDK2_FP_FLAGS})

# Off where the sanitizer runtime lives in the host program only (clang's
# static runtime), so that a module leaves its sanitizer calls to be bound
# when it is loaded.
option(OT_MODULE_NO_UNDEFINED "Link modules with -Wl,--no-undefined" ON)

# Where `cmake --install` puts the deliverables, relative to the prefix.
include(GNUInstallDirs)
set(OT_INSTALL_PLUGIN_DIR "${CMAKE_INSTALL_LIBDIR}/orvamods/plugins")

# ot_add_module(<name> SOURCES <files...> [FILE_ACCESS] [OUTPUT_DIR <dir>])
# Builds one loadable module library named exactly <name> (no "lib" prefix)
# that exports only getModuleProperties and makeModule. Deliverables (no
# OUTPUT_DIR) are also installed.
function(ot_add_module name)
  cmake_parse_arguments(ARG "FILE_ACCESS" "OUTPUT_DIR" "SOURCES" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  ot_sdk2_module_shape(${name})
  if(ARG_OUTPUT_DIR)
    set(_out "${ARG_OUTPUT_DIR}")
  else()
    set(_out "${OT_PLUGIN_DIR}")
    install(TARGETS ${name} LIBRARY DESTINATION "${OT_INSTALL_PLUGIN_DIR}" COMPONENT plugins)
  endif()
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${_out}" RUNTIME_OUTPUT_DIRECTORY "${_out}")
  target_link_libraries(${name} PRIVATE ot_sdk2)
  if(ARG_FILE_ACCESS)
    target_link_libraries(${name} PRIVATE ot_fileaccess)
  endif()
  ot_warnings(${name})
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

# The version in one place: project(VERSION), as ot_version.h in the build
# tree (target ot_version) for the programs that report it.
configure_file(${CMAKE_CURRENT_LIST_DIR}/ot_version.h.in ${CMAKE_BINARY_DIR}/generated/ot_version.h @ONLY)
add_library(ot_version INTERFACE)
target_include_directories(ot_version INTERFACE $<BUILD_INTERFACE:${CMAKE_BINARY_DIR}/generated>)
