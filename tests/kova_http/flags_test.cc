// The command line as users meet it: accepted forms, every error text, and
// the usage text byte for byte.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kova_http/options.h"

namespace kova {
namespace {

// Drives the flag parser with whole argument lists and checks its return value, the resulting
// options and the diagnostic text. This helper puts the program name in front, where the parser
// expects it and from where the usage text takes it. A return of -1 means the program may go on,
// and 2 is the exit status for errors and for help alike. The diagnostic is empty on success, the
// usage text alone for help, and one message followed by the usage text for an error.
std::vector<std::string> Argv(std::vector<std::string> args) {
  args.insert(args.begin(), "./kova_http");
  return args;
}

// Holds the arguments without the program name, and the values expected afterwards. A field the
// arguments don't set must keep its default, so every row states all three.
struct Accepted {
  std::vector<std::string> args;
  int64_t port;
  std::string host;
  int64_t listen;
};

TEST(ReadFlagsTest, AcceptedForms) {
  // Integers take a sign and a base prefix: 0x1f90 is 8080 and 010 is octal 8. Parsing checks just
  // the 64-bit limits, so port -16 and listen 70000 get through here. A repeated flag keeps its
  // last value. The first word that is not a flag ends parsing: after "extra", "-listen 1" goes
  // unread and listen stays 18890.
  const Accepted cases[] = {
      {{}, 50051, "localhost", 18890},
      {{"-port", "0x1f90"}, 8080, "localhost", 18890},
      {{"--port=0X1F90"}, 8080, "localhost", 18890},
      {{"-port=010"}, 8, "localhost", 18890},
      {{"-port=0"}, 0, "localhost", 18890},
      {{"-port=-0x10"}, -16, "localhost", 18890},
      {{"-listen", "+7"}, 50051, "localhost", 7},
      {{"-listen=70000"}, 50051, "localhost", 70000},
      {{"-port=9223372036854775807"}, INT64_MAX, "localhost", 18890},
      {{"-port=-9223372036854775808"}, INT64_MIN, "localhost", 18890},
      {{"-port=1", "--port", "2"}, 2, "localhost", 18890},
      {{"-host", "10.0.0.5", "-port", "6000", "extra", "-listen", "1"}, 6000, "10.0.0.5", 18890},
      {{"-host="}, 50051, "", 18890},
      {{"-host", "[::1]"}, 50051, "[::1]", 18890},
      // Parsing stops at "-" and after "--".
      {{"-port=5", "-", "-listen=1"}, 5, "localhost", 18890},
      {{"--", "-port=5"}, 50051, "localhost", 18890},
      // A value may itself start with a dash when it is the next argument.
      {{"-host", "-x"}, 50051, "-x", 18890},
  };
  for (const Accepted& c : cases) {
    // New options for each row, so no value carries over from the row before.
    Options o;
    std::string diag;
    EXPECT_EQ(ReadFlags(Argv(c.args), &o, &diag), -1) << c.args.size() << " " << diag;
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.host, c.host);
    EXPECT_EQ(o.listen, c.listen);
    EXPECT_EQ(diag, "");
  }
}

TEST(ReadFlagsTest, EndpointIsHostColonPort) {
  Options o;
  std::string diag;
  // 0x1770 is 6000; the endpoint shows the parsed number in decimal, not the text as typed.
  ASSERT_EQ(ReadFlags(Argv({"-host", "10.0.0.5", "-port", "0x1770"}), &o, &diag), -1);
  EXPECT_EQ(o.BackendEndpoint(), "10.0.0.5:6000");
}

TEST(ReadFlagsTest, LogFlags) {
  Options o;
  std::string diag;
  // Mixes the "=" form with values given as the next argument. In -vmodule, the skip=0 entry and
  // the empty entries left by the trailing commas are dropped, so one pattern remains. Warning
  // maps to severity 1, and F is accepted as false.
  ASSERT_EQ(ReadFlags(Argv({"-logtostderr", "-alsologtostderr=F", "-stderrthreshold=Warning",
                            "-log_dir", "/var/log/x", "-v=3", "-vmodule=gate*=2,skip=0,,",
                            "-log_backtrace_at=cors.cc:12"}),
                      &o, &diag),
            -1)
      << diag;
  EXPECT_TRUE(o.log.logtostderr);
  EXPECT_FALSE(o.log.alsologtostderr);
  EXPECT_EQ(o.log.stderrthreshold, 1);
  EXPECT_EQ(o.log.log_dir, "/var/log/x");
  EXPECT_EQ(o.log.v, 3);
  EXPECT_EQ(o.log.vmodule, (std::vector<klog::ModulePattern>{{"gate*", 2}}));
  EXPECT_EQ(o.log.log_backtrace_at, (klog::TraceLocation{"cors.cc", 12}));

  // A boolean takes its value only after "="; the next word ends the flags.
  Options p;
  // Here "false" is a plain word, not the flag's value: logtostderr stays true, parsing ends
  // there, and -port=1 is never read, which leaves the default 50051.
  ASSERT_EQ(ReadFlags(Argv({"-logtostderr", "false", "-port=1"}), &p, &diag), -1);
  EXPECT_TRUE(p.log.logtostderr);
  EXPECT_EQ(p.port, 50051);

  // Severity by number, any letter case, or out of the named range.
  const std::pair<const char*, int64_t> thresholds[] = {
      {"INFO", 0}, {"info", 0}, {"0", 0}, {"error", 2}, {"FaTaL", 3}, {"7", 7}, {"-1", -1}};
  // Numbers are stored as given, without a check against the named severities, so 7 and -1 are
  // accepted.
  for (const auto& [text, want] : thresholds) {
    Options t;
    ASSERT_EQ(ReadFlags(Argv({std::string("-stderrthreshold=") + text}), &t, &diag), -1) << text;
    EXPECT_EQ(t.log.stderrthreshold, want) << text;
  }
  Options u;
  ASSERT_EQ(ReadFlags(Argv({"-log_backtrace_at="}), &u, &diag), -1);
  EXPECT_EQ(u.log.log_backtrace_at.line, 0);
}

struct Rejected {
  std::vector<std::string> args;
  std::string message;  // the line before the usage text
};

TEST(ReadFlagsTest, ErrorsExitTwoWithMessageAndUsage) {
  // Parsing stops at the first error, so -bogus is reported and the later -h has no effect.
  // Undefined flags are named with one dash and no value, but bad syntax repeats the argument as
  // typed. Quoted values are escaped, which keeps a newline inside a value from splitting the
  // message. The two range rows lie one step beyond the 64-bit limits. Unlike -port, -v refuses a
  // hex prefix.
  const Rejected cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-port=1", "-bogus", "-h"}, "flag provided but not defined: -bogus"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-host"}, "flag needs an argument: -host"},
      {{"-port", "x"}, R"(invalid value "x" for flag -port: parsing "x": invalid syntax)"},
      {{"-port="}, R"(invalid value "" for flag -port: parsing "": invalid syntax)"},
      {{"-port=08"}, R"(invalid value "08" for flag -port: parsing "08": invalid syntax)"},
      {{"-port=0x"}, R"(invalid value "0x" for flag -port: parsing "0x": invalid syntax)"},
      {{"-port=1_000"}, R"(invalid value "1_000" for flag -port: parsing "1_000": invalid syntax)"},
      {{"-port=+-1"}, R"(invalid value "+-1" for flag -port: parsing "+-1": invalid syntax)"},
      {{"-listen=9223372036854775808"},
       R"(invalid value "9223372036854775808" for flag -listen: parsing "9223372036854775808": value out of range)"},
      {{"-listen=-0x8000000000000001"},
       R"(invalid value "-0x8000000000000001" for flag -listen: parsing "-0x8000000000000001": value out of range)"},
      {{"-port", "\"q\"\n"},
       R"(invalid value "\"q\"\n" for flag -port: parsing "\"q\"\n": invalid syntax)"},
      {{"-logtostderr=yes"},
       R"(invalid boolean value "yes" for -logtostderr: parsing "yes": invalid syntax)"},
      {{"-alsologtostderr="},
       R"(invalid boolean value "" for -alsologtostderr: parsing "": invalid syntax)"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-v=x"}, R"(invalid value "x" for flag -v: parsing "x": invalid syntax)"},
      {{"-v=0x1"}, R"(invalid value "0x1" for flag -v: parsing "0x1": invalid syntax)"},
      {{"-stderrthreshold=loud"},
       R"(invalid value "loud" for flag -stderrthreshold: parsing "loud": invalid syntax)"},
      {{"-vmodule=a"},
       R"(invalid value "a" for flag -vmodule: syntax error: expect comma-separated list of filename=N)"},
      {{"-vmodule=a=b=1"},
       R"(invalid value "a=b=1" for flag -vmodule: syntax error: expect comma-separated list of filename=N)"},
      {{"-vmodule==1"},
       R"(invalid value "=1" for flag -vmodule: syntax error: expect comma-separated list of filename=N)"},
      {{"-vmodule=a=x"},
       R"(invalid value "a=x" for flag -vmodule: syntax error: expect comma-separated list of filename=N)"},
      {{"-vmodule=a=1,b=-1"},
       R"(invalid value "a=1,b=-1" for flag -vmodule: negative value for vmodule level)"},
      {{"-log_backtrace_at=foo:1"},
       R"(invalid value "foo:1" for flag -log_backtrace_at: syntax error: expect file.cc:234)"},
      {{"-log_backtrace_at=a.cc:1:2"},
       R"(invalid value "a.cc:1:2" for flag -log_backtrace_at: syntax error: expect file.cc:234)"},
      {{"-log_backtrace_at=a.cc:x"},
       R"(invalid value "a.cc:x" for flag -log_backtrace_at: syntax error: expect file.cc:234)"},
      {{"-log_backtrace_at=a.cc:0"},
       R"(invalid value "a.cc:0" for flag -log_backtrace_at: negative or zero value for level)"},
  };
  // Must use the same program name that Argv inserts, or every comparison below fails.
  const std::string usage = UsageText("./kova_http");
  for (const Rejected& c : cases) {
    Options o;
    std::string diag;
    EXPECT_EQ(ReadFlags(Argv(c.args), &o, &diag), 2) << c.message;
    EXPECT_EQ(diag, c.message + "\n" + usage);
  }
}

