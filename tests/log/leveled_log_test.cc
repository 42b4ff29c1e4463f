// The leveled log against an in-memory platform: file names, headers and
// line layout at a fixed time, where each message goes, creation and
// rotation, the rescue of lines when files fail, and the fatal path.
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/leveled_log.h"

namespace kova::klog {
namespace {

// Thrown by MemEnv::Exit instead of ending the process, so the fatal tests can catch it and check
// the status. It unwinds through Logger::Log, and no statement after the exit call runs.
struct ExitCalled {
  int status;
};

// Holds files, links and standard error in memory. Tests cause failures through bad_dirs and
// disk_full, then read the results straight from the fields. Nothing here takes a lock, so
// ConcurrentLinesStayWhole depends on Logger letting one thread at a time reach this object.
class MemEnv : public LogEnv {
 public:
  // Stores no content itself. Every write lands in env_->files under the path, so a test can read
  // the bytes while the handle is open or after the logger is gone. The MemEnv must outlive the
  // handle.
  class MemFile : public LogFile {
   public:
    MemFile(MemEnv* env, std::string path) : env_(env), path_(std::move(path)) {}
    Status Write(std::string_view data) override {
      // Checked on each write, so a file that was opened while there was room starts failing as
      // soon as a test sets disk_full. A failed write leaves no partial data behind.
      if (env_->disk_full) return UnavailableError("write " + path_ + ": No space left on device");
      env_->files[path_] += data;
      return Status::Ok();
    }
    Status Sync() override { return Status::Ok(); }

   private:
    MemEnv* env_;
    std::string path_;
  };

  Timestamp Now() override { return now; }

  StatusOr<std::unique_ptr<LogFile>> CreateExclusive(const std::string& path) override {
    // Counts before any check can refuse, so failed attempts are included.
    // UncreatableFilesSendLinesToStderrWithOneNotice relies on that to prove that a second message
    // causes no second attempt.
    ++create_calls;
    // Keeps everything before the last slash: "/tmp-mem/a.log" gives "/tmp-mem". Entries in
    // bad_dirs must therefore have no trailing slash.
    std::string dir = path.substr(0, path.rfind('/'));
    if (bad_dirs.count(dir)) return UnavailableError("open " + path + ": Permission denied");
    // A link occupies its name just as a file does, even when its target is absent from files.
    // This mirrors an exclusive open, which refuses symlinks instead of following them.
    if (files.count(path) || links.count(path)) {
      return UnavailableError("open " + path + ": File exists");
    }
    files[path] = "";
    return std::unique_ptr<LogFile>(new MemFile(this, path));
  }

  void ReplaceSymlink(const std::string& target, const std::string& link) override {
    links[link] = target;
  }

  void WriteStderr(std::string_view data) override { err += data; }

  // The two markers differ so that a test can tell which kind of stack each destination received.
  std::string Stacks(bool all) override { return all ? "<all stacks>\n" : "<own stack>\n"; }

  [[noreturn]] void Exit(int status) override { throw ExitCalled{status}; }

  void SetTime(int hour, int min, int sec, int micros) {
    // Starts from a zeroed tm so no field survives from an earlier call. Years then count from
    // 1900 and months from 0, so month 2 prints as 03.
    now.local = std::tm{};
    now.local.tm_year = 2026 - 1900;
    now.local.tm_mon = 2;  // March
    now.local.tm_mday = 4;
    now.local.tm_hour = hour;
    now.local.tm_min = min;
    now.local.tm_sec = sec;
    now.micros = micros;
  }

  Timestamp now;
  std::map<std::string, std::string> files;  // path -> bytes written
  std::map<std::string, std::string> links;  // link path -> target name
  std::set<std::string> bad_dirs;            // creation there fails
  bool disk_full = false;
  std::string err;
  int create_calls = 0;
};

Identity TestIdentity() {
  Identity id;
  id.program = "kova_http";
  id.host = "box";
  id.user = "alice";
  id.pid = 4242;
  id.temp_dir = "/tmp-mem";
  return id;
}

// The INFO file name for TestIdentity at the fixture's start time, 05:06:07. It has to change
// together with either of them. Microseconds are not part of the name, so two files made within
// one second would collide.
const std::string kInfoName = "kova_http.box.alice.log.INFO.20260304-050607.4242";

class LeveledLogTest : public ::testing::Test {
 protected:
  LeveledLogTest() { env_.SetTime(5, 6, 7, 89); }

  std::unique_ptr<Logger> Make(Settings s = Settings()) {
    return std::make_unique<Logger>(&env_, TestIdentity(), s);
  }

