kova_fuzz(fuzz_query query.cc LIBS kova_gateway kova_registry)