TEST(ReadFlagsTest, HelpShowsUsageAlone) {
  // A value attached to a help flag changes nothing: -help=false still shows the usage. The -nope
  // after it is never reached, since that would add an error line.
  for (const char* arg : {"-h", "-help", "--help", "--h=1", "-help=false"}) {
    Options o;
    std::string diag;
    EXPECT_EQ(ReadFlags(Argv({"-port=1", arg, "-nope"}), &o, &diag), 2) << arg;
    EXPECT_EQ(diag, UsageText("./kova_http")) << arg;
  }
}

TEST(ReadFlagsTest, UsageTextExactly) {
  // The program name is printed as passed, with its directory. Flags are in byte order, which puts
  // log_dir before logtostderr because an underscore sorts before t. Booleans show no type word,
  // and just host, listen and port show a default. Adding a flag or changing one of those defaults
  // means editing this text too.
  EXPECT_EQ(UsageText("/opt/bin/kova_http"),
            "Usage of /opt/bin/kova_http:\n"
            "  -alsologtostderr\n"
            "    \tlog to standard error as well as files\n"
            "  -host string\n"
            "    \thost of your kova grpc service (default \"localhost\")\n"
            "  -listen int\n"
            "    \tthe port that http server listen (default 18890)\n"
            "  -log_backtrace_at value\n"
            "    \twhen logging hits line file:N, emit a stack trace\n"
            "  -log_dir string\n"
            "    \tIf non-empty, write log files in this directory\n"
            "  -logtostderr\n"
            "    \tlog to standard error instead of files\n"
            "  -port int\n"
            "    \tport of your kova grpc service (default 50051)\n"
            "  -stderrthreshold value\n"
            "    \tlogs at or above this threshold go to stderr\n"
            "  -v value\n"
            "    \tlog level for V logs\n"
            "  -vmodule value\n"
            "    \tcomma-separated list of pattern=N settings for file-filtered logging\n");
}

}  // namespace
}  // namespace kova
