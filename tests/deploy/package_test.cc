// make package's Debian package, checked without installing it: its control
// fields (Depends found from the binary), its files, the units as systemd
// reads them, and the gateway it holds run from the unpacked tree.
// scripts/package-test installs it into a fresh Debian root by hand.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/deploy/front.h"

namespace kova::testing {
namespace {

// Building the package takes a few seconds: one build, then each check.
class PackageTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the checks can rely on deb_ and the
  // unpacked tree.
  void SetUp() override {
    std::string out;
    ASSERT_EQ(Shell(SourceDir() + "/scripts/package " + BuildDir() + " " + dir_.path(), &out), 0) << out;
    // The script's first line of output is taken as the package's path. It has to be copied now,
    // because the next Shell call overwrites out.
    deb_ = out.substr(0, out.find('\n'));
    // -x only unpacks the files; it runs no maintainer scripts and does not touch the system's
    // package database.
    ASSERT_EQ(Shell("dpkg-deb -x " + deb_ + " " + root(), &out), 0) << out;
  }

  // The trailing newline is stripped so that values can be compared and joined into the file name
  // below.
  std::string Field(const std::string& name) {
    std::string out;
    EXPECT_EQ(Shell("dpkg-deb -f " + deb_ + " " + name, &out), 0) << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string root() const { return dir_.path() + "/root"; }

  void ControlFields();
  void Files();
  void Usage();
  void Units();

  TempDir dir_;
  std::string deb_;
};

TEST_F(PackageTest, FieldsFilesUsageAndUnits) {
  {
    // Each check is a function of its own, so a failed ASSERT leaves just that function and the
    // later checks still run; the trace tells which one a failure belongs to.
    SCOPED_TRACE("control fields");
    ControlFields();
  }
  {
    SCOPED_TRACE("files");
    Files();
  }
  {
    SCOPED_TRACE("kova_http -h from the unpacked tree");
    Usage();
  }
  {
    SCOPED_TRACE("units");
    // Must stay after Files(): this rewrites the units in the unpacked tree, and Files() compares
    // one of them with the shipped text.
    Units();
  }
}

void PackageTest::ControlFields() {
  EXPECT_EQ(Field("Package"), "kova-http");
  EXPECT_EQ(Field("Version").rfind("0.", 0), 0u) << Field("Version");
  std::string arch;
  Shell("dpkg --print-architecture", &arch);
  // arch still ends in the newline that dpkg prints, while Field strips its own.
  EXPECT_EQ(Field("Architecture") + "\n", arch);
  // The name after the last slash must agree with the fields: version 0.1 on amd64 gives
  // kova-http_0.1_amd64.deb.
  EXPECT_EQ(deb_.substr(deb_.rfind('/') + 1), "kova-http_" + Field("Version") + "_" + Field("Architecture") + ".deb");
  // Depends names the libraries the binary links, with their versions.
  const std::string depends = Field("Depends");
  // These are searched as substrings, so a package name with a version suffix after "libprotobuf"
  // is found too.
  for (const char* lib : {"libprotobuf", "libnghttp2", "zlib1g", "libc6", "libstdc++6"}) {
    EXPECT_NE(depends.find(lib), std::string::npos) << lib << " missing from Depends: " << depends;
  }
  EXPECT_NE(depends.find("(>="), std::string::npos) << depends;
  EXPECT_FALSE(Field("Maintainer").empty());
  EXPECT_FALSE(Field("Description").empty());
  std::string out;
  // Prints the conffiles member of the control archive without unpacking it. dpkg keeps an
  // administrator's edits to the files listed there, and the exact comparison allows just the one.
  ASSERT_EQ(Shell("dpkg-deb --ctrl-tarfile " + deb_ + " | tar -xO ./conffiles", &out), 0) << out;
  EXPECT_EQ(out, "/etc/default/kova_http\n");
}

void PackageTest::Files() {
  std::string listing;
  ASSERT_EQ(Shell("dpkg-deb -c " + deb_, &listing), 0) << listing;
  for (const char* file :
       {"./usr/bin/kova_http", "./lib/systemd/system/kova_http.service", "./lib/systemd/system/kova_http@.service",
        "./etc/default/kova_http", "./usr/share/doc/kova-http/README.md", "./usr/share/doc/kova-http/deployment.md",
        "./usr/share/doc/kova-http/security.md", "./usr/share/doc/kova-http/routes.md",
        "./usr/share/doc/kova-http/examples/nginx/kova_http.conf",
        "./usr/share/doc/kova-http/examples/nginx/kova_http_pool.conf",
        "./usr/share/doc/kova-http/examples/metrics/kova_http.mtail",
        "./usr/share/doc/kova-http/examples/metrics/prometheus.yml",
        "./usr/share/doc/kova-http/examples/metrics/kova_http_alerts.yml"}) {
    // The space before and the newline after make this match a whole path, so kova_http.service
    // does not pass for a longer name that begins the same way.
    EXPECT_NE(listing.find(" " + std::string(file) + "\n"), std::string::npos) << file << " missing:\n" << listing;
  }
  EXPECT_NE(listing.find("-rwxr-xr-x root/root"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("/usr/local"), std::string::npos) << listing;
  // The shipped files, unchanged.
  EXPECT_EQ(ReadFile(root() + "/lib/systemd/system/kova_http@.service"),
            SourceFile("deploy/systemd/kova_http@.service"));
  EXPECT_EQ(ReadFile(root() + "/usr/share/doc/kova-http/examples/nginx/kova_http.conf"),
            SourceFile("deploy/nginx/kova_http.conf"));
}

void PackageTest::Usage() {
  std::string out;
  // Asking for help exits with 2, not 0, and Shell merges the two output streams, so this does not
  // tell which one the text went to.
  EXPECT_EQ(Shell(root() + "/usr/bin/kova_http -h", &out), 2) << out;
  // The usage names the program by the path it was run with, here the one in the unpacked tree.
  EXPECT_EQ(out.rfind("Usage of " + root() + "/usr/bin/kova_http:\n", 0), 0u) << out;
  EXPECT_NE(out.find("  -listen int\n"), std::string::npos) << out;
}

void PackageTest::Units() {
  const std::string analyze = FindProgram("systemd-analyze");
  if (analyze.empty()) {
    std::printf("systemd-analyze is not installed: the units are not verified\n");
    // Without the tool this check passes with a printed note, so the other package checks still
    // count.
    return;
  }
  const std::string units = root() + "/lib/systemd/system";
  for (const char* name : {"kova_http.service", "kova_http@.service"}) {
    std::string unit = ReadFile(units + "/" + name);
    // The units start the binary the package installs; verify wants it found.
    EXPECT_EQ(ReplaceAll(&unit, "ExecStart=/usr/bin/kova_http ", "ExecStart=" + root() + "/usr/bin/kova_http "), 1)
        << name;
    ASSERT_TRUE(WriteFile(units + "/" + name, unit));
  }
  std::string out;
  // A template cannot be verified without an instance name, so 18891 stands in for %i.
  EXPECT_EQ(Shell("cd " + units + " && " + analyze + " verify ./kova_http.service ./kova_http@18891.service", &out), 0)
      << out;
}

}  // namespace
}  // namespace kova::testing
