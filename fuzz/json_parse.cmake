kova_fuzz(fuzz_json_parse json_parse.cc LIBS kova_json kova_registry kova_api)
