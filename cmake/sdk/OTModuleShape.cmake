# The shape of a loadable module library, shared by this project's own build
# and by the installed SDK package: a library named exactly after its module
# (no "lib" prefix) that exports only getModuleProperties and makeModule, with
# floating-point flags that give the same samples on every target.

# No contraction into FMA, no fast math, and SSE2 arithmetic (not x87) on
# 32-bit x86.
set(OT_SDK2_FP_FLAGS -ffp-contract=off -fno-fast-math)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  list(APPEND OT_SDK2_FP_FLAGS -msse2 -mfpmath=sse)
endif()

set(OT_SDK2_EXPORTS_MAP "${CMAKE_CURRENT_LIST_DIR}/module-exports.map")

# ot_sdk2_module_shape(<target>): gives a MODULE library target the shape of a
# module library. On Windows the C and C++ runtimes are linked in statically,
# so the DLL needs nothing beyond the system's own DLLs.
function(ot_sdk2_module_shape target)
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${target} PRIVATE ${OT_SDK2_FP_FLAGS})
  if(WIN32)
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
  else()
    # Every symbol is bound when the library loads (and its table then made
    # read-only), so no first call on the audio thread pays for the binding.
    target_link_options(${target} PRIVATE "-Wl,--version-script=${OT_SDK2_EXPORTS_MAP}" -Wl,-z,now -Wl,-z,relro)
    # Left out only where a sanitizer runtime lives in the host program alone
    # (OT_MODULE_NO_UNDEFINED OFF), so the module's calls into it bind at load.
    if(NOT DEFINED OT_MODULE_NO_UNDEFINED OR OT_MODULE_NO_UNDEFINED)
      target_link_options(${target} PRIVATE -Wl,--no-undefined)
    endif()
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${OT_SDK2_EXPORTS_MAP}")
  endif()
endfunction()
