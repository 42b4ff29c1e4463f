kova_fuzz(fuzz_flags flags.cc LIBS kova_http_lib)