  // Builds the expected header with the same FileHeader the logger uses, on the date SetTime
  // fixes. Tests using it check where the header goes; its text is checked in FileNameAndHeader.
  std::string Header(int h, int m, int s) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 4;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    return FileHeader(TestIdentity(), t);
  }

  MemEnv env_;
};

TEST_F(LeveledLogTest, LineLayout) {
  Timestamp t;
  t.local.tm_mon = 11;
  t.local.tm_mday = 9;
  t.local.tm_hour = 23;
  t.local.tm_min = 5;
  t.local.tm_sec = 1;
  t.micros = 7;
  struct Case {
    Severity s;
    int pid;
    std::string file;
    int line;
    std::string text;
    std::string want;
  } cases[] = {
      {Severity::kInfo, 4242, "/work/kova_http/cors.cc", 57, "preflight request for /x",
       "I1209 23:05:01.000007    4242 cors.cc:57] preflight request for /x\n"},
      {Severity::kWarning, 1, "w.cc", 1, "ends in newline\n",
       "W1209 23:05:01.000007       1 w.cc:1] ends in newline\n"},
      {Severity::kError, 1234567, "e.cc", 100000, "",
       "E1209 23:05:01.000007 1234567 e.cc:100000] \n"},
      {Severity::kFatal, 99, "", 42, "no location",
       "F1209 23:05:01.000007      99 ???:1] no location\n"},
      {Severity::kInfo, 5, "n.cc", -3, "negative line", "I1209 23:05:01.000007       5 n.cc:0] negative line\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLine(c.s, t, c.pid, c.file, c.line, c.text), c.want);
  }
}

TEST_F(LeveledLogTest, FileNameAndHeader) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 4;
  t.tm_hour = 5;
  t.tm_min = 6;
  t.tm_sec = 7;
  EXPECT_EQ(LogFileName(TestIdentity(), Severity::kWarning, t),
            "kova_http.box.alice.log.WARNING.20260304-050607.4242");
  std::string h = FileHeader(TestIdentity(), t);
  const std::string first = "Log file created at: 2026/03/04 05:06:07\nRunning on machine: box\n";
  const std::string last = "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";
  ASSERT_EQ(h.substr(0, first.size()), first);
  // The sizes are unsigned, so a header shorter than both parts would make the subtractions below
  // wrap around. The assertion stops the test before that.
  ASSERT_GE(h.size(), first.size() + last.size());
  EXPECT_EQ(h.substr(h.size() - last.size()), last);
  // What remains between the fixed parts names the compiler and platform. It varies with the
  // build, so only its prefix, the platform marker and the final newline are checked.
  std::string binary = h.substr(first.size(), h.size() - first.size() - last.size());
  EXPECT_TRUE(binary.rfind("Binary: Built with g++ ", 0) == 0 ||
              binary.rfind("Binary: Built with clang++ ", 0) == 0)
      << binary;
  EXPECT_NE(binary.find(" for linux/"), std::string::npos) << binary;
  EXPECT_EQ(binary.back(), '\n');
}

TEST_F(LeveledLogTest, SystemIdentityNamesProgramByBaseName) {
  // This reads the real machine, so apart from the program name only general properties can be
  // checked. A host without dots keeps the dot-separated fields of a log file name countable.
  Identity id = SystemIdentity("/usr/local/bin/kova_http");
  EXPECT_EQ(id.program, "kova_http");
  EXPECT_EQ(id.host.find('.'), std::string::npos);
  EXPECT_FALSE(id.user.empty());
  EXPECT_GT(id.pid, 0);
}

TEST_F(LeveledLogTest, FilesAreCreatedLazilyWithLowerSeveritiesAndOneTimeStamp) {
  auto log = Make();
  EXPECT_TRUE(env_.files.empty());

  log->Log(Severity::kInfo, "cors.cc", 10, "first");
  // Only the INFO file, with its link; nothing on standard error.
  ASSERT_EQ(env_.files.size(), 1u);
  const std::string info = "/tmp-mem/" + kInfoName;
  EXPECT_EQ(env_.links["/tmp-mem/kova_http.INFO"], kInfoName);
  EXPECT_EQ(env_.files[info], Header(5, 6, 7));  // the line waits in the buffer
  EXPECT_EQ(env_.err, "");

  // Two seconds pass before the ERROR, so the WARNING and ERROR files it creates carry 050609,
  // while the INFO file that is already open keeps 050607.
  env_.SetTime(5, 6, 9, 0);
  log->Log(Severity::kError, "x.cc", 20, "second");
  const std::string line2 = "E0304 05:06:09.000000    4242 x.cc:20] second\n";
  EXPECT_EQ(env_.err, line2);  // ERROR is at the default threshold
  const std::string warning = "/tmp-mem/kova_http.box.alice.log.WARNING.20260304-050609.4242";
  const std::string error = "/tmp-mem/kova_http.box.alice.log.ERROR.20260304-050609.4242";
  ASSERT_EQ(env_.files.size(), 3u);
  // substr(9) drops "/tmp-mem/", which is nine characters long: a link holds the bare file name,
  // not a full path.
  EXPECT_EQ(env_.links["/tmp-mem/kova_http.ERROR"], error.substr(9));
  EXPECT_EQ(env_.links["/tmp-mem/kova_http.WARNING"], warning.substr(9));

  log->Flush();
  EXPECT_EQ(env_.files[info],
            Header(5, 6, 7) + "I0304 05:06:07.000089    4242 cors.cc:10] first\n" + line2);
  EXPECT_EQ(env_.files[warning], Header(5, 6, 9) + line2);
  EXPECT_EQ(env_.files[error], Header(5, 6, 9) + line2);
}

TEST_F(LeveledLogTest, DestinationRule) {
  // logtostderr overrides the rest and is the only setting here that keeps files from being
  // written. Otherwise a line also reaches standard error when alsologtostderr is set or its
  // severity is at least the threshold: with 2, ERROR passes and WARNING does not, and with 4 even
  // ERROR stays out.
  struct Case {
    bool logtostderr, alsologtostderr;
    int64_t threshold;
    Severity s;
    bool to_stderr, to_files;
  } cases[] = {
      {false, false, 2, Severity::kInfo, false, true},
      {false, false, 2, Severity::kWarning, false, true},
      {false, false, 2, Severity::kError, true, true},
      {false, false, 0, Severity::kInfo, true, true},
      {false, false, 4, Severity::kError, false, true},
      {false, true, 2, Severity::kInfo, true, true},
      {true, false, 2, Severity::kInfo, true, false},
      {true, true, 0, Severity::kError, true, false},
  };
  for (const Case& c : cases) {
    MemEnv env;
    env.SetTime(5, 6, 7, 89);
    Settings s;
    s.logtostderr = c.logtostderr;
    s.alsologtostderr = c.alsologtostderr;
    s.stderrthreshold = c.threshold;
    Logger log(&env, TestIdentity(), s);
    log.Log(c.s, "d.cc", 1, "m");
    SCOPED_TRACE(testing::Message() << c.logtostderr << c.alsologtostderr << c.threshold
                                    << static_cast<int>(c.s));
    EXPECT_EQ(!env.err.empty(), c.to_stderr);
    EXPECT_EQ(!env.files.empty(), c.to_files);
  }
}

TEST_F(LeveledLogTest, LogDirFirstThenTempDirAndNeverAnExistingName) {
  Settings s;
  s.log_dir = "/var/kova";
  {
    // The inner scope ends this logger before the maps are cleared. A write through a handle still
    // open would put the old path back into files.
    auto log = Make(s);
    log->Log(Severity::kInfo, "a.cc", 1, "m");
    EXPECT_EQ(env_.files.count("/var/kova/" + kInfoName), 1u);
  }
  // A name already taken in log_dir (a planted file or link) is skipped.
  env_.files.clear();
  env_.links.clear();
  env_.links["/var/kova/" + kInfoName] = "/etc/passwd";
  {
    auto log = Make(s);
    log->Log(Severity::kInfo, "a.cc", 1, "m");
    EXPECT_EQ(env_.files.count("/tmp-mem/" + kInfoName), 1u);
    // An entry here would mean that the logger had written under the name the link occupies.
    EXPECT_EQ(env_.files.count("/var/kova/" + kInfoName), 0u);
  }
  // An unusable log_dir falls back as well.
  env_.files.clear();
  env_.links.clear();
  env_.bad_dirs = {"/var/kova"};
  auto log = Make(s);
  log->Log(Severity::kInfo, "a.cc", 1, "m");
  EXPECT_EQ(env_.files.count("/tmp-mem/" + kInfoName), 1u);
  // Falling back to the temporary directory is silent, because a usable file was found in the end.
  EXPECT_EQ(env_.err, "");
}

TEST_F(LeveledLogTest, UncreatableFilesSendLinesToStderrWithOneNotice) {
  env_.bad_dirs = {"/tmp-mem"};
  auto log = Make();
  log->Log(Severity::kInfo, "a.cc", 1, "one");  // must not exit
  log->Log(Severity::kWarning, "a.cc", 2, "two");
  // The notice comes once, ahead of the first line, and carries the reason given by
  // CreateExclusive. The second line follows without one, although it has a different severity.
  EXPECT_EQ(env_.err,
            "log: cannot write log files, writing to standard error instead: log: cannot create "
            "log: open /tmp-mem/" + kInfoName + ": Permission denied\n"
            "I0304 05:06:07.000089    4242 a.cc:1] one\n"
            "W0304 05:06:07.000089    4242 a.cc:2] two\n");
  // Until the next periodic flush no further attempt is made.
  EXPECT_EQ(env_.create_calls, 1);

  // The directory comes back: after a flush the next message gets its file.
  env_.bad_dirs.clear();
  env_.err.clear();
  // Flush lifts the pause on creating files. Without it the third message would go to standard
  // error like the first two.
  log->Flush();
  log->Log(Severity::kInfo, "a.cc", 3, "three");
  EXPECT_EQ(env_.err, "");
  EXPECT_EQ(env_.files.count("/tmp-mem/" + kInfoName), 1u);
}

TEST_F(LeveledLogTest, FailedWritesRescueBufferedLinesAndGoOn) {
  auto log = Make();
  log->Log(Severity::kInfo, "a.cc", 1, "buffered");
  env_.disk_full = true;
  log->Flush();  // the buffered line cannot reach the file
  const std::string line1 = "I0304 05:06:07.000089    4242 a.cc:1] buffered\n";
  EXPECT_EQ(env_.err,
            "log: cannot write log files, writing to standard error instead: write /tmp-mem/" +
                kInfoName + ": No space left on device\n" + line1);

  // The disk has room again: a new file (new name) takes the next line.
  env_.disk_full = false;
  env_.err.clear();
  // The failed file still holds its name in files, so the clock must move on a second for the
  // replacement to get a free name in the same directory.
  env_.SetTime(5, 6, 8, 0);
  log->Log(Severity::kInfo, "a.cc", 2, "after");
  log->Flush();
  EXPECT_EQ(env_.err, "");
  EXPECT_EQ(env_.files["/tmp-mem/kova_http.box.alice.log.INFO.20260304-050608.4242"],
            Header(5, 6, 8) + "I0304 05:06:08.000000    4242 a.cc:2] after\n");
  EXPECT_EQ(env_.links["/tmp-mem/kova_http.INFO"],
            "kova_http.box.alice.log.INFO.20260304-050608.4242");
}

TEST_F(LeveledLogTest, BufferFlushesWhenFull) {
  auto log = Make();
  const std::string big(100 * 1024, 'x');
  const std::string path = "/tmp-mem/" + kInfoName;
  log->Log(Severity::kInfo, "a.cc", 1, big);
  log->Log(Severity::kInfo, "a.cc", 1, big);
  EXPECT_EQ(env_.files[path].size(), Header(5, 6, 7).size());  // 200 KiB still buffered
  log->Log(Severity::kInfo, "a.cc", 1, big);                   // would pass 256 KiB
  // Only the first two messages must have reached the file; the third may still be in the buffer.
  // The comparison can be strict because the header and line prefixes add to the 200 KiB of text.
  EXPECT_GT(env_.files[path].size(), 2 * big.size());
}

TEST_F(LeveledLogTest, RotatesBeforeAWriteThatReachesTheLimit) {
  const std::string line = "I0304 05:06:07.000089    4242 a.cc:1] 0123456789\n";
  Settings s;
  // After two lines the file stands one byte below the limit, so they stay together and the third
  // line forces a new file. No flush comes between them, so the size must include bytes still in
  // the buffer.
  s.max_file_size = Header(5, 6, 7).size() + 2 * line.size() + 1;
  auto log = Make(s);
  log->Log(Severity::kInfo, "a.cc", 1, "0123456789");
  log->Log(Severity::kInfo, "a.cc", 1, "0123456789");
  env_.SetTime(5, 6, 8, 89);
  log->Log(Severity::kInfo, "a.cc", 1, "0123456789");  // header + 3 lines >= limit
  log->Flush();
  const std::string second = "kova_http.box.alice.log.INFO.20260304-050608.4242";
  // The test never flushed these two lines itself, so rotation has to write out the buffer before
  // it leaves the old file.
  EXPECT_EQ(env_.files["/tmp-mem/" + kInfoName], Header(5, 6, 7) + line + line);
  EXPECT_EQ(env_.files["/tmp-mem/" + second],
            Header(5, 6, 8) + "I0304 05:06:08.000089    4242 a.cc:1] 0123456789\n");
  EXPECT_EQ(env_.links["/tmp-mem/kova_http.INFO"], second);
}

TEST_F(LeveledLogTest, ConcurrentLinesStayWhole) {
  Settings s;
  s.alsologtostderr = true;
  auto log = Make(s);
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) {
        // Each writer marks its lines twice, by line number and by letter: writer 2 logs "w.cc:2]
        // " and then fifty times 'c'. Text mixed from two writers breaks the match checked below.
        log->Log(Severity::kInfo, "w.cc", t, std::string(50, static_cast<char>('a' + t)));
      }
    });
  }
  for (std::thread& w : writers) w.join();
  log->Flush();
  for (const std::string& text : {env_.err, env_.files["/tmp-mem/" + kInfoName]}) {
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
      if (line.rfind("I0304 ", 0) != 0) continue;  // the file's header
      ++count;
      char c = line.back();
      EXPECT_EQ(line.substr(line.size() - 50), std::string(50, c)) << line;
      EXPECT_NE(line.find(" w.cc:" + std::to_string(c - 'a') + "] "), std::string::npos) << line;
    }
    // Four writers with 200 lines each. A lost line, or two run together, would lower the count.
    EXPECT_EQ(count, 800);
  }
}

