// Command lines as a careless or hostile user would type them: the input
// split at NUL bytes into arguments after the program name. Every outcome is
// either "carry on" or status 2 with the usage text last on standard error.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kova_http/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string usage = kova::UsageText("kova_http");
  std::vector<std::string> argv{"kova_http"};
  std::string arg;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      argv.push_back(std::move(arg));
      arg.clear();
    } else {
      arg.push_back(static_cast<char>(data[i]));
    }
  }
  if (!arg.empty()) argv.push_back(std::move(arg));
  if (argv.size() > 64) return 0;

  kova::Options options;
  std::string diagnostics;
  int code = kova::ReadFlags(argv, &options, &diagnostics);
  if (code == -1) {
    if (!diagnostics.empty()) std::abort();
    (void)options.BackendEndpoint();
    return 0;
  }
  if (code != 2) std::abort();
  if (diagnostics.size() < usage.size() || diagnostics.compare(diagnostics.size() - usage.size(), usage.size(), usage) != 0) {
    std::fprintf(stderr, "diagnostics do not end with the usage text:\n%s\n", diagnostics.c_str());
    std::abort();
  }
  // The error line (if any) is one line.
  std::string head = diagnostics.substr(0, diagnostics.size() - usage.size());
  if (!head.empty() && (head.back() != '\n' || head.find('\n') != head.size() - 1)) {
    // A user's argument may itself hold a newline; the line must then quote it.
    bool quoted_newline = false;
    for (const auto& a : argv) quoted_newline |= a.find('\n') != std::string::npos;
    if (!quoted_newline) std::abort();
  }
  return 0;
}
