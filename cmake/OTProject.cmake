# Shared build rules: warnings, floating-point determinism and the module
# library shape.

# Warnings for project code (not for third-party code built alongside).
function(ot_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(OT_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# The same sources give the same bytes wherever the tree is: no source or
# build folder in __FILE__ or in the debugging information (a debug build's
# installed libraries too), and on Windows no link time in the DLLs and
# programs (the PE header's and the export table's time stamps are 0).
add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=" "-ffile-prefix-map=${PROJECT_BINARY_DIR}/=")
if(MINGW)
  add_link_options(-Wl,--no-insert-timestamp)
endif()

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

# ot_test_temporary_folder(<test>...)
# Gives each test a temporary folder of its own (TMPDIR), empty when the run
# starts and removed after it, so that what other programs leave in /tmp
# cannot change a result and a test leaves nothing there.
set(OT_TEST_TMP_BASE "${CMAKE_BINARY_DIR}/test-tmp")
function(ot_test_temporary_folder)
  foreach(_test IN LISTS ARGN)
    set_property(TEST ${_test} APPEND PROPERTY ENVIRONMENT_MODIFICATION "TMPDIR=set:${OT_TEST_TMP_BASE}/${_test}")
    set_property(TEST ${_test} APPEND PROPERTY FIXTURES_REQUIRED ot_test_tmp)
    set_property(GLOBAL APPEND PROPERTY OT_TEST_TMP_NAMES ${_test})
  endforeach()
  get_property(_scheduled GLOBAL PROPERTY OT_TEST_TMP_SCHEDULED)
  if(NOT _scheduled)
    set_property(GLOBAL PROPERTY OT_TEST_TMP_SCHEDULED ON)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _ot_add_test_tmp_fixture)
  endif()
endfunction()

# The two fixture tests, once every test is known: one empties and makes the
# folders before the first test, one removes them after the last.
function(_ot_add_test_tmp_fixture)
  get_property(_names GLOBAL PROPERTY OT_TEST_TMP_NAMES)
  add_test(NAME test_tmp_setup
    COMMAND ${CMAKE_COMMAND} "-DBASE=${OT_TEST_TMP_BASE}" "-DNAMES=${_names}"
      -P ${PROJECT_SOURCE_DIR}/cmake/test_tmp_folders.cmake)
  add_test(NAME test_tmp_cleanup COMMAND ${CMAKE_COMMAND} -E rm -rf ${OT_TEST_TMP_BASE})
  set_tests_properties(test_tmp_setup PROPERTIES FIXTURES_SETUP ot_test_tmp)
  set_tests_properties(test_tmp_cleanup PROPERTIES FIXTURES_CLEANUP ot_test_tmp)
endfunction()

# The version in one place: project(VERSION), as ot_version.h in the build
# tree (target ot_version) for the programs that report it.
configure_file(${CMAKE_CURRENT_LIST_DIR}/ot_version.h.in ${CMAKE_BINARY_DIR}/generated/ot_version.h @ONLY)
add_library(ot_version INTERFACE)
target_include_directories(ot_version INTERFACE $<BUILD_INTERFACE:${CMAKE_BINARY_DIR}/generated>)

# The deliverables in one place: modules/deliverables.txt, each with what it
# promises about sleeping. OT_DELIVERABLES holds their names in order, and
# ot_deliverables.h (target ot_deliverables) the names and promises for the
# programs that go through all of them.
set(_deliverables_file ${PROJECT_SOURCE_DIR}/modules/deliverables.txt)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_deliverables_file})
file(STRINGS ${_deliverables_file} _lines REGEX "^[^# \t]")
set(OT_DELIVERABLES)
set(OT_DELIVERABLE_ENTRIES)
foreach(_line IN LISTS _lines)
  if(NOT _line MATCHES "^([a-z0-9_]+)[ \t]+(countdown|silence|never)[ \t]*$")
    message(FATAL_ERROR "${_deliverables_file}: expected NAME PROMISE (countdown, silence or never), not \"${_line}\"")
  endif()
  list(APPEND OT_DELIVERABLES ${CMAKE_MATCH_1})
  string(APPEND OT_DELIVERABLE_ENTRIES "    {\"${CMAKE_MATCH_1}\", \"${CMAKE_MATCH_2}\"},\n")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/ot_deliverables.h.in ${CMAKE_BINARY_DIR}/generated/ot_deliverables.h @ONLY)
add_library(ot_deliverables INTERFACE)
target_include_directories(ot_deliverables INTERFACE $<BUILD_INTERFACE:${CMAKE_BINARY_DIR}/generated>)
