// The cost of a log line: one written INFO line with two fields through the
// default text formatter, and one DEBUG line below the threshold, which must
// cost no formatting at all.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <chrono>
#include <memory>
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
