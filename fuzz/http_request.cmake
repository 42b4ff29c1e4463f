kova_fuzz(fuzz_http_request http_request.cc LIBS kova_gateway)
