# The JSON mapping benchmark (bench/run-json.sh): ours against protobuf's
# JSON utilities on the fixtures in bench/fixtures/.
add_executable(json_bench ${CMAKE_CURRENT_SOURCE_DIR}/json_bench.cc)
target_link_libraries(json_bench PRIVATE kova_json benchmark::benchmark)
target_compile_definitions(json_bench PRIVATE KOVA_FIXTURE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fixtures")
set_target_properties(json_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
