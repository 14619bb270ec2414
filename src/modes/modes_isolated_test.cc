// Pass-through runs: real children, real signals. Runs in a PID namespace of
// its own (see tests/support/isolated_main.cc).
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "modes/modes.h"
#include "quillet/quillet.h"
#include "support/temp_dir.h"

extern char** environ;

namespace hux::modes {
namespace {

using namespace std::chrono_literals;

struct Recorder {
  std::mutex mu;
  std::vector<events::Event> events;
  events::EventCallback Callback() {
    return [this](const events::Event& ev) {
      std::lock_guard<std::mutex> l(mu);
      events.push_back(ev);
    };
  }
};

// The shared temporary directory, plus a wait for a file a child creates.
class TempDir : public hux::testing::TempDir {
 public:
  TempDir() : hux::testing::TempDir("hux-modes") {}
  // Waits (bounded) until the file exists.
  bool WaitFor(const std::string& name) const {
    for (int i = 0; i < 500; ++i) {
      if (access((*this / name).c_str(), F_OK) == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST(ExecuteCommand, ExitStatusAndEvents) {
  Recorder rec;
  EXPECT_EQ(ExecuteCommand(Context(), {"sh", "-c", "exit 5"}, "/bin/sh", rec.Callback()), 5);
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[0].Type, "command.start");
  EXPECT_EQ(rec.events[0].Phase, "init");
  EXPECT_EQ(rec.events[0].Data.dump(), R"({"command":"sh","args":["-c","exit 5"]})");
  EXPECT_EQ(rec.events[1].Type, "command.exit");
  EXPECT_EQ(rec.events[1].Data.dump(), R"({"exit_code":5})");

  // No arguments: the fallback alone.
  Recorder fb;
  EXPECT_EQ(ExecuteCommand(Context(), {}, "/bin/true", fb.Callback()), 0);
  ASSERT_EQ(fb.events.size(), 2u);
  EXPECT_EQ(fb.events[0].Data.dump(), R"({"command":"/bin/true","args":[]})");

  // Killed by a signal: -1, also in the exit event.
  Recorder killed;
  EXPECT_EQ(ExecuteCommand(Context(), {"sh", "-c", "kill -TERM $$"}, "/bin/sh", killed.Callback()),
            -1);
  ASSERT_EQ(killed.events.size(), 2u);
  EXPECT_EQ(killed.events[1].Data.dump(), R"({"exit_code":-1})");

  // Without a callback nothing is emitted (and nothing breaks).
  EXPECT_EQ(ExecuteCommand(Context(), {"true"}, "/bin/sh", nullptr), 0);
}

TEST(ExecuteCommand, StartFailuresWarnAndReturnOne) {
  TempDir dir;
  std::string plain = dir.path() + "/not-executable";
  ASSERT_EQ(std::system(("echo 'exit 0' > " + plain).c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    std::string line_prefix;
  };
  const Case cases[] = {
      {{"no-such-command-hux"},
       "command failed: exec: \"no-such-command-hux\": executable file not found in $PATH"},
      {{plain}, "command failed: fork/exec " + plain + ": "},
      {{"/no/such/dir/prog"}, "command failed: fork/exec /no/such/dir/prog: "},
      {{"sh", std::string("-c\0x", 4)},
       "command failed: exec: \"sh\": argument contains a NUL byte"},
  };
  for (const Case& c : cases) {
    auto out = quillet::NewStringWriter();
    Context ctx = quillet::ContextWithOutput(Background(), out);
    Recorder rec;
    EXPECT_EQ(ExecuteCommand(ctx, c.args, "/bin/sh", rec.Callback()), 1) << c.args[0];
    auto lines = out->Lines();
    ASSERT_EQ(lines.size(), 1u) << out->Text();
    EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.line_prefix), std::string::npos) << lines[0];
    ASSERT_EQ(rec.events.size(), 2u);
    EXPECT_EQ(rec.events[1].Data.dump(), R"({"exit_code":1})");
  }
}

TEST(ExecuteCommand, ChildGetsOwnGroupCleanSignalsAndOurEnvironment) {
  const char* bin_dir = std::getenv("HUX_TEST_BIN_DIR");
  ASSERT_NE(bin_dir, nullptr) << "run through ctest";
  // The test thread blocks the daemon's signals and ignores SIGPIPE; none of
  // it may reach the child. The mask is read by the last step, exec'd in the
  // child itself: a shell waiting for a child blocks every signal meanwhile.
  std::string script =
      "set -- $(cat /proc/$$/stat); [ \"$5\" = \"$$\" ] || exit 11; "
      "[ \"$HUX_TEST_BIN_DIR\" = '" +
      std::string(bin_dir) +
      "' ] || exit 14; "
      "exec awk '/^SigBlk:/ && $2 !~ /^0+$/ { c = 12 } /^SigIgn:/ && $2 !~ /^0+$/ { c = 13 } "
      "END { exit c }' /proc/self/status";
  EXPECT_EQ(ExecuteCommand(Context(), {"sh", "-c", script}, "/bin/sh", nullptr), 0);
}

TEST(ExecuteCommand, ReapsOnlyItsOwnChild) {
  pid_t other = -1;
  char* argv[] = {const_cast<char*>("true"), nullptr};
  ASSERT_EQ(posix_spawn(&other, "/bin/true", nullptr, nullptr, argv, environ), 0);
  // Let the other child become a zombie first.
  siginfo_t si;
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(other), &si, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(ExecuteCommand(Context(), {"sh", "-c", "exit 3"}, "/bin/sh", nullptr), 3);
  int status = 0;
  EXPECT_EQ(waitpid(other, &status, WNOHANG), other);
}

TEST(ExecuteCommand, ForwardsTerminationSignalsToTheGroup) {
  struct Case {
    int sig;
    int code;
  };
  const Case cases[] = {{SIGTERM, 70}, {SIGINT, 71}, {SIGHUP, 72}, {SIGQUIT, 73}};
  for (const Case& c : cases) {
    TempDir dir;
    // The shell waits on a background sleep; a trapped signal ends the wait
    // at once. The sleep is in the same group, so SIGTERM and SIGHUP end it
    // too.
    std::string script =
        "trap 'exit 70' TERM; trap 'exit 71' INT; trap 'exit 72' HUP; "
        "trap 'exit 73' QUIT; sleep 20 & touch " +
        dir.path() + "/ready; wait $!; exit 99";
    std::thread sender([&] {
      if (dir.WaitFor("ready")) kill(getpid(), c.sig);
    });
    auto start = std::chrono::steady_clock::now();
    int code = ExecuteCommand(Context(), {"sh", "-c", script}, "/bin/sh", nullptr);
    sender.join();
    EXPECT_EQ(code, c.code) << strsignal(c.sig);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

TEST(ExecuteCommand, ContextEndKillsTheGroup) {
  TempDir dir;
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, cancel = cancel] {
    if (dir.WaitFor("ready")) cancel();
  });
  auto start = std::chrono::steady_clock::now();
  std::string script = "trap '' TERM; touch " + dir.path() + "/ready; sleep 30; exit 0";
  EXPECT_EQ(ExecuteCommand(ctx, {"sh", "-c", script}, "/bin/sh", nullptr), -1);
  canceller.join();
  // SIGKILL to the group, not the 3 s fallback.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);

  // A context that has ended already: the child is killed at once.
  EXPECT_EQ(ExecuteCommand(ctx, {"sleep", "30"}, "/bin/sh", nullptr), -1);
}

}  // namespace
}  // namespace hux::modes
