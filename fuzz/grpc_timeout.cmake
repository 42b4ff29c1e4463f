kova_fuzz(fuzz_grpc_timeout grpc_timeout.cc LIBS kova_gateway)
