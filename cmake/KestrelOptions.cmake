# Compiler settings shared by every kestrel target.
add_library(kestrel_options INTERFACE)
target_compile_options(kestrel_options INTERFACE -Wall -Wextra -Wpedantic)
if(KESTREL_WERROR)
  target_compile_options(kestrel_options INTERFACE -Werror)
  # GCC 12's flow-based warnings misfire inside libstdc++'s string and vector
  # code and inside Boost.Beast once inlined, the more so under sanitizers
  # (GCC bugs 105329, 105651, 106199): keep them visible, but do not let them
  # fail the build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(kestrel_options INTERFACE
      -Wno-error=restrict -Wno-error=stringop-overread -Wno-error=stringop-overflow
      -Wno-error=maybe-uninitialized -Wno-error=array-bounds)
  endif()
endif()
target_include_directories(kestrel_options INTERFACE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/lib)

if(KESTREL_SANITIZE)
  add_compile_options(-fsanitize=${KESTREL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all -g)
  # GCC warns that ThreadSanitizer does not see Asio's atomic_thread_fence
  # calls; keep the warning visible without failing a -Werror build on a
  # library header.
  if(KESTREL_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-error=tsan)
  endif()
  add_link_options(-fsanitize=${KESTREL_SANITIZE})
endif()

# kestrel_library(<name> SOURCES ... [DEPS ...])
# Defines target kestrel_<name> from the listed sources.
function(kestrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kestrel_${name} STATIC ${ARG_SOURCES})
  target_link_libraries(kestrel_${name} PUBLIC kestrel_options ${ARG_DEPS})
endfunction()

# kestrel_test(<name> SOURCES ... [DEPS ...])
# A GoogleTest executable whose cases are registered with CTest.
function(kestrel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kestrel_options ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                       PROPERTIES TIMEOUT 120)
endfunction()

# kestrel_bench(<name> SOURCES ... [DEPS ...])
# A Google Benchmark executable, written to build/bench/<name>.
function(kestrel_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kestrel_options ${ARG_DEPS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
