kova_fuzz(fuzz_json_render json_render.cc LIBS kova_json kova_registry kova_api)
