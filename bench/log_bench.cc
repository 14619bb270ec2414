// The cost of a log line: one written INFO line with two fields through the
// default text formatter, and one DEBUG line below the threshold, which must
// cost no formatting at all.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "quillet/quillet.h"

namespace {

hux::Context NullContext() {
  auto out =
      std::make_shared<quillet::FdWriter>(hux::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
  return quillet::ContextWithOutput(hux::Background(), out);
}

void BM_InfoTwoFields(benchmark::State& state) {
  const hux::Context ctx = NullContext();
  const std::string name = "web";
  const auto took = std::chrono::milliseconds(1500);
  for (auto _ : state) {
    quillet::FromContext(ctx)
        .WithField("service", name)
        .WithField("pid", 4242)
        .Infof("service %s started in %v", name, took);
  }
}
BENCHMARK(BM_InfoTwoFields);

void BM_InfoPlain(benchmark::State& state) {
  const hux::Context ctx = NullContext();
  for (auto _ : state) quillet::FromContext(ctx).Infof("service %s started", "web");
}
BENCHMARK(BM_InfoPlain);

void BM_DebugSuppressed(benchmark::State& state) {
  const hux::Context ctx = NullContext();
  const std::string name = "web";
  for (auto _ : state) {
    quillet::FromContext(ctx).Debugf("service %s pid %d state %s", name, 4242, "running");
  }
}
BENCHMARK(BM_DebugSuppressed);

}  // namespace

// The handler's side of a burst of child output: 100-byte lines behind their
// label, logged inside a LineBatch into a file and written once the batch
// holds 64 KiB. Unbatched: the same with one write per line.
void LinesToFile(benchmark::State& state, bool batched) {
  char path[] = "/tmp/hux-log-bench-XXXXXX";
  hux::UniqueFd fd(mkstemp(path));
  unlink(path);
  auto out = std::make_shared<quillet::FdWriter>(std::move(fd));
  const hux::Context ctx = quillet::ContextWithFormatter(
      quillet::ContextWithOutput(hux::Background(), out), std::make_shared<quillet::TextFormatter>());
  const quillet::Entry entry = quillet::FromContext(ctx);
  const std::string line(99, 'x');
  // Like the output loop's, the batch lives across the bursts.
  std::optional<quillet::LineBatch> batch;
  if (batched) batch.emplace();
  for (auto _ : state) {
    if (batched) {
      for (int i = 0; i < 1000; ++i) entry.Joined(quillet::Level::kInfo, "[service:chatty] ", line);
      batch->Flush();
    } else {
      for (int i = 0; i < 1000; ++i) entry.Joined(quillet::Level::kInfo, "[service:chatty] ", line);
    }
    if (lseek(out->fd(), 0, SEEK_CUR) > (256 << 20)) {
      state.PauseTiming();
      ftruncate(out->fd(), 0);
      lseek(out->fd(), 0, SEEK_SET);
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
void BM_ThousandLinesBatched(benchmark::State& state) { LinesToFile(state, true); }
void BM_ThousandLinesUnbatched(benchmark::State& state) { LinesToFile(state, false); }
BENCHMARK(BM_ThousandLinesBatched);
BENCHMARK(BM_ThousandLinesUnbatched);
