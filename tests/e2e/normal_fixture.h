// The fixture of the end-to-end tests of the daemon's normal mode: a
// configuration directory and a runtime directory under one temporary
// directory, unit files and hooks written into it, and huxd started on it.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "daemon.h"

namespace hux::e2e {

// A socket of type bound at path; -1 on failure.
inline int BoundSocket(int type, const std::string& path) {
  int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// Every one of lines in log, each after the one before it.
inline ::testing::AssertionResult InOrder(const std::string& log,
                                          std::initializer_list<const char*> lines) {
  size_t at = 0;
  for (const char* line : lines) {
    const size_t next = log.find(line, at);
    if (next == std::string::npos) {
      return ::testing::AssertionFailure() << "\"" << line << "\" not after offset " << at;
    }
    at = next;
  }
  return ::testing::AssertionSuccess();
}

// A configuration directory and a runtime directory under one temporary
// directory.
class NormalE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(conf().c_str(), 0755);
    mkdir(run().c_str(), 0755);
  }
  std::string conf() const { return dir_ / "conf"; }
  std::string run() const { return dir_ / "run"; }
  std::string log() const { return dir_ / "huxd.log"; }

  void Write(const std::string& rel, const std::string& content, mode_t mode = 0644) {
    std::string path = conf() + "/" + rel;
    std::string parent = path.substr(0, path.rfind('/'));
    std::system(("mkdir -p '" + parent + "'").c_str());
    FILE* f = fopen(path.c_str(), "we");
    ASSERT_NE(f, nullptr) << path;
    fputs(content.c_str(), f);
    fclose(f);
    chmod(path.c_str(), mode);
  }
  void Hook(const std::string& rel, const std::string& body) {
    Write(rel, "#!/bin/sh\n" + body + "\n", 0755);
  }
  void Service(const std::string& name, const std::string& script,
               const std::string& lifecycle = "") {
    Write("services.d/" + name + ".yaml",
          "apiVersion: v1\nkind: Service\nmetadata:\n  name: " + name +
              "\nspec:\n  exec:\n    command: /bin/sh\n    args: [\"-c\", " + Quote(script) +
              "]\n" + (lifecycle.empty() ? "" : "  lifecycle:\n" + lifecycle));
  }
  // A service that writes its PID to <name>.pid beside the directories.
  void PidService(const std::string& name, const std::string& rest,
                  const std::string& lifecycle = "") {
    Service(name, "echo $$ > '" + (dir_ / name) + ".pid'; " + rest, lifecycle);
  }
  pid_t ServicePid(const std::string& name) const {
    return static_cast<pid_t>(std::atoi(ReadFile(dir_ / name + ".pid").c_str()));
  }
  static std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  // At DEBUG, so that the line of the main wait shows.
  Daemon::Spec Spec(std::vector<std::string> extra = {}) const {
    Daemon::Spec s;
    s.args = {"--config", conf(), "--run-dir", run()};
    s.args.insert(s.args.end(), extra.begin(), extra.end());
    s.env = {{"HUX_DEBUG", "1"}};
    s.log = log();
    return s;
  }
  // Runs huxd to its end and returns its exit status.
  int RunToEnd(std::vector<std::string> extra = {}) {
    Daemon d(Spec(std::move(extra)));
    return d.Wait();
  }
  std::string Log() const { return StripColours(ReadFile(log())); }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }

  TempDir dir_;
};

// A stop requested before the runner's last start-up check of the daemon
// context ends the start-up early (exit 0, no ordered shutdown). Tests of the
// ordered shutdown wait until the runner says it has reached its main wait.
inline void WaitUntilRunning(Daemon& d, int services) {
  ASSERT_TRUE(d.WaitLog("All " + std::to_string(services) + " services healthy (")) << d.Log();
  ASSERT_TRUE(d.WaitLog("DEBUG   Startup complete, waiting for a stop request")) << d.Log();
}

}  // namespace hux::e2e
