// The API reference against the behaviour: a gateway in front of a
// development node answers a set of requests, and tests/docs/check_reference.py
// validates every reply, every accepted request and every worked example
// against docs/openapi.json with a JSON Schema 2020-12 validator (Debian's
// python3-jsonschema, for Debian's python3: scripts/setup installs both).
#include <sys/wait.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace kova::testing {
namespace {

// Debian's interpreter, which has Debian's validator; another python3 on PATH
// may not.
constexpr char kPython[] = "/usr/bin/python3";

TEST(ReferenceTest, LiveRepliesAndAcceptedRequestsMatchTheDocument) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  Devnode node;
  ASSERT_TRUE(node.Start(dir.path())) << node.Output();
  Gateway gateway;
  ASSERT_TRUE(gateway.Start(dir.path(), node.port())) << gateway.Stderr();

  Child check;
  const std::string out = dir.path() + "/check.out";
  ASSERT_TRUE(check.Start({kPython, SourceDir() + "/tests/docs/check_reference.py", SourceDir() + "/docs/openapi.json",
                           std::to_string(gateway.port())},
                          out, out));
  int status = check.Wait(std::chrono::seconds(150));
  if (status == -1) status = check.Stop(SIGKILL);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << ReadFile(out);
}

}  // namespace
}  // namespace kova::testing
