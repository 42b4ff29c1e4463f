/*
 * Hands libprotobuf's log callback over to the leveled log: one function drops some messages by
 * their text, then picks the severity call from the level.
 */
#include "log/protobuf_log.h"

#include <string>

#include <google/protobuf/stubs/logging.h>

#include "log/leveled_log.h"

namespace kova::klog {
namespace {

void OnProtobufMessage(google::protobuf::LogLevel level, const char* file, int line,
                       const std::string& message) {
  if (message.find("contains invalid UTF-8 data") != std::string::npos) return;
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      Info(message, file, line);
      return;
    case google::protobuf::LOGLEVEL_WARNING:
      Warning(message, file, line);
      return;
    // LOGLEVEL_ERROR and LOGLEVEL_FATAL both land here, as would a level not named above.
    default:
      Error(message, file, line);
      return;
  }
}

}  // namespace

void RouteProtobufLog() { google::protobuf::SetLogHandler(&OnProtobufMessage); }

}  // namespace kova::klog
