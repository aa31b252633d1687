# libFuzzer targets. Not part of the normal build: scripts/fuzz injects this
# file into a clang configuration of the project (CMAKE_PROJECT_kestrel_INCLUDE)
# so `make test` never needs clang. The file is read right after project();
# the targets are defined at the end of the top-level directory, once the
# libraries, the language standard and the sanitizer options are in place.
function(kestrel_fuzz_targets)
  foreach(name frame_fuzzer json_fuzzer)
    add_executable(${name} ${CMAKE_SOURCE_DIR}/fuzz/${name}.cpp)
    target_link_libraries(${name} PRIVATE kestrel_options kestrel_nvr kestrel_status nlohmann_json::nlohmann_json)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kestrel_fuzz_targets)
