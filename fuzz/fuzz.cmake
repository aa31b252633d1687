# libFuzzer targets. Not part of the normal build: scripts/fuzz injects this
# file into a clang configuration of the project (CMAKE_PROJECT_kestrel_INCLUDE),
# so `make test` never needs clang. Targets may name libraries defined later.
set(kestrel_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
foreach(name frame_fuzzer json_fuzzer)
  add_executable(${name} ${kestrel_fuzz_dir}/${name}.cpp)
  target_link_libraries(${name} PRIVATE kestrel_nvr kestrel_status nlohmann_json::nlohmann_json)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endforeach()
