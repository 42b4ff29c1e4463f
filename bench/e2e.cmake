# The end-to-end benchmark (bench/run-e2e.sh): the gateway in front of a fast
# fixed-reply backend, against nginx and direct gRPC calls.
pkg_check_modules(KOVA_E2E_NGHTTP2 IMPORTED_TARGET libnghttp2)
if(KOVA_E2E_NGHTTP2_FOUND)
  add_executable(kova_e2e_backend ${CMAKE_CURRENT_SOURCE_DIR}/e2e/fast_backend.cc)
  target_link_libraries(kova_e2e_backend PRIVATE kova_core protobuf::libprotobuf PkgConfig::KOVA_E2E_NGHTTP2)
  add_executable(kova_e2e_grpc_client ${CMAKE_CURRENT_SOURCE_DIR}/e2e/grpc_client.cc)
  target_link_libraries(kova_e2e_grpc_client PRIVATE kova_backend)
  add_executable(kova_e2e_http_client ${CMAKE_CURRENT_SOURCE_DIR}/e2e/http_client.cc)
  target_link_libraries(kova_e2e_http_client PRIVATE Threads::Threads)
  target_include_directories(kova_e2e_http_client PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(kova_e2e_backend kova_e2e_grpc_client kova_e2e_http_client PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