TEST_F(LeveledLogTest, BacktraceAtItsLine) {
  Settings s;
  s.logtostderr = true;
  s.log_backtrace_at = {"cors.cc", 57};
  auto log = Make(s);
  log->Log(Severity::kInfo, "src/cors.cc", 57, "here");
  log->Log(Severity::kInfo, "src/cors.cc", 58, "not here");
  EXPECT_EQ(env_.err,
            "I0304 05:06:07.000089    4242 cors.cc:57] here\n<own stack>\n"
            "I0304 05:06:07.000089    4242 cors.cc:58] not here\n");
}

TEST_F(LeveledLogTest, FatalWritesEverywhereAndExits255) {
  auto log = Make();
  try {
    log->Log(Severity::kFatal, "main.cc", 9, "listen tcp :70000: invalid port");
    FAIL() << "fatal returned";
  } catch (const ExitCalled& e) {
    EXPECT_EQ(e.status, 255);
  }
  const std::string line = "F0304 05:06:07.000089    4242 main.cc:9] listen tcp :70000: invalid port\n";
  EXPECT_EQ(env_.err, line + "<own stack>\n");
  ASSERT_EQ(env_.files.size(), 4u);
  for (const char* sev : {"FATAL", "ERROR", "WARNING", "INFO"}) {
    std::string path = "/tmp-mem/kova_http.box.alice.log." + std::string(sev) +
                       ".20260304-050607.4242";
    // No flush is called here, so the fatal path must empty every buffer before it exits. Files
    // get all stacks, while standard error gets only the caller's own.
    EXPECT_EQ(env_.files[path], Header(5, 6, 7) + line + "<all stacks>\n") << sev;
  }
}

