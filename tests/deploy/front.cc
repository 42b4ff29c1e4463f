/*
 * Prepares the files under deploy/ for a test and runs them on loopback inside the Rig's
 * directory. StartInstance turns the systemd template's ExecStart line into a gateway process and
 * returns its port. Callers hand those ports to TlsFront or PlainFront, or node ports to Pool, and
 * get back configuration text in which the fixed addresses and paths have been replaced.
 * StartNginx then writes that text to dir_, wraps it in a small main configuration and starts
 * nginx_. Building a front also picks status_port_, so that value means something only afterwards.
 * Mismatches between a shipped file and the expected text are mostly non-fatal test failures, so
 * the code carries on after them.
 */
#include "tests/deploy/front.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/e2e/support.h"

namespace kova::testing {

// The count is checked after the text has been changed, and the failure is non-fatal: the caller
// goes on with whatever text resulted.
void ReplaceOnce(std::string* text, const std::string& from, const std::string& to, const std::string& file) {
  int n = ReplaceAll(text, from, to);
  EXPECT_EQ(n, 1) << "expected exactly one \"" << from << "\" in " << file;
}

std::string SourceFile(const std::string& relative) {
  std::string text = ReadFile(SourceDir() + "/" + relative);
  // An empty text fails the test here but is still returned, so callers that cannot go on without
  // it need their own check, as StartInstance has.
  EXPECT_FALSE(text.empty()) << relative;
  return text;
}

// Each returned block runs from its opening brace to the matching closing one, without the word
// "server". Only a "server {" at the start of a line begins a block, so an indented one is not
// found.
std::vector<std::string> ServerBlocks(const std::string& conf) {
  std::vector<std::string> blocks;
  std::regex start("(^|\\n)server \\{");
  for (auto it = std::sregex_iterator(conf.begin(), conf.end(), start); it != std::sregex_iterator(); ++it) {
    // The match ends with the brace, so its last character is where counting starts: for "\nserver
    // {" matched at 10, length 9, open is 18.
    size_t open = it->position() + it->length() - 1;
    int depth = 0;
    for (size_t i = open; i < conf.size(); ++i) {
      // Braces inside a comment must not change the depth, so jump to the end of the line. A
      // comment that runs to the end of the text ends the scan, and the unclosed block is left
      // out.
      if (conf[i] == '#') {
        i = conf.find('\n', i);
        if (i == std::string::npos) break;
      } else if (conf[i] == '{') {
        ++depth;
      } else if (conf[i] == '}' && --depth == 0) {
        // For "{ a { } }" the depth goes 1, 2, 1, 0, and the last brace completes the block; the +
        // 1 keeps that brace in the copy.
        blocks.push_back(conf.substr(open, i + 1 - open));
        break;
      }
    }
  }
  return blocks;
}

// Asks again until the port is a new one; there is no limit on the number of tries.
int FreePortBut(const std::vector<int>& taken) {
  for (;;) {
    int port = e2e::FreePort();
    if (std::find(taken.begin(), taken.end(), port) == taken.end()) return port;
  }
}

int Shell(const std::string& command, std::string* out) {
  // The parentheses make the redirection cover the whole command: in "cd x && y 2>&1" the error
  // output of cd would be lost.
  std::string full = "(" + command + ") 2>&1";
  FILE* pipe = popen(full.c_str(), "r");
  // -1 means that no shell was started, in which case *out keeps its old contents, or, at the end,
  // that the shell did not exit normally.
  if (pipe == nullptr) return -1;
  out->clear();
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out->append(buf, n);
  int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// The ExecStart= words of a unit file.
std::vector<std::string> ExecStart(const std::string& unit) {
  std::smatch m;
  std::vector<std::string> words;
  // Takes the first such line, up to its end; the leading newline keeps a commented-out one from
  // matching. No words come back when there is none.
  if (!std::regex_search(unit, m, std::regex("\\nExecStart=([^\\n]*)"))) return words;
  // Words are split at white space alone, without systemd's quoting rules.
  std::istringstream in(m[1]);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string Port(int port) { return std::to_string(port); }

}  // namespace

int Rig::StartInstance(Child* child, int node_port) {
  std::vector<std::string> words = ExecStart(SourceFile("deploy/systemd/kova_http@.service"));
  EXPECT_FALSE(words.empty()) << "no ExecStart in kova_http@.service";
  if (words.empty()) return 0;
  EXPECT_EQ(words[0], "/usr/bin/kova_http");
  // A port found free may be taken before the gateway binds it: try again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int p = e2e::FreePort();
    // The port is in the name, so two gateways in one Rig do not share a log directory.
    std::string log_dir = dir_ + "/log" + Port(p);
    mkdir(log_dir.c_str(), 0700);
    std::vector<std::string> argv;
    // Each word is a copy, so the next attempt starts again from the unexpanded words with another
    // port.
    for (std::string w : words) {
      ReplaceAll(&w, "/usr/bin/kova_http", BuildDir() + "/kova_http");
      ReplaceAll(&w, "${KOVA_NODE_HOST}", "127.0.0.1");
      ReplaceAll(&w, "${KOVA_NODE_PORT}", Port(node_port));
      // This must come before the bare %i below: once %i is replaced, the longer pattern no longer
      // matches and the gateway would be pointed at /var/log.
      ReplaceAll(&w, "/var/log/kova_http/%i", log_dir);
      ReplaceAll(&w, "%i", Port(p));
      // A variable or specifier newly added to the unit, and not replaced above, shows up here
      // instead of reaching the gateway literally.
      EXPECT_EQ(w.find_first_of("$%"), std::string::npos) << "unexpanded word in ExecStart: " << w;
      argv.push_back(w);
    }
    std::string err = dir_ + "/gateway" + Port(p) + ".err";
    if (!child->Start(argv, dir_ + "/gateway.out", err, {"TMPDIR=" + dir_})) break;
    if (WaitAccepting(*child, p, std::chrono::seconds(30))) return p;
    // Ends a gateway that is running but not accepting, so that the same Child can be started on
    // another port.
    child->Stop(SIGKILL);
    // Earlier attempts fail silently, since losing a port is expected; the fifth reports what the
    // gateway wrote.
    if (attempt == 4) ADD_FAILURE() << "the unit's command line does not start the gateway: " << ReadFile(err);
  }
  return 0;
}

void Rig::RewriteFront(std::string* conf, const std::vector<int>& instances, const std::vector<int>& listens,
                       const std::string& file) {
  // This check does not stop the function; the at() calls below throw on a short list instead of
  // reading past its end.
  EXPECT_EQ(instances.size(), 2u);
  // The trailing space is part of the pattern, which therefore fits an upstream line with
  // parameters after the address.
  ReplaceOnce(conf, "server 127.0.0.1:18891 ", "server 127.0.0.1:" + Port(instances.at(0)) + " ", file);
  ReplaceOnce(conf, "server 127.0.0.1:18892 ", "server 127.0.0.1:" + Port(instances.at(1)) + " ", file);
  ReplaceOnce(conf, "/var/log/nginx/kova_http.access.log", access_log(), file);
  // The status server's fixed port is another test's too: give it a free one.
  status_port_ = FreePortBut(listens);
  ReplaceOnce(conf, "listen 127.0.0.1:8080;", "listen 127.0.0.1:" + Port(status_port_) + ";", file);
}

std::string Rig::TlsFront(const std::vector<int>& instances, int https, int redirect) {
  const std::string file = "deploy/nginx/kova_http.conf";
  std::string out;
  // -nodes leaves the key without a passphrase, so nginx can load it unattended. Both files must
  // exist before nginx starts, since the configuration names them.
  int rc = Shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + dir_ +
                     "/key.pem -out " + dir_ + "/cert.pem",
                 &out);
  EXPECT_EQ(rc, 0) << out;
  if (rc != 0) return "";
  std::string conf = SourceFile(file);
  // Neither listen port is bound yet, so both are passed along to keep the status port from being
  // given the same number.
  RewriteFront(&conf, instances, {https, redirect}, file);
  ReplaceOnce(&conf, "listen 443 ssl http2;", "listen 127.0.0.1:" + Port(https) + " ssl http2;", file);
  // The IPv6 listens are removed, not moved, because StartNginx accepts only listens on 127.0.0.1.
  ReplaceOnce(&conf, "listen [::]:443 ssl http2;", "", file);
  ReplaceOnce(&conf, "listen 80;", "listen 127.0.0.1:" + Port(redirect) + ";", file);
  ReplaceOnce(&conf, "listen [::]:80;", "", file);
  ReplaceOnce(&conf, "/etc/ssl/kova_http/fullchain.pem", dir_ + "/cert.pem", file);
  ReplaceOnce(&conf, "/etc/ssl/kova_http/privkey.pem", dir_ + "/key.pem", file);
  return conf;
}

