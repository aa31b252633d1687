# libFuzzer targets. Not part of the normal build: scripts/fuzz injects this
# file into a clang configuration of the project (CMAKE_PROJECT_kestrel_INCLUDE)
# so `make test` never needs clang. The file is read right after project();
# the targets are defined at the end of the top-level directory, once the
# libraries, the language standard and the sanitizer options are in place.
function(kestrel_fuzz_target name)
  add_executable(${name} ${CMAKE_SOURCE_DIR}/fuzz/${name}.cpp)
  target_link_libraries(${name} PRIVATE kestrel_options ${ARGN})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

function(kestrel_fuzz_targets)
  kestrel_fuzz_target(frame_fuzzer kestrel_nvr kestrel_status nlohmann_json::nlohmann_json)
  kestrel_fuzz_target(json_fuzzer kestrel_status kestrel_text nlohmann_json::nlohmann_json)
  kestrel_fuzz_target(config_fuzzer kestrel_config kestrel_service)
  kestrel_fuzz_target(health_fuzzer kestrel_health kestrel_httpserver)
  kestrel_fuzz_target(endpoint_fuzzer kestrel_httpclient)
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL kestrel_fuzz_targets)
