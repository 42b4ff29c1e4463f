// libprotobuf's own messages (its internal log: invalid UTF-8 in a string
// field, failed checks) routed into the leveled log, so none of them reaches
// standard error raw as "[libprotobuf ...]" lines.
#ifndef KOVA_LOG_PROTOBUF_LOG_H_
#define KOVA_LOG_PROTOBUF_LOG_H_

namespace kova::klog {

// Installs the handler. Each message is written to the leveled log at its
// own level, with two exceptions:
//   - the invalid UTF-8 notices of string fields are dropped: a client (or
//     the backend) chooses those bytes, the call's outcome already reports
//     the failure, and a line per such request would let clients fill the
//     journal;
//   - a FATAL message is written at ERROR: libprotobuf itself then throws or
//     aborts, as it always did, so the outcome stays libprotobuf's.
// Call before other threads start (libprotobuf's handler is a plain global).
void RouteProtobufLog();

}  // namespace kova::klog

#endif  // KOVA_LOG_PROTOBUF_LOG_H_
