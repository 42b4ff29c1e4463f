# The serving benchmark's stand-in server (bench/run-serving.sh).
add_executable(kova_serve_404 ${CMAKE_CURRENT_SOURCE_DIR}/serving/serve_404.cc)
target_link_libraries(kova_serve_404 PRIVATE kova_gateway)
set_target_properties(kova_serve_404 PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
