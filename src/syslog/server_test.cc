#include "syslog/server.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unix_socket.h"
#include "quillet/quillet.h"
#include "support/burst_count.h"
#include "support/child.h"
#include "support/datagram_sender.h"
#include "support/files.h"
#include "support/idle_threads.h"
#include "support/temp_dir.h"

namespace hux::syslog {
namespace {

using namespace std::chrono_literals;

// Polls until pred holds; false after a generous bound.
bool WaitUntil(const std::function<bool()>& pred) { return hux::testing::Eventually(pred, 30s); }

using hux::testing::Exists;

// Names the processes it was told about.
class MapResolver : public ServiceResolver {
 public:
  void Add(int pid, std::string name) {
    std::lock_guard<std::mutex> l(mu_);
    names_[pid] = std::move(name);
  }
  std::string GetServiceByPID(int pid) const override {
    std::lock_guard<std::mutex> l(mu_);
    auto it = names_.find(pid);
    return it == names_.end() ? "" : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<int, std::string> names_;
};

// Collects the events delivered; optionally holds the callback until
// released.
class Events {
 public:
  events::EventCallback Callback() {
    return [this](const events::Event& ev) {
      std::unique_lock<std::mutex> l(mu_);
      got_.push_back(ev);
      cv_.notify_all();
      cv_.wait(l, [&] { return !hold_; });
    };
  }
  void Hold() {
    std::lock_guard<std::mutex> l(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Waits for the n-th event of this type; false after a generous bound.
  bool WaitFor(const std::string& type, size_t n = 1) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 30s, [&] { return Count(type) >= n; });
  }
  std::vector<events::Event> Got() {
    std::lock_guard<std::mutex> l(mu_);
    return got_;
  }
  std::vector<events::Event> Of(const std::string& type) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<events::Event> out;
    for (const auto& ev : got_) {
      if (ev.Type == type) out.push_back(ev);
    }
    return out;
  }

