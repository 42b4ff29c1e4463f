# Compiles gateway/http_server.cc into the target itself (its parser is private).
kova_fuzz(fuzz_http_request http_request.cc LIBS kova_gateway)
