// libprotobuf's messages land in the leveled log at their level, its invalid
// UTF-8 notices nowhere, and nothing of it reaches standard error raw.
#include <memory>
#include <string>

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include "core/Kova.pb.h"
#include "log/leveled_log.h"
#include "log/protobuf_log.h"
#include "tests/support/log_capture.h"

namespace kova::klog {
namespace {

// The process-wide logger, into memory, with the handler installed.
testing::LeveledLogCapture* Capture() {
  static testing::LeveledLogCapture* capture = [] {
    testing::LeveledLogCapture* c = testing::CaptureLeveledLog();
    RouteProtobufLog();
    return c;
  }();
  return capture;
}

TEST(ProtobufLogTest, MessagesGoToTheLeveledLogAtTheirLevel) {
  testing::LeveledLogCapture* env = Capture();
  struct Case {
    google::protobuf::LogLevel level;
    char letter;
  } cases[] = {
      {google::protobuf::LOGLEVEL_INFO, 'I'},
      {google::protobuf::LOGLEVEL_WARNING, 'W'},
      {google::protobuf::LOGLEVEL_ERROR, 'E'},
  };
  for (const Case& c : cases) {
    env->err.clear();
    ::testing::internal::CaptureStderr();
    google::protobuf::internal::LogFinisher() =
        google::protobuf::internal::LogMessage(c.level, "google/protobuf/x.cc", 12) << "note " << c.letter;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_FALSE(env->err.empty());
    EXPECT_EQ(env->err[0], c.letter) << env->err;
    EXPECT_NE(env->err.find(" x.cc:12] note " + std::string(1, c.letter) + "\n"), std::string::npos)
        << env->err;
  }
}

// A fatal message must not end the process from the log: libprotobuf throws
// after the handler returns, as without it.
TEST(ProtobufLogTest, FatalIsWrittenAtErrorAndLeftToLibprotobuf) {
  testing::LeveledLogCapture* env = Capture();
  env->err.clear();
  EXPECT_THROW(GOOGLE_LOG(FATAL) << "broken", google::protobuf::FatalException);
  ASSERT_FALSE(env->err.empty());
  EXPECT_EQ(env->err[0], 'E') << env->err;
  EXPECT_NE(env->err.find("] broken\n"), std::string::npos) << env->err;
}

// A string map key that is not UTF-8 (a query value a client chose) is
// serialized unchanged and leaves no line anywhere.
TEST(ProtobufLogTest, InvalidUtf8NoticesAreDropped) {
  testing::LeveledLogCapture* env = Capture();
  env->err.clear();
  protocol::Account account;
  (*account.mutable_asset())["\xff"] = 1;
  ::testing::internal::CaptureStderr();
  std::string wire = account.SerializeAsString();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(env->err, "");
  EXPECT_NE(wire.find('\xff'), std::string::npos);
}

}  // namespace
}  // namespace kova::klog
