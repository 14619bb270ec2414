#include "notify/socket.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "authtoken/authtoken.h"
#include "base/format.h"
#include "base/unix_socket.h"
#include "quillet/quillet.h"
#include "support/burst_count.h"
#include "support/datagram_sender.h"
#include "support/files.h"
#include "support/idle_threads.h"
#include "support/temp_dir.h"

namespace hux::notify {
namespace {

using namespace std::chrono_literals;

// Polls until pred holds; false after a generous bound.
bool WaitUntil(const std::function<bool()>& pred) { return hux::testing::Eventually(pred, 30s); }

using hux::testing::Exists;

using Sender = hux::testing::DatagramSender;

std::string LogDatagram(std::string_view text) {
  return R"({"type":"log","level":"info","message":")" + std::string(text) + R"("})";
}

// Collects what the handler is given; optionally holds the first call until
// released.
class Recorder {
 public:
  MessageHandler Handler() {
    return [this](const Context& ctx, const Message& m) {
      std::unique_lock<std::mutex> l(mu_);
      got_.push_back(m);
      last_ctx_ = ctx;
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
  bool WaitCount(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 30s, [&] { return got_.size() >= n; });
  }
  std::vector<Message> Got() {
    std::lock_guard<std::mutex> l(mu_);
    return got_;
  }
  Context LastContext() {
    std::lock_guard<std::mutex> l(mu_);
    return last_ctx_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message> got_;
  Context last_ctx_;
  bool hold_ = false;
};

std::string TextOf(const Message& m) {
  if (const auto* l = std::get_if<LogMessage>(&m)) return l->Message;
  return std::get<TestMessage>(m).Name;
}

class NotifySocketTest : public ::testing::Test {
 protected:
  std::vector<std::string> LogLines() { return log_->Lines(); }
  size_t CountLines(std::string_view needle) {
    size_t n = 0;
    for (const std::string& l : log_->Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

  testing::TempDir dir_{"hux-notify"};
  std::shared_ptr<quillet::StringWriter> log_ = quillet::NewStringWriter();
  Context ctx_ = quillet::ContextWithOutput(Background(), log_);
  Recorder rec_;
  Sender sender_;
};

TEST_F(NotifySocketTest, HandsOverGoodDatagramsInOrderAndDropsBadOnesWithAWarning) {
  auto s = NewSocket(dir_.path(), rec_.Handler());
  EXPECT_EQ(s->Path(), dir_ / "huxd-notify.sock");
  ASSERT_FALSE(s->Start(ctx_));
  struct stat st;
  ASSERT_EQ(::lstat(s->Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0777u);

  // The largest datagram accepted, and one byte more.
  const std::string frame = LogDatagram("");
  const std::string largest = LogDatagram(std::string(kMaxDatagramSize - frame.size(), 'x'));
  ASSERT_EQ(largest.size(), kMaxDatagramSize);
  const std::string too_long = LogDatagram(std::string(kMaxDatagramSize + 1 - frame.size(), 'x'));

  const std::string datagrams[] = {
      LogDatagram("first"),  // no token: the handler decides
      R"({"type":"log","level":"verbose","message":"x"})",
      R"({"type":"ping"})",
      "not json",
      "",
      largest,
      too_long,
      LogDatagram(std::string(70000, 'y')),
      R"({"type":"test","action":"pass","name":"t1","description":"d"})",
      LogDatagram("last"),
  };
  for (const std::string& d : datagrams) ASSERT_EQ(sender_.Send(s->Path(), d), 0);
  ASSERT_TRUE(rec_.WaitCount(4));

  std::vector<Message> got = rec_.Got();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(TextOf(got[0]), "first");
  EXPECT_EQ(TextOf(got[1]).size(), kMaxDatagramSize - frame.size());
  EXPECT_EQ(TypeOf(got[2]), "test");
  EXPECT_EQ(TextOf(got[3]), "last");
  // Test datagrams never reach the tracker.
  EXPECT_TRUE(s->TestTracker()->GetResults().empty());

  EXPECT_EQ(CountLines(R"(parse error: validate log message: invalid notify log level: "verbose")"),
            1u);
  // Each kind of rejection: the first of a burst as it is, the rest in a
  // count line a second later, with the last one's text.
  EXPECT_TRUE(
      WaitUntil([&] { return hux::testing::BurstCount(LogLines(), "parse error: ") == 3; }));
  EXPECT_EQ(CountLines("parse error: invalid JSON: "), 1u);
  EXPECT_TRUE(WaitUntil(
      [&] { return hux::testing::BurstCount(LogLines(), "message truncated, dropping") == 2; }));
  for (const std::string& l : LogLines()) EXPECT_NE(l.find("WARN"), std::string::npos) << l;

  ASSERT_FALSE(s->Close());
  EXPECT_FALSE(Exists(s->Path()));
  EXPECT_TRUE(rec_.LastContext().Ended());  // the dispatch context ends with the close
}

TEST_F(NotifySocketTest, StartChecksWhatIsAtThePath) {
  const std::string path = dir_ / "huxd-notify.sock";
  {
    dir_.Write("huxd-notify.sock", "mine");
    auto s = NewSocket(dir_.path(), nullptr);
    Error err = s->Start(ctx_);
    EXPECT_EQ(err.Text(), "notify socket path is not a Unix socket: " + path);
    EXPECT_TRUE(Is(err, ErrNotifySocketPathNotSocket()));
    EXPECT_TRUE(Exists(path));
    EXPECT_FALSE(s->Close());  // never started
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
  {
    // A socket file that nobody has bound is replaced.
    { ASSERT_TRUE(BindUnixDatagram(path).ok()); }
    ASSERT_TRUE(Exists(path));
    auto s = NewSocket(dir_.path(), rec_.Handler());
    ASSERT_FALSE(s->Start(ctx_));

    // A second instance finds the first one answering.
    auto other = NewSocket(dir_.path(), nullptr);
    Error err = other->Start(ctx_);
    EXPECT_EQ(err.Text(), "notify socket already running: " + path);
    EXPECT_TRUE(Is(err, ErrNotifySocketAlreadyRunning()));

    EXPECT_TRUE(Is(s->Start(ctx_), ErrNotifySocketAlreadyStarted()));
    ASSERT_EQ(sender_.Send(path, LogDatagram("still here")), 0);
    ASSERT_TRUE(rec_.WaitCount(1));

    ASSERT_FALSE(s->Close());
    EXPECT_FALSE(s->Close());                                          // the first result again
    EXPECT_TRUE(Is(s->Start(ctx_), ErrNotifySocketAlreadyStarted()));  // never restarted
    EXPECT_FALSE(Exists(path));
  }
}

// Others who may rename entries of the directory could swap the socket file
// for a link between the bind and the chmod: such a directory is refused.
TEST_F(NotifySocketTest, StartRefusesADirectoryWhoseNamesOthersCanChange) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  auto s = NewSocket(dir_.path(), nullptr);
  Error err = s->Start(ctx_);
  EXPECT_EQ(err.Text(), "failed to listen on notify socket: unsafe directory: " + dir_.path() +
                            " is writable by group or others without the sticky bit (mode 0777)");
  EXPECT_TRUE(Is(err, ErrNotifyListenFailed()));
  EXPECT_FALSE(Exists(dir_ / "huxd-notify.sock"));

  ASSERT_EQ(::chmod(dir_.path().c_str(), 01777), 0);
  ASSERT_FALSE(s->Start(ctx_));
  struct stat st;
  ASSERT_EQ(::lstat((dir_ / "huxd-notify.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_FALSE(s->Close());
}

TEST_F(NotifySocketTest, CloseLeavesAFileThatReplacedOurs) {
  auto s = NewSocket(dir_.path(), nullptr);
  ASSERT_FALSE(s->Start(ctx_));
  ASSERT_EQ(::unlink(s->Path().c_str()), 0);
  dir_.Write("huxd-notify.sock", "somebody else's");
  EXPECT_FALSE(s->Close());
  EXPECT_TRUE(Exists(s->Path()));
}

TEST_F(NotifySocketTest, EndOfStartContextClosesWithoutWaitingForTheHandler) {
  auto [ctx, cancel] = WithCancel(ctx_);
  auto s = NewSocket(dir_.path(), rec_.Handler());
  ASSERT_FALSE(s->Start(ctx));
  rec_.Hold();
  ASSERT_EQ(sender_.Send(s->Path(), LogDatagram("busy")), 0);
  ASSERT_TRUE(rec_.WaitCount(1));
  ASSERT_EQ(sender_.Send(s->Path(), LogDatagram("queued")), 0);

  cancel();
  // The file goes while the handler is still held.
  EXPECT_TRUE(WaitUntil([&] { return !Exists(s->Path()); }));
  EXPECT_TRUE(rec_.LastContext().Ended());
  const int err = sender_.Send(s->Path(), LogDatagram("too late"));
  EXPECT_TRUE(err == ENOENT || err == ECONNREFUSED) << err;
  rec_.Release();
  EXPECT_FALSE(s->Close());
  s.reset();  // joins the dispatcher, which drops what was queued
  ASSERT_EQ(rec_.Got().size(), 1u);
  EXPECT_EQ(CountLines("close notify socket"), 0u);
}

// The receive task blocks until something happens: an idle socket makes no
// wake-up, and the end of the start context still closes it at once.
TEST_F(NotifySocketTest, AnIdleSocketSleepsUntilItsContextEnds) {
  auto [ctx, cancel] = WithCancel(ctx_);
  auto s = NewSocket(dir_.path(), rec_.Handler());
  ASSERT_FALSE(s->Start(ctx));
  ASSERT_EQ(sender_.Send(s->Path(), LogDatagram("one")), 0);
  ASSERT_TRUE(rec_.WaitCount(1));
#ifndef __SANITIZE_THREAD__  // its runtime starts a thread of its own, which wakes every 100 ms
  EXPECT_TRUE(hux::testing::OtherThreadsSleep());
#endif
  cancel();
  EXPECT_TRUE(WaitUntil([&] { return !Exists(s->Path()); }));
}

// Runs that log one line and end at once: each run's token is revoked right
// after its send returns, as when its exit is seen. With the socket as the
// registry's revoke fence every line is handled while its token is valid,
// and a line sent with a token already revoked is still refused.
TEST_F(NotifySocketTest, RevokeAfterASendWaitsForItsDispatch) {
  auto registry = authtoken::NewRegistry();
  std::mutex mu;
  std::vector<std::string> accepted, refused;
  auto s = NewSocket(dir_.path(), [&](const Context&, const Message& m) {
    const auto& log = std::get<LogMessage>(m);
    const bool valid = authtoken::Verify(registry, log.Token).ok();
    std::lock_guard<std::mutex> l(mu);
    (valid ? accepted : refused).push_back(log.Message);
  });
  ASSERT_FALSE(s->Start(ctx_));
  registry->SetRevokeFence([&s] { s->Drain(); });

  constexpr int kRuns = 200;
  std::string last_token;
  for (int i = 0; i < kRuns; ++i) {
    Result<std::string> token = registry->Issue("hook", "h" + std::to_string(i), "init");
    ASSERT_TRUE(token.ok());
    ASSERT_EQ(sender_.Send(s->Path(), R"({"type":"log","level":"info","message":")" +
                                          std::to_string(i) + R"(","token":")" + *token + "\"}"),
              0);
    registry->Revoke(*token);
    last_token = *token;
  }
  {
    // Each revoke returned after its line was handled: nothing to wait for.
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(accepted.size(), static_cast<size_t>(kRuns));
    EXPECT_TRUE(refused.empty()) << refused.size() << " refused, first " << refused.front();
  }

  ASSERT_EQ(sender_.Send(s->Path(), R"({"type":"log","level":"info","message":"late","token":")" +
                                        last_token + "\"}"),
            0);
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> l(mu);
    return !refused.empty();
  }));
  EXPECT_EQ(refused, std::vector<std::string>{"late"});

  // Closed, the socket orders nothing and a revoke does not wait.
  ASSERT_FALSE(s->Close());
  Result<std::string> token = registry->Issue("hook", "after", "init");
  ASSERT_TRUE(token.ok());
  registry->Revoke(*token);
  EXPECT_FALSE(authtoken::Verify(registry, *token).ok());
  registry->SetRevokeFence(nullptr);
}

// A writer that only counts lines with one text, and what their count lines
// stand for, so that a flood of warnings keeps memory flat.
class CountingWriter : public quillet::Writer {
 public:
  explicit CountingWriter(std::string needle) : needle_(std::move(needle)) {}
  void Write(std::string_view data) override {
    if (data.find(needle_) != std::string_view::npos) {
      matched_.fetch_add(hux::testing::BurstCount({std::string(data)}, needle_));
      lines_.fetch_add(1);
    } else {
      other_.fetch_add(1);
    }
  }
  size_t matched() const { return matched_.load(); }
  size_t lines() const { return lines_.load(); }
  size_t other() const { return other_.load(); }

 private:
  const std::string needle_;
  std::atomic<size_t> matched_{0};
  std::atomic<size_t> lines_{0};
  std::atomic<size_t> other_{0};
};

TEST_F(NotifySocketTest, FloodAgainstASlowHandlerNeverBlocksAndKeepsTheQueueBounded) {
  constexpr int kFlood = 100000;
  auto counter = std::make_shared<CountingWriter>("notify handler queue full, dropping message");
  Context ctx = quillet::ContextWithOutput(Background(), counter);
  auto s = NewSocket(dir_.path(), rec_.Handler());
  ASSERT_FALSE(s->Start(ctx));
  rec_.Hold();  // the handler does not return until the flood is over

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFlood; ++i) {
    // Blocking sends: they finish only because the receiver keeps reading.
    ASSERT_EQ(sender_.Send(s->Path(), LogDatagram(std::to_string(i))), 0) << i;
  }
  // Every datagram is accounted for: one in the handler, 64 queued, the rest
  // dropped and counted, in the first line of the burst and a line a second.
  const size_t handled = 1 + kHandlerQueueCapacity;
  EXPECT_TRUE(WaitUntil([&] { return counter->matched() == kFlood - handled; }));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LE(counter->lines(), static_cast<size_t>(seconds.count()) + 2);
  rec_.Release();
  ASSERT_TRUE(rec_.WaitCount(handled));
  ASSERT_EQ(sender_.Send(s->Path(), LogDatagram("after")), 0);
  ASSERT_TRUE(rec_.WaitCount(handled + 1));

  std::vector<Message> got = rec_.Got();
  ASSERT_EQ(got.size(), handled + 1);
  for (size_t i = 1; i + 1 < got.size(); ++i) {
    EXPECT_LT(std::stoi(TextOf(got[i - 1])), std::stoi(TextOf(got[i])));
  }
  EXPECT_EQ(TextOf(got.back()), "after");
  EXPECT_EQ(counter->matched(), kFlood - handled);
  EXPECT_EQ(counter->other(), 0u);
  EXPECT_FALSE(s->Close());
}

}  // namespace
}  // namespace hux::notify