TEST_F(LeveledLogTest, FatalToStderrOnlyHasNoStacks) {
  Settings s;
  s.logtostderr = true;
  auto log = Make(s);
  try {
    log->Log(Severity::kFatal, "main.cc", 9, "boom");
    FAIL() << "fatal returned";
  } catch (const ExitCalled& e) {
    EXPECT_EQ(e.status, 255);
  }
  // With logtostderr the line stands alone, without the stacks that follow it in the default
  // setup, but the status remains 255.
  EXPECT_EQ(env_.err, "F0304 05:06:07.000089    4242 main.cc:9] boom\n");
  EXPECT_TRUE(env_.files.empty());
}

TEST_F(LeveledLogTest, FatalWithoutFilesExitsTwo) {
  env_.bad_dirs = {"/tmp-mem"};
  auto log = Make();
  try {
    log->Log(Severity::kFatal, "main.cc", 9, "boom");
    FAIL() << "fatal returned";
  } catch (const ExitCalled& e) {
    // Status 2 replaces 255 when the log files cannot be created. The message still reaches
    // standard error first, followed by the reason. That reason names the FATAL file, the first
    // one tried.
    EXPECT_EQ(e.status, 2);
  }
  const std::string fatal_name = "kova_http.box.alice.log.FATAL.20260304-050607.4242";
  EXPECT_EQ(env_.err,
            "F0304 05:06:07.000089    4242 main.cc:9] boom\n"
            "log: exiting because of error: log: cannot create log: open /tmp-mem/" +
                fatal_name + ": Permission denied\n");
}

}  // namespace
}  // namespace kova::klog
