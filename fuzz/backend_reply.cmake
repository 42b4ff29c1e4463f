kova_fuzz(fuzz_backend_reply backend_reply.cc LIBS kova_backend)
