/*
 * Runs a real server on a Unix socket in a temporary directory and checks it from the client's
 * end, mostly with raw request bytes. The fixture's router holds small handlers that report what
 * they were given or block; a test takes Config(), changes limits, calls Start() and then
 * connects. Handlers run on the server's threads and assertions on the test's, so they meet
 * through atomics and the signals entered_, release_ and cancelled_. A test that parks a handler
 * first waits until it has begun, because only then do the checks that follow show what happens
 * beside a blocked request.
 */
#include "http/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/select.h"
#include "base/signal.h"
#include "http/listener.h"
#include "http/router.h"
#include "http/test_client.h"
#include "quillet/logger.h"
#include "support/temp_dir.h"

namespace hux::http {
namespace {

using hux::testing::TempDir;
using testing::TestClient;
using namespace std::chrono_literals;

// Raises the descriptor limit to at least n; false when the hard limit is
// lower.
bool EnsureFdLimit(rlim_t n) {
  rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  // Only the soft limit moves, which needs no privilege up to the hard limit. With n 2048, soft
  // 1024 and hard 4096, soft becomes 2048; it stays so for the rest of the process.
  if (rl.rlim_cur >= n) return true;
  if (rl.rlim_max < n) return false;
  rl.rlim_cur = n;
  return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    // Gives the PID twice, from the request's field and from its context, so one comparison covers
    // both ways a handler can read it.
    router_.Handle("GET /pid", [](Request& req, Response& resp) {
      resp.body = Format("%d %d", req.peer_pid, PeerPID(req.ctx));
    });
    // Reports the bytes the handler was given, not the bytes the client sent; for a body over the
    // limit the two differ.
    router_.Handle("POST /size", [](Request& req, Response& resp) {
      resp.body = Format("%d %t", req.body.size(), req.body_too_large);
    });
    // Never blocks: answered on the I/O thread. Tells its thread.
    router_.HandleInline("GET /inline", [this](Request&, Response& resp) {
      inline_thread_ = std::this_thread::get_id();
      resp.body = "inline";
    });
    router_.HandleInline("GET /throw",
                         [](Request&, Response&) -> void { throw std::runtime_error("boom"); });
    // A control operation that blocks until released, whatever its context.
    router_.Handle("POST /block", [this](Request&, Response& resp) {
      // Counted before the wait, so a test that sees the count rise knows that the handler
      // occupies a thread. The 60 s bound on the wait keeps a failed test from hanging for good.
      blocked_++;
      release_.WaitFor(60s);
      resp.body = "unblocked";
    });
    // Blocks until released or its request context ends.
    router_.Handle("GET /slow", [this](Request& req, Response& resp) {
      // Stored before entered_ fires, so a test that has waited for the signal reads a thread that
      // is already set.
      slow_thread_ = std::this_thread::get_id();
      entered_.Fire();
      // Select gives the index of what ended the wait: 0 for release_, 1 for the request's
      // context. Only the second fires cancelled_, so that signal proves a cancellation and not an
      // ordinary release.
      const int which = Select({OnSignal(release_), OnDone(req.ctx)});
      if (which == 1) cancelled_.Fire();
      resp.body = "slow";
    });
  }
  ~ServerTest() override {
    // The release must come first: destroying the server waits for running handlers, and /block
    // ignores its context, so it would hold the destructor for up to 60 s. The server must then go
    // here, because log_ and the signals are declared after server_ and would otherwise be
    // destroyed before it while handlers may still use them.
    release_.Fire();
    server_.reset();
  }

  ServerConfig Config() {
    ServerConfig cfg;
    cfg.handler = [this](Request& req, Response& resp) { router_.Serve(req, resp); };
    // Both functions use the same router, so a path registered with HandleInline is answered here
    // and one registered with Handle falls through to the handler above.
    cfg.inline_handler = [this](Request& req, Response& resp) {
      return router_.ServeInline(req, resp);
    };
    cfg.log_ctx = quillet::ContextWithOutput(Background(), log_);
    return cfg;
  }
  // Returns void because the ASSERT macros need that. The socket is already listening when the
  // server takes it over, so a test may connect as soon as this returns.
  void Start(ServerConfig cfg) {
    Result<UniqueFd> fd = ListenUnix(path_);
    ASSERT_TRUE(fd) << fd.error().Text();
    server_ = Server::New(std::move(cfg)).value();
    ASSERT_FALSE(server_->Serve(std::move(*fd)));
  }

  TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  const std::string path_ = dir_ / "s.sock";
  Router router_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<quillet::StringWriter> log_ = quillet::NewStringWriter();
  Signal entered_, release_, cancelled_;
  std::atomic<std::thread::id> inline_thread_, slow_thread_;
  std::atomic<int> blocked_{0};
};

TEST_F(ServerTest, PeerPIDInRequestAndContext) {
  Start(Config());
  TestClient c(path_);
  auto a = c.Get("/pid");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  // Client and server live in one process, so the peer's PID is the test's own.
  EXPECT_EQ(a->body, Format("%d %d", getpid(), getpid()));
}

TEST_F(ServerTest, KeepAlivePipeliningAndHead) {
  Start(Config());
  TestClient c(path_);
  ASSERT_TRUE(c.Get("/pid"));
  // Two requests in one write are answered in order on the same connection.
  ASSERT_TRUE(
      c.Send("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\nGET /pid HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = c.Read();
  auto second = c.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 404);
  EXPECT_EQ(second->status, 200);
  // HEAD: the length of the GET answer, no body; the connection stays usable.
  ASSERT_TRUE(c.Send("HEAD /pid HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The reader must be told that this answers a HEAD: the answer announces a length, and a plain
  // read would wait for body bytes that never come.
  auto head = c.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The PID does not change between requests, so the earlier GET gives the expected length: for
  // PID 1234 the body is "1234 1234", 9 bytes.
  EXPECT_EQ(head->Header("content-length"), std::to_string(second->body.size()));
  auto after = c.Get("/pid");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, second->body);
}

TEST_F(ServerTest, BodyLimit) {
  Start(Config());
  struct Case {
    size_t size;
    std::string want;
    bool closes;
  };
  // A body of exactly the limit is whole and keeps the connection. One byte more still reaches the
  // handler, with the size held at the limit and the flag set, but costs the connection.
  const Case cases[] = {
      {0, "0 false", false},
      {kMaxBodyBytes, Format("%d false", kMaxBodyBytes), false},
      {kMaxBodyBytes + 1, Format("%d true", kMaxBodyBytes), true},
      {3 * kMaxBodyBytes, Format("%d true", kMaxBodyBytes), true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.size);
    TestClient c(path_);
    const std::string req =
        Format("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n", tc.size) +
        std::string(tc.size, 'x');
    // The server stops reading a body that is too large, so send aside.
    std::jthread sender([&] { c.Send(req); });
    auto a = c.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, tc.want);
    // Unread body bytes may still be on their way, and on a reused connection they would be taken
    // for the next request.
    if (tc.closes) {
      EXPECT_EQ(a->Header("connection"), "close");
      EXPECT_TRUE(c.WaitClosed());
    }
    // The thread uses c and req by reference, so it must end before either goes out of scope.
    sender.join();
  }
  // A chunked body counts the same way.
  TestClient c(path_);
  ASSERT_TRUE(
      c.Send("POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  auto a = c.Read();
  ASSERT_TRUE(a);
  // The chunks hold 3 + 2 bytes of data; size lines and line ends do not count.
  EXPECT_EQ(a->body, "5 false");
}

TEST_F(ServerTest, MalformedRequestIsAnswered400AndClosed) {
  Start(Config());
  TestClient c(path_);
  ASSERT_TRUE(c.Send("NOT A REQUEST\r\n\r\n"));
  auto a = c.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 400);
  // After a line that cannot be parsed there is no telling where the next request would start, so
  // the connection cannot go on.
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(ServerTest, TransferEncodingNotEndingInChunkedIsRefusedAndCloses) {
  Start(Config());
  // The bytes after the head would be a second request if the head's body
  // were taken as empty.
  const std::string smuggled = "GET /pid HTTP/1.1\r\nHost: x\r\n\r\n";
  // Unless chunked is the last coding, the body's end cannot be known: 400. "xchunked" catches a
  // check that merely compares the ending of the text. "gzip, chunked" has a clear end but a
  // coding the server does not implement: 501.
  const std::pair<std::string, int> cases[] = {
      {"gzip", 400},     {"identity", 400},      {"chunked, gzip", 400},
      {"xchunked", 400}, {"gzip, chunked", 501},
  };
  for (const auto& [codings, status] : cases) {
    SCOPED_TRACE(codings);
    TestClient c(path_);
    ASSERT_TRUE(c.Send("POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + codings +
                       "\r\n\r\n" + smuggled));
    auto a = c.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, status);
    EXPECT_EQ(a->Header("connection"), "close");
    EXPECT_TRUE(c.WaitClosed());  // and no answer to the second request
  }
}

TEST_F(ServerTest, AbsoluteFormTargetIsServed) {
  Start(Config());
  TestClient c(path_);
  // Both must reach the /pid route: the scheme counts in either case, and the host, port and query
  // play no part in the match.
  for (const char* target : {"http://x/pid", "HTTP://localhost:80/pid?a=b"}) {
    SCOPED_TRACE(target);
    auto a = c.Get(target);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, Format("%d %d", getpid(), getpid()));
  }
}

TEST_F(ServerTest, HalfHeaderTimesOutWithoutStallingOthers) {
  ServerConfig cfg = Config();
  cfg.read_header_timeout = 300ms;
  // One thread holds all three connections, so a read that blocked on the half header would keep
  // /pid from being answered.
  cfg.io_threads = 1;
  Start(std::move(cfg));
  TestClient slow(path_);
  ASSERT_TRUE(slow.Send("GET /pid HTTP/1.1\r\nHo"));
  TestClient silent(path_);
  TestClient other(path_);
  auto a = other.Get("/pid");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_TRUE(slow.WaitClosed());
  // A connection that has sent nothing falls under the header limit too, not under the 60 s
  // idle_timeout, which applies between requests.
  EXPECT_TRUE(silent.WaitClosed());
}

TEST_F(ServerTest, IdleKeepAliveIsClosed) {
  ServerConfig cfg = Config();
  cfg.idle_timeout = 200ms;
  Start(std::move(cfg));
  TestClient c(path_);
  // An answered request is what puts the connection into keep-alive; without it the 10 s header
  // limit would apply instead of the 200 ms set above.
  ASSERT_TRUE(c.Get("/pid"));
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(ServerTest, FiveHundredIdleConnectionsAndARequestServedAtOnce) {
  // Both ends of each connection are in this process: 501 connections take 1002 descriptors,
  // besides those the server and the test need for themselves.
  if (!EnsureFdLimit(2048)) GTEST_SKIP() << "descriptor limit below 2048";
  Start(Config());
  std::vector<std::unique_ptr<TestClient>> idle;
  for (int i = 0; i < 500; ++i) {
    idle.push_back(std::make_unique<TestClient>(path_));
    ASSERT_TRUE(idle.back()->ok());
    // Half of them have had an answer and wait in keep-alive.
    if (i % 2 == 0) {
      ASSERT_TRUE(idle.back()->Get("/pid"));
    }
  }
  TestClient c(path_);
  auto a = c.Get("/pid");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  // The first client had its answer at i = 0 and has been idle since, so this shows that a waiting
  // connection is still usable among the others.
  auto again = idle.front()->Get("/pid");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST_F(ServerTest, SlowHandlerDoesNotStallOtherConnections) {
  ServerConfig cfg = Config();
  cfg.io_threads = 1;
  Start(std::move(cfg));
  TestClient slow(path_);
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Without this wait /pid might be answered before the slow handler had begun, and the test would
  // prove nothing.
  ASSERT_TRUE(entered_.WaitFor(10s));
  TestClient other(path_);
  auto a = other.Get("/pid");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  release_.Fire();
  auto s = slow.Read();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, "slow");
}

// Waits until n handlers of /block have begun.
bool WaitBlocked(const std::atomic<int>& blocked, int n) {
  // Gives up after 2000 sleeps of 5 ms, about 10 s. The count never falls, so it tells how many
  // handlers have begun, not how many are blocked now.
  for (int i = 0; i < 2000 && blocked < n; ++i) std::this_thread::sleep_for(5ms);
  return blocked >= n;
}

TEST_F(ServerTest, ReadsAreNotHeldUpByBlockedHandlers) {
  ServerConfig cfg = Config();
  cfg.max_handler_threads = 2;
  Start(std::move(cfg));
  // More blocked operations than handler threads: two run, two wait.
  std::vector<std::unique_ptr<TestClient>> blocked;
  for (int i = 0; i < 4; ++i) {
    blocked.push_back(std::make_unique<TestClient>(path_));
    ASSERT_TRUE(blocked.back()->Send("POST /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // Two is the most that can begin with two threads; waiting for four would run into the time
  // limit.
  ASSERT_TRUE(WaitBlocked(blocked_, 2));
  TestClient reader(path_);
  for (int i = 0; i < 3; ++i) {
    auto a = reader.Get("/pid");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
  // One firing frees all four: the two queued handlers begin later and find the signal already
  // fired.
  release_.Fire();
  for (auto& c : blocked) {
    auto a = c->Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "unblocked");
  }
}

TEST_F(ServerTest, RequestTimeoutCountsFromArrival) {
  ServerConfig cfg = Config();
  cfg.max_handler_threads = 1;
  cfg.request_timeout = 300ms;
  std::atomic<int> timeouts{0};
  cfg.timeout_answer = [&](const std::string& method, const std::string& target) {
    timeouts++;
    Response r;
    // Differs from the built-in 503, so the status shows that this function made the answer.
    r.status = 500;
    r.body = method + " " + target + " timed out";
    return r;
  };
  Start(std::move(cfg));
  // One runs (and ignores its context), one waits for the one thread: both
  // are answered at their deadline, and the waiting one never runs.
  TestClient running(path_);
  ASSERT_TRUE(running.Send("POST /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The first request must hold the only thread before the second is sent, or the second might be
  // the one that runs.
  ASSERT_TRUE(WaitBlocked(blocked_, 1));
  TestClient queued(path_);
  // The query tells the two answers apart and shows that timeout_answer gets the target with its
  // query.
  ASSERT_TRUE(queued.Send("POST /block?q HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (auto [c, body] : {std::pair{&running, "POST /block timed out"},
                         std::pair{&queued, "POST /block?q timed out"}}) {
    auto a = c->Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 500);
    EXPECT_EQ(a->body, body);
    EXPECT_EQ(a->Header("connection"), "close");
    EXPECT_TRUE(c->WaitClosed());
  }
  EXPECT_EQ(timeouts, 2);
  // A stop still waits for the handler that runs on.
  auto [ctx, cancel] = WithTimeout(Background(), 100ms);
  // Cancelling the request's context does not end /block, which never looks at it, so this stop
  // runs into its 100 ms.
  EXPECT_TRUE(Is(server_->Shutdown(ctx), ErrDeadlineExceeded()));
  cancel();
  release_.Fire();
  // A stop may be repeated after one that ran out of time. It must succeed before the test
  // returns, because timeout_answer refers to the local counter.
  EXPECT_FALSE(server_->Shutdown(Background()));
  // The thread became free at the release, yet the queued request was not begun: its deadline had
  // already removed it.
  EXPECT_EQ(blocked_, 1);
}

TEST_F(ServerTest, InlineRoutesAreAnsweredWhileAHandlerBlocks) {
  ServerConfig cfg = Config();
  cfg.io_threads = 1;
  Start(std::move(cfg));
  TestClient slow(path_);
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered_.WaitFor(10s));
  // Answers made on the I/O thread and on handler threads keep their order
  // on a connection.
  TestClient c(path_);
  ASSERT_TRUE(
      c.Send("GET /inline HTTP/1.1\r\nHost: x\r\n\r\nGET /pid HTTP/1.1\r\nHost: x\r\n\r\n"
             "GET /throw HTTP/1.1\r\nHost: x\r\n\r\nGET /inline HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The third answer comes from a handler that throws on the I/O thread: it becomes a 500, and the
  // fourth shows that both thread and connection carry on.
  const std::pair<int, std::string> want[] = {{200, "inline"},
                                              {200, Format("%d %d", getpid(), getpid())},
                                              {500, "500 Internal Server Error\n"},
                                              {200, "inline"}};
  for (const auto& [status, body] : want) {
    auto a = c.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, status);
    EXPECT_EQ(a->body, body);
  }
  EXPECT_NE(inline_thread_.load(), slow_thread_.load());
  release_.Fire();
  auto s = slow.Read();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, "slow");
}

TEST_F(ServerTest, ClientGoingAwayCancelsTheRequestContext) {
  Start(Config());
  auto c = std::make_unique<TestClient>(path_);
  ASSERT_TRUE(c->Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered_.WaitFor(10s));
  // Closes the client's end while the handler waits. release_ has not been fired, so only the end
  // of the context can fire cancelled_.
  c.reset();
  EXPECT_TRUE(cancelled_.WaitFor(10s));
}

TEST_F(ServerTest, GracefulShutdownWaitsForRequestsInProgress) {
  Start(Config());
  TestClient slow(path_);
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered_.WaitFor(10s));
  TestClient idle(path_);
  ASSERT_TRUE(idle.Get("/pid"));
  TestClient silent(path_);

  std::atomic<bool> returned{false};
  // Needs no lock: the stopper writes it, and the test reads it only after the join.
  Error result;
  std::jthread stopper([&] {
    result = server_->Shutdown(Background());
    returned = true;
  });
  // The two connections wait in different states, one after an answer and one before its first
  // byte; a graceful stop closes both at once.
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_FALSE(returned) << "a request is still in progress";
  release_.Fire();
  auto a = slow.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "slow");
  EXPECT_EQ(a->Header("connection"), "close");
  stopper.join();
  EXPECT_FALSE(result) << result.Text();
  // The handler ended through release_, so the stop let the request finish without cancelling its
  // context.
  EXPECT_FALSE(cancelled_.Fired());
}

TEST_F(ServerTest, ShutdownIsBoundedByItsContext) {
  Start(Config());
  TestClient slow(path_);
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(entered_.WaitFor(10s));
  auto [ctx, cancel] = WithTimeout(Background(), 100ms);
  Error e = server_->Shutdown(ctx);
  EXPECT_TRUE(Is(e, ErrDeadlineExceeded())) << e.Text();
  // The hard stop cancels what is left.
  server_->Close();
  // Needs no wait: Close returns only after the handler has, and the handler fires cancelled_
  // before it returns.
  EXPECT_TRUE(cancelled_.Fired());
  cancel();
}

// Clients keep connecting while a stop closes the listener: an accept that
// a connect had made ready just before the close is cut short on purpose,
// and nothing is reported, whichever stop it is.
TEST_F(ServerTest, StoppingWhileClientsConnectReportsNoError) {
  std::atomic<int> reported{0};
  std::string first_error;
  std::mutex mu;
  // Whether a connect falls just before the close is a matter of timing, so the race is tried 40
  // times, 20 with each kind of stop.
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    ::unlink(path_.c_str());
    ServerConfig cfg = Config();
    cfg.on_serve_error = [&](const Error& err) {
      std::lock_guard<std::mutex> l(mu);
      if (reported++ == 0) first_error = err.Text();
    };
    Start(std::move(cfg));
    Result<sockaddr_un> addr = UnixAddress(path_);
    ASSERT_TRUE(addr);
    std::atomic<bool> stop{false};
    std::atomic<int> connected{0};
    std::vector<std::jthread> clients;
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([&] {
        while (!stop) {
          // The descriptor closes at the end of each pass, so connections come and go quickly.
          // Once the listener is gone connects fail and are not counted, and the loop runs on
          // until told to stop.
          UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
          if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) ==
              0) {
            connected++;
          }
        }
      });
    }
    // The stop comes while connects keep arriving.
    while (connected < 20) std::this_thread::yield();
    if (round % 2 == 0) {
      EXPECT_FALSE(server_->Shutdown(Background()));
    } else {
      server_->Close();
    }
    // Set only after the stop has returned, so that connects arrive all through it. Clearing the
    // vector joins the threads, which use this round's locals by reference.
    stop = true;
    clients.clear();
    server_.reset();
  }
  EXPECT_EQ(reported, 0) << first_error;
}

