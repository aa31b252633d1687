# Compiler settings shared by every kestrel target.
add_library(kestrel_options INTERFACE)
target_compile_options(kestrel_options INTERFACE -Wall -Wextra -Wpedantic)
# Asio's and Beast's compiled parts (CMakeLists.txt): a static library, so a
# program that uses neither takes nothing from it.
target_link_libraries(kestrel_options INTERFACE kestrel_asio)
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

if(KESTREL_SANITIZE)
  add_compile_options(-fsanitize=${KESTREL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all -g)
  # GCC warns that ThreadSanitizer does not see Asio's atomic_thread_fence
  # calls; keep the warning visible without failing a -Werror build on a
  # library header.
  if(KESTREL_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-error=tsan)
  endif()
  add_link_options(-fsanitize=${KESTREL_SANITIZE})
else()
  # Each function and object in a section of its own, so that the service's
  # link drops what it does not use (src/app/CMakeLists.txt).
  add_compile_options(-ffunction-sections -fdata-sections)
endif()

# kestrel_expose_headers(<target> [HEADERS ...])
# Makes the headers of the calling folder (or only those listed) reachable
# as "<folder>/<header>" to <target> and to the targets that link it, and to
# nothing else, so that a missing DEPS entry fails the build. The folder is
# named from src/lib (a library), else from src ("service/nvr", "app"),
# else from the top ("tools").
# Each target gets an include directory of its own, build/include/<target>/,
# holding links to its headers; a header left out stays private to the
# folder's sources, which include it by its bare name.
function(kestrel_expose_headers target)
  cmake_parse_arguments(ARG "" "" "HEADERS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src/lib ${dir})
  if(rel MATCHES "^\\.\\.")
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${dir})
  endif()
  if(rel MATCHES "^\\.\\.")
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  endif()
  if(ARG_HEADERS)
    set(headers ${ARG_HEADERS})
  else()
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${dir} ${dir}/*.h)
  endif()
  set(root ${CMAKE_BINARY_DIR}/include/${target})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${rel})
  foreach(header IN LISTS headers)
    file(CREATE_LINK ${dir}/${header} ${root}/${rel}/${header} SYMBOLIC)
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# kestrel_library(<name> SOURCES ... [HEADERS ...] [DEPS ...])
# Defines target kestrel_<name> from the listed sources; its headers are
# those of its folder, or the listed ones where two targets share a folder.
function(kestrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;DEPS" ${ARGN})
  add_library(kestrel_${name} STATIC ${ARG_SOURCES})
  target_link_libraries(kestrel_${name} PUBLIC kestrel_options ${ARG_DEPS})
  kestrel_expose_headers(kestrel_${name} HEADERS ${ARG_HEADERS})
endfunction()

# The tests' own sources are compiled without optimisation, whatever the
# build type: the code under test comes from the libraries, built as the
# build type says, and the test sources (GoogleTest's macros, Beast clients)
# compile in about 60 % of the time at -O0. A test executable is also built
# as unity batches of up to 8 sources, so GoogleTest's and the JSON
# library's headers are parsed once per batch: names at a test file's top
# level, anonymous namespaces included, must differ between the files of
# one folder.
add_library(kestrel_test_options INTERFACE)
target_compile_options(kestrel_test_options INTERFACE -O0)

# kestrel_test(<name> SOURCES ... [DEPS ...] [LABELS ...])
# A GoogleTest executable whose cases are registered with CTest, with the
# given labels ("spawns": its cases start programs of the build).
function(kestrel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kestrel_options kestrel_test_options ${ARG_DEPS} GTest::gmock
                                        GTest::gtest_main)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  add_dependencies(suite ${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
                       PROPERTIES TIMEOUT 120 LABELS "${ARG_LABELS}")
endfunction()

# kestrel_bench(<name> SOURCES ... [DEPS ...])
# A Google Benchmark executable, written to build/bench/<name>.
function(kestrel_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE kestrel_options ${ARG_DEPS} benchmark::benchmark)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
