# The backend client benchmark (bench/run-backend.sh): our client and the
# grpc++ client against one grpc++ echo server. grpc++ is the peer here only.
pkg_check_modules(KOVA_BENCH_GRPCPP IMPORTED_TARGET grpc++)
find_program(KOVA_BENCH_GRPC_PLUGIN grpc_cpp_plugin)
if(KOVA_BENCH_GRPCPP_FOUND AND KOVA_BENCH_GRPC_PLUGIN)
  set(bb_src ${CMAKE_CURRENT_SOURCE_DIR}/backend)
  set(bb_out ${CMAKE_BINARY_DIR}/bench/backend)
  add_custom_command(
    OUTPUT ${bb_out}/bench_echo.pb.h ${bb_out}/bench_echo.pb.cc
           ${bb_out}/bench_echo.grpc.pb.h ${bb_out}/bench_echo.grpc.pb.cc
    COMMAND ${CMAKE_COMMAND} -E make_directory ${bb_out}
    COMMAND ${Protobuf_PROTOC_EXECUTABLE} -I${CMAKE_SOURCE_DIR} --cpp_out=${CMAKE_BINARY_DIR}
            --grpc_out=${CMAKE_BINARY_DIR} --plugin=protoc-gen-grpc=${KOVA_BENCH_GRPC_PLUGIN}
            ${bb_src}/bench_echo.proto
    DEPENDS ${bb_src}/bench_echo.proto
    COMMENT "protoc bench/backend/bench_echo.proto (grpc++ peer)"
    VERBATIM)
  add_library(kova_bench_echo STATIC ${bb_out}/bench_echo.pb.cc ${bb_out}/bench_echo.grpc.pb.cc)
  target_link_libraries(kova_bench_echo PUBLIC protobuf::libprotobuf PkgConfig::KOVA_BENCH_GRPCPP)
  target_include_directories(kova_bench_echo PUBLIC ${CMAKE_BINARY_DIR})

  add_executable(kova_backend_bench_server ${bb_src}/server.cc)
  target_link_libraries(kova_backend_bench_server PRIVATE kova_bench_echo)
  add_executable(kova_backend_bench_client ${bb_src}/client.cc)
  target_link_libraries(kova_backend_bench_client PRIVATE kova_backend kova_bench_echo)
  set_target_properties(kova_backend_bench_server kova_backend_bench_client
    PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
