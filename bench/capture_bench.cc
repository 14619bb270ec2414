// Capture of 1,000,000 lines.
//  - Child: a real child writes the lines (seq 1000000, 6.9 MB) as fast as it
//    can; from Spawn until the handler has seen the last line, counting what
//    the handler received and what was dropped (nothing: the output loop
//    reads only as fast as the handler takes the lines). ChildLogging: the
//    same with the default handler, which logs every line (to /dev/null
//    here). SeqAlone: the child with its output sent to /dev/null, the part
//    of the figure that is the child's own.
//  - PathCost: the same bytes fed to the splitter in the output loop's reads
//    and handed to a handler, on one thread, without a child or pipe: the
//    CPU cost per line of the capture path itself, free of scheduling.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/signal_hub.h"
#include "process/manager.h"
#include "process/output.h"
#include "quillet/quillet.h"

namespace {

using namespace std::chrono_literals;
namespace hp = hux::process;

const bool kSignalsBlocked = (hux::BlockProcessSignals(), true);

constexpr int kLines = 1000000;

hux::Context QuietContext() {
  auto out =
      std::make_shared<quillet::FdWriter>(hux::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
  return quillet::ContextWithOutput(hux::Background(), out);
}

hp::SpawnConfig SeqConfig(bool capture, std::atomic<long>* lines, std::atomic<long>* bytes,
                          bool logging = false) {
  hp::SpawnConfig c;
  c.ID = "service:seq";
  c.Kind = hp::kKindService;
  c.Command = "/usr/bin/seq";
  c.Args = {std::to_string(kLines)};
  c.Env = std::vector<std::string>{};
  c.CaptureOutput = capture;
  c.OutputHandler = [lines, bytes](const hp::Process&, std::string_view, std::string_view line) {
    lines->fetch_add(1, std::memory_order_relaxed);
    bytes->fetch_add(static_cast<long>(line.size()), std::memory_order_relaxed);
  };
  if (logging) {
    auto log = hp::internal::DefaultOutputHandler(QuietContext(), c.ID);
    c.OutputHandler = [lines, log](const hp::Process& p, std::string_view stream,
                                   std::string_view line) {
      log(p, stream, line);
      lines->fetch_add(1, std::memory_order_relaxed);
    };
  }
  return c;
}

void RunChild(benchmark::State& state, bool capture, bool logging = false) {
  (void)kSignalsBlocked;
  const hux::Context ctx = QuietContext();
  auto mgr = hp::NewManager();
  if (mgr->Start(ctx)) state.SkipWithError("start failed");
  long total_lines = 0;
  for (auto _ : state) {
    std::atomic<long> lines{0}, bytes{0};
    auto p = mgr->Spawn(ctx, SeqConfig(capture, &lines, &bytes, logging));
    if (!p.ok()) {
      state.SkipWithError(p.error().Text().c_str());
      break;
    }
    (*p)->Wait();
    // Lines still queued when the exit is handled reach the handler after it.
    if (capture) {
      long last = -1;
      while (lines.load() != last) {
        last = lines.load();
        std::this_thread::sleep_for(1ms);
      }
    }
    total_lines += lines.load();
  }
  mgr->Stop(ctx, 1s);
  if (capture) {
    state.counters["delivered"] =
        benchmark::Counter(static_cast<double>(total_lines) / state.iterations());
    state.counters["dropped"] = benchmark::Counter(
        static_cast<double>(kLines) - static_cast<double>(total_lines) / state.iterations());
    state.counters["lines/s"] = benchmark::Counter(static_cast<double>(kLines) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
  }
}

void BM_Capture1MLinesChild(benchmark::State& state) { RunChild(state, true); }
void BM_Capture1MLinesChildLogging(benchmark::State& state) { RunChild(state, true, true); }
void BM_Capture1MLinesSeqAlone(benchmark::State& state) { RunChild(state, false); }

void BM_Capture1MLinesPathCost(benchmark::State& state) {
  std::string input;
  for (int i = 1; i <= kLines; ++i) {
    input += std::to_string(i);
    input += '\n';
  }
  constexpr size_t kRead = 128 * 1024;  // the output loop's read size
  // The shape of an OutputHandler call, without a Process to pass.
  std::function<void(std::string_view, std::string_view)> handler =
      [](std::string_view, std::string_view line) { benchmark::DoNotOptimize(line.data()); };
  long delivered = 0;
  for (auto _ : state) {
    hp::internal::LineSplitter split(0);
    for (size_t off = 0; off < input.size(); off += kRead) {
      size_t n = std::min(kRead, input.size() - off);
      split.Feed(input.data() + off, n, [&](std::string_view l, bool) {
        handler(hp::kStdout, l);
        ++delivered;
      });
    }
  }
  state.counters["delivered"] =
      benchmark::Counter(static_cast<double>(delivered) / state.iterations());
  state.counters["ns/line"] =
      benchmark::Counter(static_cast<double>(kLines) * state.iterations(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_Capture1MLinesChild)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Capture1MLinesChildLogging)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK(BM_Capture1MLinesSeqAlone)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

BENCHMARK(BM_Capture1MLinesPathCost)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
