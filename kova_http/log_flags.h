// The leveled log's settings as the command line gives them: the parsers of
// the log flags' values (the flags themselves are defined in options.cc).
#ifndef KOVA_KOVA_HTTP_LOG_FLAGS_H_
#define KOVA_KOVA_HTTP_LOG_FLAGS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log/leveled_log.h"

namespace kova::klog {

// Flag value parsers: return "" and set *out, or the reason the value is bad.
// A severity is a name in any letter case or an integer.
std::string ParseSeverityValue(std::string_view text, int64_t* out);
std::string ParseVerbosityValue(std::string_view text, int64_t* out);
// "pattern=N,pattern=N"; empty entries skipped, level 0 entries dropped.
std::string ParseVmoduleValue(std::string_view text, std::vector<ModulePattern>* out);
// "file.cc:N"; the empty text unsets.
std::string ParseTraceLocationValue(std::string_view text, TraceLocation* out);

}  // namespace kova::klog

#endif  // KOVA_KOVA_HTTP_LOG_FLAGS_H_
