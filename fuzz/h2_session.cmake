kova_fuzz(fuzz_h2_session h2_session.cc LIBS kova_backend)
