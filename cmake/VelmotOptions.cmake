option(VELMOT_WERROR "Treat compiler warnings as errors" OFF)
option(VELMOT_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(VELMOT_BUILD_TESTS "Build the tests" ON)
option(VELMOT_BUILD_BENCHMARKS "Build the benchmarks" ON)

# Applied to every target of ours through velmot_target_defaults().
add_library(velmot_warnings INTERFACE)
target_compile_options(velmot_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(VELMOT_WERROR)
  target_compile_options(velmot_warnings INTERFACE -Werror)
endif()

if(VELMOT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Every target of ours includes from the repository root: #include "platform/json/json.h".
function(velmot_target_defaults target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
  else()
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PRIVATE velmot_warnings)
  endif()
endfunction()
