// The cost of one syslog message: the parsing and cleaning of a typical
// datagram, and a datagram's whole way from a sender's socket through the
// receiver to its written log line.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/unix_socket.h"
#include "quillet/quillet.h"
#include "syslog/message.h"
#include "syslog/server.h"

namespace {

const std::string kDatagram =
    "<28>Dec 16 12:00:00 web[4242]: request GET /api/v1/items took 12ms\tstatus=200 bytes=5123";

void BM_ParseAndClean(benchmark::State& state) {
  for (auto _ : state) {
    hux::syslog::ParsedMessage m = hux::syslog::ParseMessage(kDatagram);
    benchmark::DoNotOptimize(hux::syslog::SanitizeContent(m.Content));
  }
}
BENCHMARK(BM_ParseAndClean);

// Counts the lines written and drops them.
class CountingWriter : public quillet::Writer {
 public:
  void Write(std::string_view) override { lines.fetch_add(1, std::memory_order_release); }
  std::atomic<int64_t> lines{0};
};

void BM_DatagramToLogLine(benchmark::State& state) {
  char dir[] = "/tmp/hux-syslog-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string path = std::string(dir) + "/dev-log.sock";
  auto out = std::make_shared<CountingWriter>();
  const hux::Context ctx = quillet::ContextWithOutput(hux::Background(), out);
  auto server = hux::syslog::NewServer(path, nullptr, nullptr);
  if (hux::Error err = server->Start(ctx)) {
    state.SkipWithError(err.Text().c_str());
    ::rmdir(dir);
    return;
  }
  const int64_t before = out->lines.load();
  hux::Result<hux::UniqueFd> sender = hux::ConnectUnixDatagram(path);
  int64_t sent = 0;
  for (auto _ : state) {
    if (::send(sender->Get(), kDatagram.data(), kDatagram.size(), 0) < 0) {
      state.SkipWithError("send failed");
      break;
    }
    ++sent;
  }
  // Every datagram is logged; the time includes the receiver catching up.
  while (out->lines.load(std::memory_order_acquire) - before < sent) std::this_thread::yield();
  server->StopContext(ctx);
  ::rmdir(dir);
}
BENCHMARK(BM_DatagramToLogLine)->UseRealTime();

}  // namespace
