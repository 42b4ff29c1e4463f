/*
 * Binds the command line to an Options object: DefineFlags ties every flag to a field by pointer,
 * so Parse writes straight into the caller's struct. ReadFlags and UsageText build their flag sets
 * from that one table, which keeps the help text in step with what is parsed.
 */
#include "kova_http/options.h"

#include "base/flags.h"
#include "kova_http/log_flags.h"

namespace kova {
namespace {

// The set keeps pointers into *o, so *o must outlive it.
void DefineFlags(FlagSet* flags, Options* o) {
  flags->Int64("port", &o->port, "port of your kova grpc service");
  flags->String("host", &o->host, "host of your kova grpc service");
  flags->Int64("listen", &o->listen, "the port that http server listen");

  // The lambdas below copy this pointer, not a reference to the local, so they still work once
  // this function has returned.
  klog::Settings* log = &o->log;
  flags->Bool("logtostderr", &log->logtostderr, "log to standard error instead of files");
  flags->Bool("alsologtostderr", &log->alsologtostderr, "log to standard error as well as files");
  flags->String("log_dir", &log->log_dir, "If non-empty, write log files in this directory");
  // The log's own value flags show no default.
  flags->Define("stderrthreshold", "value", "logs at or above this threshold go to stderr", "",
                false, [log](std::string_view v) {
                  return klog::ParseSeverityValue(v, &log->stderrthreshold);
                });
  flags->Define("v", "value", "log level for V logs", "", false, [log](std::string_view v) {
    return klog::ParseVerbosityValue(v, &log->v);
  });
  flags->Define("vmodule", "value",
                "comma-separated list of pattern=N settings for file-filtered logging", "", false,
                [log](std::string_view v) { return klog::ParseVmoduleValue(v, &log->vmodule); });
  flags->Define("log_backtrace_at", "value", "when logging hits line file:N, emit a stack trace",
                "", false, [log](std::string_view v) {
                  return klog::ParseTraceLocationValue(v, &log->log_backtrace_at);
                });
}

}  // namespace

int ReadFlags(const std::vector<std::string>& argv, Options* options, std::string* diagnostics) {
  FlagSet flags;
  DefineFlags(&flags, options);
  const std::string program = argv.empty() ? "" : argv[0];
  std::vector<std::string> args;
  // The size test keeps begin() + 1 from passing the end when argv is empty.
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
  std::string error;
  switch (flags.Parse(args, &error, nullptr)) {
    case FlagSet::Result::kOk:
      // Negative, because the process entry exits with any code of 0 or more.
      return -1;
    case FlagSet::Result::kHelp:
      *diagnostics = flags.Usage(program);
      return 2;
    case FlagSet::Result::kError:
      *diagnostics = error + "\n" + flags.Usage(program);
      return 2;
  }
  return 2;
}

std::string UsageText(const std::string& program) {
  // Declared before the flag set that points into it; its fields hold the defaults.
  Options scratch;
  FlagSet flags;
  DefineFlags(&flags, &scratch);
  return flags.Usage(program);
}

}  // namespace kova