 private:
  size_t Count(const std::string& type) const {
    size_t n = 0;
    for (const auto& ev : got_) n += ev.Type == type;
    return n;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<events::Event> got_;
  bool hold_ = false;
};

using Sender = hux::testing::DatagramSender;

class SyslogServerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Server> MakeServer() { return NewServer(path_, events_.Callback(), resolver_); }
  size_t CountLines(std::string_view needle) {
    size_t n = 0;
    for (const std::string& l : log_->Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }
  // The one log line holding needle; empty when there is none or several.
  std::string LineWith(std::string_view needle) {
    std::string found;
    for (const std::string& l : log_->Lines()) {
      if (l.find(needle) == std::string::npos) continue;
      if (!found.empty()) return "";
      found = l;
    }
    return found;
  }

  testing::TempDir dir_{"hux-syslog"};
  const std::string path_ = dir_ / "dev-log.sock";
  std::shared_ptr<quillet::StringWriter> log_ = quillet::NewStringWriter();
  Context ctx_ = quillet::ContextWithLevel(quillet::ContextWithOutput(Background(), log_),
                                           quillet::Level::kDebug);
  std::shared_ptr<MapResolver> resolver_ = std::make_shared<MapResolver>();
  Events events_;
  Sender sender_;
};

TEST_F(SyslogServerTest, LoggerMessagesAreNamedByTheSendersProcess) {
  if (::access("/usr/bin/logger", X_OK) != 0) GTEST_SKIP() << "logger(1) is not installed";
  auto s = MakeServer();
  ASSERT_FALSE(s->Start(ctx_));
  struct stat st;
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  EXPECT_EQ(CountLines("Syslog socket opened at " + path_), 1u);
  ASSERT_TRUE(events_.WaitFor("syslog.start"));
  EXPECT_EQ(events_.Got().front().Data.dump(), R"({"socket_path":")" + path_ + R"("})");

  // logger reads the message from its standard input, so that the resolver
  // knows its process before it sends.
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  UniqueFd in_read(in[0]), in_write(in[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_read.Get(), 0);
  const pid_t pid = testing::SpawnInOwnGroup(
      "/usr/bin/logger", {"logger", "-u", path_, "-p", "daemon.warning", "-t", "web"},
      testing::MergedEnv({}), &fa);
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_GT(pid, 0);
  in_read.Reset();
  resolver_->Add(pid, "web");
  const std::string text = "disk\tfull\n";
  ASSERT_EQ(::write(in_write.Get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  in_write.Reset();
  int status;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  ASSERT_TRUE(events_.WaitFor("syslog.message"));
  const events::Event ev = events_.Of("syslog.message").front();
  EXPECT_EQ(ev.Phase, "services");
  EXPECT_EQ(ev.Data["service"], "web");
  EXPECT_EQ(ev.Data["facility"], "daemon");
  EXPECT_EQ(ev.Data["severity"], "warning");
  EXPECT_EQ(ev.Data["pid"], pid);
  const std::string message = ev.Data["message"];
  // The header logger writes stays in the text; the tab is escaped.
  EXPECT_TRUE(message.ends_with("web: disk\\x09full")) << message;
  // The line is written after the event is queued.
  ASSERT_TRUE(WaitUntil([&] { return !LineWith("[syslog:web] ").empty(); }));
  const std::string line = LineWith("[syslog:web] ");
  EXPECT_NE(line.find("WARN"), std::string::npos) << line;
  EXPECT_NE(line.find("[syslog:web] " + message), std::string::npos) << line;

  ASSERT_FALSE(s->StopContext(ctx_));
  EXPECT_FALSE(Exists(path_));
  ASSERT_TRUE(events_.WaitFor("syslog.stop"));
  EXPECT_EQ(events_.Got().back().Type, "syslog.stop");
}

// Python's own handler ends each datagram with a NUL byte; the line ends
// with the text.
TEST_F(SyslogServerTest, PythonSysLogHandlerLinesEndWithTheirText) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
  auto s = MakeServer();
  ASSERT_FALSE(s->Start(ctx_));
  const pid_t pid = testing::SpawnInOwnGroup(
      "/usr/bin/python3",
      {"python3", "-c",
       "import logging, logging.handlers, sys\n"
       "log = logging.getLogger('app')\n"
       "log.addHandler(logging.handlers.SysLogHandler(address=sys.argv[1]))\n"
       "log.warning('python says hello')\n",
       path_},
      testing::MergedEnv({}), nullptr);
  ASSERT_GT(pid, 0);
  int status;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  ASSERT_TRUE(events_.WaitFor("syslog.message"));
  const events::Event ev = events_.Of("syslog.message").front();
  EXPECT_EQ(ev.Data["facility"], "user");
  EXPECT_EQ(ev.Data["severity"], "warning");
  EXPECT_EQ(ev.Data["message"], "python says hello");
  ASSERT_TRUE(WaitUntil([&] { return !LineWith("[syslog:unknown] ").empty(); }));
  const std::string line = LineWith("[syslog:unknown] ");
  EXPECT_TRUE(line.ends_with("[syslog:unknown] python says hello")) << line;
  ASSERT_FALSE(s->StopContext(ctx_));
}

TEST_F(SyslogServerTest, DatagramsOfEverySizeAndShape) {
  auto s = MakeServer();
  ASSERT_FALSE(s->Start(ctx_));
  const std::string largest = "<14>" + std::string(kMaxDatagramSize - 4, 'x');
  const std::string datagrams[] = {
      "",  // ignored
      "<191>debug text",
      "<13>   ",
      largest,
      largest + "y",
      std::string(20000, 'z'),
      "no priority\n",
  };
  for (const std::string& d : datagrams) ASSERT_EQ(sender_.Send(path_, d), 0);
  ASSERT_TRUE(events_.WaitFor("syslog.message", 4));
  ASSERT_TRUE(WaitUntil([&] { return CountLines("syslog message truncated, dropping") == 2; }));
  ASSERT_FALSE(s->StopContext(ctx_));

  const std::vector<events::Event> got = events_.Of("syslog.message");
  ASSERT_EQ(got.size(), 4u);
  // Our own process is no service's.
  for (const auto& ev : got) {
    EXPECT_EQ(ev.Data["service"], "unknown");
    EXPECT_EQ(ev.Data["pid"], ::getpid());
  }
  EXPECT_EQ(got[0].Data["facility"], "local7");
  EXPECT_EQ(got[0].Data["severity"], "debug");
  EXPECT_EQ(got[1].Data["message"], "");
  EXPECT_EQ(got[2].Data["message"].get<std::string>().size(), kMaxDatagramSize - 4);
  EXPECT_EQ(got[3].Data["facility"], "user");
  EXPECT_EQ(got[3].Data["severity"], "info");
  EXPECT_EQ(got[3].Data["message"], "no priority\\x0A");

  EXPECT_NE(LineWith("[syslog:unknown] debug text").find("DEBUG"), std::string::npos);
  EXPECT_NE(LineWith("[syslog:unknown] no priority\\x0A").find("INFO"), std::string::npos);
  for (const std::string& l : log_->Lines()) {
    if (l.find("truncated") != std::string::npos) {
      EXPECT_NE(l.find("WARN"), std::string::npos) << l;
    }
  }
}

TEST_F(SyslogServerTest, StartChecksWhatIsAtThePath) {
  {
    dir_.Write("dev-log.sock", "mine");
    auto s = MakeServer();
    Error err = s->Start(ctx_);
    EXPECT_EQ(err.Text(),
              "failed to handle existing socket: " + path_ + ": path exists and is not a socket");
    EXPECT_TRUE(Is(err, ErrSyslogHandleExisting()));
    EXPECT_TRUE(Is(err, ErrSyslogPathNotSocket()));
    EXPECT_TRUE(Exists(path_));
    ASSERT_EQ(::unlink(path_.c_str()), 0);
  }
  // A socket file that nobody has bound is replaced.
  { ASSERT_TRUE(BindUnixDatagram(path_).ok()); }
  ASSERT_TRUE(Exists(path_));
  auto s = MakeServer();
  ASSERT_FALSE(s->Start(ctx_));
  Error again = s->Start(ctx_);
  EXPECT_EQ(again, ErrSyslogAlreadyRunning());

  // A second receiver finds the first one answering, and leaves it alone.
  auto other = NewServer(path_, nullptr, nullptr);
  Error err = other->Start(ctx_);
  EXPECT_EQ(err.Text(), "failed to handle existing socket: syslog socket already running");
  EXPECT_TRUE(Is(err, ErrSyslogAlreadyRunning()));
  EXPECT_FALSE(other->StopContext(ctx_));  // never ran
  ASSERT_EQ(sender_.Send(path_, "still here"), 0);
  ASSERT_TRUE(events_.WaitFor("syslog.message"));
  ASSERT_FALSE(s->StopContext(ctx_));
  EXPECT_FALSE(Exists(path_));
}

// A receiver that is alive but has stopped reading must not hang the probe.
TEST_F(SyslogServerTest, ProbeOfALiveReceiverWithAFullQueueDoesNotHang) {
  Result<UniqueFd> busy = BindUnixDatagram(path_);
  ASSERT_TRUE(busy.ok());
  Result<UniqueFd> filler = ConnectUnixDatagram(path_);
  ASSERT_TRUE(filler.ok());
  int sent = 0;
  while (::send(filler->Get(), "x", 1, MSG_DONTWAIT) == 1) ++sent;
  ASSERT_EQ(errno, EAGAIN);
  ASSERT_GT(sent, 0);

  auto s = MakeServer();
  Error err = s->Start(ctx_);
  EXPECT_EQ(err.Text(), "failed to handle existing socket: syslog socket already running");
  EXPECT_TRUE(Exists(path_));
}

TEST_F(SyslogServerTest, StopLeavesAFileThatReplacedOurs) {
  auto s = MakeServer();
  ASSERT_FALSE(s->Start(ctx_));
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  { ASSERT_TRUE(BindUnixDatagram(path_).ok()); }
  EXPECT_FALSE(s->StopContext(ctx_));
  EXPECT_TRUE(Exists(path_));
}

TEST_F(SyslogServerTest, ConcurrentStopsShareOneResultAndTheReceiverStartsAgain) {
  // The socket one directory down, so that the test can make the stop's
  // look at the path fail: a file in place of that directory.
  ASSERT_EQ(::mkdir((dir_ / "sub").c_str(), 0755), 0);
  const std::string path = dir_ / "sub/dev-log.sock";
  auto s = NewServer(path, events_.Callback(), resolver_);
  EXPECT_FALSE(s->StopContext(ctx_));  // idle, never ran
  ASSERT_FALSE(s->Start(ctx_));
  ASSERT_EQ(::rename((dir_ / "sub").c_str(), (dir_ / "moved").c_str()), 0);
  dir_.Write("sub", "not a directory");

  std::vector<Error> results(4);
  {
    std::vector<std::jthread> stoppers;
    for (Error& r : results) stoppers.emplace_back([&] { r = s->StopContext(ctx_); });
  }
  ASSERT_TRUE(results[0]);
  EXPECT_EQ(results[0].Text().rfind("stat syslog socket path: lstat " + path + ": ", 0), 0u)
      << results[0].Text();
  EXPECT_TRUE(IsErrno(results[0], ENOTDIR));
  for (const Error& r : results) EXPECT_EQ(r, results[0]);
  EXPECT_EQ(s->StopContext(ctx_), results[0]);  // idle: the last run's result

  // A new run with its own events and a clean result.
  ASSERT_EQ(::unlink((dir_ / "sub").c_str()), 0);
  ASSERT_EQ(::rename((dir_ / "moved").c_str(), (dir_ / "sub").c_str()), 0);
  ASSERT_TRUE(events_.WaitFor("syslog.stop"));
  ASSERT_TRUE(WaitUntil([&] { return !s->Start(ctx_); }));
  ASSERT_TRUE(events_.WaitFor("syslog.start", 2));
  ASSERT_EQ(sender_.Send(path, "second run"), 0);
  ASSERT_TRUE(events_.WaitFor("syslog.message"));
  ASSERT_FALSE(s->StopContext(ctx_));
  EXPECT_FALSE(Exists(path));
  ASSERT_TRUE(events_.WaitFor("syslog.stop", 2));
  EXPECT_EQ(events_.Got().back().Type, "syslog.stop");
}

// Between datagrams the receiver's tasks sleep: no time-out wakes the read
// task to look at the start context, whose end still stops the receiver.
TEST_F(SyslogServerTest, EndOfTheStartContextStopsTheReceiver) {
  auto [ctx, cancel] = WithCancel(ctx_);
  auto s = MakeServer();
  ASSERT_FALSE(s->Start(ctx));
  ASSERT_EQ(sender_.Send(path_, "before"), 0);
  ASSERT_TRUE(events_.WaitFor("syslog.message"));
#ifndef __SANITIZE_THREAD__  // its runtime starts a thread of its own, which wakes every 100 ms
  EXPECT_TRUE(hux::testing::OtherThreadsSleep());
#endif
  cancel();
  ASSERT_TRUE(events_.WaitFor("syslog.stop"));
  EXPECT_FALSE(Exists(path_));
  EXPECT_EQ(events_.Got().back().Type, "syslog.stop");
  EXPECT_FALSE(s->StopContext(ctx_));
}

// Without an event callback nothing takes events: a flood of datagrams is
// logged, and no event is queued, so none is dropped with a warning.
TEST_F(SyslogServerTest, WithoutACallbackNoEventIsQueued) {
  auto s = NewServer(path_, nullptr, resolver_);
  ASSERT_FALSE(s->Start(ctx_));
  constexpr size_t kSent = 2000;
  for (size_t i = 0; i < kSent; ++i) ASSERT_EQ(sender_.Send(path_, std::to_string(i)), 0);
  ASSERT_TRUE(WaitUntil([&] { return CountLines("[syslog:unknown] ") == kSent; }));
  EXPECT_FALSE(s->StopContext(ctx_));
  EXPECT_EQ(CountLines("syslog event queue full"), 0u);
  EXPECT_EQ(CountLines("syslog event dispatch did not drain"), 0u);
}

TEST_F(SyslogServerTest, ASlowCallbackNeverDelaysReadingAndHoldsBackTheNextStart) {
  events_.Hold();  // the callback keeps the start event until released
  auto s = MakeServer();
  ASSERT_FALSE(s->Start(ctx_));
  ASSERT_TRUE(events_.WaitFor("syslog.start"));

  constexpr size_t kSent = 300;
  for (size_t i = 0; i < kSent; ++i) ASSERT_EQ(sender_.Send(path_, std::to_string(i)), 0);
  // Every message is logged; those beyond the queue lose their event.
  ASSERT_TRUE(WaitUntil([&] { return CountLines("[syslog:unknown] ") == kSent; }));
  // Counted: the first line of the burst, then a count line.
  EXPECT_TRUE(WaitUntil([&] {
    return hux::testing::BurstCount(log_->Lines(),
                                    "syslog event queue full, dropping event: syslog.message") ==
           kSent - kEventQueueCapacity;
  }));

  // The stop cannot drain the queue, and the next start waits for it.
  EXPECT_FALSE(s->StopContext(ctx_));
  EXPECT_EQ(CountLines("syslog event dispatch did not drain before shutdown timeout"), 1u);
  EXPECT_EQ(s->Start(ctx_), ErrSyslogAlreadyRunning());
  events_.Release();
  // The queued events arrive in order; the full queue had no room for the
  // stop event.
  ASSERT_TRUE(WaitUntil([&] { return !s->Start(ctx_); }));
  const std::vector<events::Event> messages = events_.Of("syslog.message");
  ASSERT_EQ(messages.size(), kEventQueueCapacity);
  for (size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i].Data["message"], std::to_string(i));
  }
  EXPECT_TRUE(events_.Of("syslog.stop").empty());
  ASSERT_FALSE(s->StopContext(ctx_));
  ASSERT_TRUE(events_.WaitFor("syslog.stop"));
}

}  // namespace
}  // namespace hux::syslog
