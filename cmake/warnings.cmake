# The warnings every target of this project is built with, set per target (never globally), so
# that a project embedding ours, or a dependency built beside it, is not held to them.
# -Wconversion, -Wsign-conversion and -Wlogical-op each found a real fault here once.
# Each flag is asked of the compiler first and kept only when it knows it (GCC has some that
# Clang lacks), so that any compiler builds the project and -Werror fails on warnings only.
include(CheckCXXCompilerFlag)
set(hook_chain_wanted_warnings
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
  -Wconversion -Wsign-conversion -Wold-style-cast -Wlogical-op
  -Wduplicated-cond -Wduplicated-branches -Wnull-dereference -Wcast-qual -Wformat=2)
set(HOOK_CHAIN_WARNINGS "")
foreach(flag IN LISTS hook_chain_wanted_warnings)
  string(MAKE_C_IDENTIFIER "HOOK_CHAIN_CXX_HAS${flag}" known)
  check_cxx_compiler_flag(${flag} ${known})
  if(${known})
    list(APPEND HOOK_CHAIN_WARNINGS ${flag})
  endif()
endforeach()
if(HOOK_CHAIN_WERROR)
  list(APPEND HOOK_CHAIN_WARNINGS -Werror)
endif()

# hook_chain_add_warnings(): gives every compiled target of the calling directory the warnings
# above. Called last in each CMakeLists.txt, so a target added later cannot be missed.
function(hook_chain_add_warnings)
  get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|MODULE_LIBRARY)$")
      target_compile_options(${target} PRIVATE ${HOOK_CHAIN_WARNINGS})
    endif()
  endforeach()
endfunction()