// A listener that fails under a running server (its descriptor taken over by
// someone else, so that the accept a client's connect makes ready is
// refused) ends serving, and the failure is reported once.
TEST_F(ServerTest, AListenerThatFailsIsReported) {
  Result<UniqueFd> fd = ListenUnix(path_);
  ASSERT_TRUE(fd) << fd.error().Text();
  // Moving the UniqueFd into the server keeps the number, which the test needs later to replace
  // what it refers to.
  const int listener = fd->Get();
  // Keeps the socket itself open, and so its readiness watched.
  UniqueFd same(fcntl(listener, F_DUPFD_CLOEXEC, 0));
  ASSERT_TRUE(same);
  UniqueFd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(null);
  Signal failed;
  std::atomic<int> reported{0};
  Error error;
  ServerConfig cfg = Config();
  cfg.on_serve_error = [&](const Error& err) {
    // Written before the signal fires and read after the wait for it, so the plain Error needs no
    // lock.
    if (reported++ == 0) error = err;
    failed.Fire();
  };
  server_ = Server::New(std::move(cfg)).value();
  ASSERT_FALSE(server_->Serve(std::move(*fd)));
  // Puts /dev/null under the server's listener number in one step, so the number is never free for
  // another open to take. The next accept on it fails with ENOTSOCK, because it is no longer a
  // socket.
  ASSERT_EQ(dup3(null.Get(), listener, O_CLOEXEC), listener);
  TestClient client(path_);
  ASSERT_TRUE(failed.WaitFor(10s));
  EXPECT_EQ(error.Text().rfind("accept: ", 0), 0u) << error.Text();
  EXPECT_TRUE(IsErrno(error, ENOTSOCK)) << error.Text();
  EXPECT_FALSE(server_->Shutdown(Background()));
  // Checked after the stop, when the server's threads have ended and no second report can follow.
  EXPECT_EQ(reported, 1);
}