std::string Rig::PlainFront(const std::vector<int>& instances, int listen) {
  const std::string file = "deploy/nginx/kova_http.conf";
  // The command in the file's own header, run on the file.
  std::smatch m;
  // The match results point into this string, so it has to be a named variable that outlives their
  // use.
  const std::string shipped = SourceFile(file);
  // The group holds the command without its file name and redirection, from "sed" up to the space
  // before kova_http.conf. It can then be run on the file in the source tree, with the result
  // going to conf.
  if (!std::regex_search(shipped, m, std::regex("\\n#   (sed [^\\n]*) kova_http\\.conf >/etc/nginx/conf\\.d/kova_http\\.conf\\n"))) {
    ADD_FAILURE() << "no sed command in the header of " << file;
    return "";
  }
  std::string conf;
  int rc = Shell(m[1].str() + " " + SourceDir() + "/" + file, &conf);
  EXPECT_EQ(rc, 0) << conf;
  RewriteFront(&conf, instances, {listen}, file);
  // 18890 is the port that the sed command's output must listen on; a change of the documented
  // command shows up here.
  ReplaceOnce(&conf, "listen 18890;", "listen 127.0.0.1:" + Port(listen) + ";", file);
  ReplaceOnce(&conf, "listen [::]:18890;", "", file);
  return conf;
}

