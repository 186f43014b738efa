option(VELMOT_WERROR "Treat compiler warnings as errors" OFF)
option(VELMOT_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(VELMOT_BUILD_TESTS "Build the tests" ON)
option(VELMOT_BUILD_BENCHMARKS "Define the benchmarks (built only when asked for)" ON)

# Applied to every target of ours through velmot_target_defaults().
add_library(velmot_warnings INTERFACE)
target_compile_options(velmot_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(VELMOT_WERROR)
  target_compile_options(velmot_warnings INTERFACE -Werror)
endif()

if(VELMOT_SANITIZE)
  # The sanitizer tree only runs tests, and they spend their time waiting on sockets, processes
  # and WebKit, not in our code: unoptimised code keeps the reports' stacks at the source, and the
  # optimiser's passes over instrumented code are most of this tree's compile time (the Beast
  # units take twice as long at -O1). Line tables (-g1) are all that the symbolizer reads.
  foreach(lang C CXX)
    set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-O0 -g1 -DNDEBUG")
  endforeach()
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Debian's default hardening (dpkg-buildflags, plus bindnow and control-flow protection) in every
# tree, so that the tests test what ships: the program parses HTTP, WebSocket and JSON traffic.
# Executables stay position-independent, as g++ builds them by default. Fortified functions need
# the optimiser and clash with ASan's own interceptors, so optimised trees without the
# sanitizers get them.
add_compile_options(-fstack-protector-strong -fcf-protection -Wformat -Werror=format-security)
add_link_options(-Wl,-z,relro,-z,now)
if(NOT VELMOT_SANITIZE)
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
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

# Adds every folder beside the calling CMakeLists.txt that has a CMakeLists.txt of its own, in
# name order (tests/ and bench/: one folder per module). A folder must not rely on what another
# defines: shared helpers belong in cmake/.
function(velmot_add_child_folders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