TEST_F(ServerTest, TransientAcceptErrorsBackOffAndRetry) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's checks open descriptors of their own, and fail without them.
  GTEST_SKIP() << "needs a process without descriptors left";
#endif
  Start(Config());
  // A client socket made while descriptors are left; connecting needs none.
  UniqueFd client(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client);
  Result<sockaddr_un> addr = UnixAddress(path_);
  ASSERT_TRUE(addr);

  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // A low limit keeps the filling loop short, and lowering only the soft value allows it to be put
  // back later.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<UniqueFd> hog;
  for (;;) {
    // Duplicates standard input until no number below the limit is free: with 12 in use under a
    // limit of 512, it takes 500.
    UniqueFd fd(fcntl(0, F_DUPFD_CLOEXEC, 0));
    if (!fd) break;
    hog.push_back(std::move(fd));
  }
  // Makes sure that the loop ended for lack of descriptors and not for another reason, such as a
  // closed standard input (EBADF).
  ASSERT_EQ(errno, EMFILE);
  // Succeeds without an accept: the kernel queues the connection in the listener's backlog, where
  // it waits for the server.
  ASSERT_EQ(connect(client.Get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)),
            0);
  // The server cannot take the connection: it says so and keeps trying.
  bool logged = false;
  for (int i = 0; i < 1000 && !logged; ++i) {
    logged = log_->Text().find("HTTP accept error") != std::string::npos;
    if (!logged) std::this_thread::sleep_for(10ms);
  }
  // Descriptors and limit are restored before the log is judged, so a failure here does not leave
  // later tests without them.
  hog.clear();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(logged) << log_->Text();

  const std::string req = "GET /pid HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(client.Get(), req.data(), req.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(req.size()));
  pollfd p{client.Get(), POLLIN, 0};
  // Ten seconds leave ample room for the longest back-off of 1 s before the accept is tried again.
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  char buf[256];
  const ssize_t n = recv(client.Get(), buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  // The first 12 characters are the version, a space and the three-digit status; the rest of the
  // answer does not matter here.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).substr(0, 12), "HTTP/1.1 200");
}

}  // namespace
}  // namespace hux::http