// Unlike the fronts, this leaves status_port_ alone, so a Rig used for a pool has no status port
// to offer.
std::string Rig::Pool(const std::vector<int>& nodes, int listen) {
  const std::string file = "deploy/nginx/kova_http_pool.conf";
  std::string conf = SourceFile(file);
  EXPECT_EQ(nodes.size(), 2u);
  ReplaceOnce(&conf, "server 127.0.0.1:50061 ", "server 127.0.0.1:" + Port(nodes.at(0)) + " ", file);
  ReplaceOnce(&conf, "server 127.0.0.1:50062 ", "server 127.0.0.1:" + Port(nodes.at(1)) + " ", file);
  ReplaceOnce(&conf, "listen 127.0.0.1:50051 http2;", "listen 127.0.0.1:" + Port(listen) + " http2;", file);
  ReplaceOnce(&conf, "listen [::1]:50051 http2;", "", file);
  ReplaceOnce(&conf, "/var/log/nginx/kova_http_pool.access.log", pool_log(), file);
  return conf;
}

bool Rig::StartNginx(const std::vector<std::string>& includes, int port) {
  std::string http;
  for (size_t i = 0; i < includes.size(); ++i) {
    // Whatever a test rewrote, nginx listens on loopback only.
    std::smatch m;
    // The match stops at the semicolon, which leaves the next line's newline in the suffix for the
    // next search. Lines where "#" comes before listen do not match.
    for (std::string rest = includes[i]; std::regex_search(rest, m, std::regex("\\n\\s*listen\\s+([^;]*);"));
         rest = m.suffix()) {
      EXPECT_EQ(m[1].str().rfind("127.0.0.1:", 0), 0u) << "not a loopback listen: " << m[1];
    }
    std::string name = dir_ + "/site" + std::to_string(i) + ".conf";
    if (!WriteFile(name, includes[i])) return false;
    http += "  include " + name + ";\n";
  }
  const std::string& d = dir_;
  // With no daemon and no master, nginx is the one process that Child started, so stopping the
  // Child stops the server. The temporary paths keep nginx out of the system's directories, which
  // a test user may be unable to write.
  std::string main = "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\n" +
                     "error_log " + d + "/nginx.err info;\nevents { worker_connections 256; }\nhttp {\n" +
                     "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n" +
                     "  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n" +
                     "  scgi_temp_path " + d + "/scgi;\n" + http + "}\n";
  if (!WriteFile(d + "/nginx.conf", main)) return false;
  // -e sends errors met before the configuration is read to the same file in dir_, which is
  // printed below when nginx does not come up.
  if (!nginx_.Start({FindProgram("nginx"), "-p", d, "-c", d + "/nginx.conf", "-e", d + "/nginx.err"},
                    d + "/nginx.out", d + "/nginx.stderr")) {
    return false;
  }
  // Generous: a loaded two-core machine running the sanitizer builds beside us
  // has been seen to take over 10 s; a front that is up returns at once.
  bool up = WaitAccepting(nginx_, port, std::chrono::seconds(30));
  EXPECT_TRUE(up) << ReadFile(d + "/nginx.stderr") << ReadFile(d + "/nginx.err");
  return up;
}

}  // namespace kova::testing
