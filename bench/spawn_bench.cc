// Spawn and reap of 1,000 short children through the process manager: each
// child is /bin/true in a process group of its own with standard input from
// /dev/null; the figure is the time from the first Spawn until the last exit
// has been handled. "sequential" waits for each child before the next;
// "batch" starts all 1,000 and then waits; "capture" adds the output pipes
// and their place in the output loop. "raw" is the floor: StartChild and
// waitpid alone (the same clone/exec sequence, no manager, no reaper task),
// and "fork" a plain fork+execve+waitpid for comparison.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/signal_hub.h"
#include "process/manager.h"
#include "process/spawn.h"
#include "quillet/quillet.h"

namespace {

using namespace std::chrono_literals;

// The reaper learns of exits through SIGCHLD, which must be blocked in every
// thread before any starts.
const bool kSignalsBlocked = (hux::BlockProcessSignals(), true);

constexpr int kChildren = 1000;

hux::Context QuietContext() {
  auto out =
      std::make_shared<quillet::FdWriter>(hux::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
  return quillet::ContextWithOutput(hux::Background(), out);
}

hux::process::SpawnConfig TrueConfig(int i, bool capture) {
  hux::process::SpawnConfig c;
  c.ID = "timer:bench:run-" + std::to_string(i);
  c.Kind = hux::process::kKindTimer;
  c.Command = "/bin/true";
  c.Env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  c.CaptureOutput = capture;
  if (capture)
    c.OutputHandler = [](const hux::process::Process&, std::string_view, std::string_view) {};
  return c;
}

void SetPerChild(benchmark::State& state, std::chrono::steady_clock::duration total) {
  double us = std::chrono::duration<double, std::micro>(total).count();
  state.counters["us/child"] = us / (static_cast<double>(kChildren) * state.iterations());
}

void Run(benchmark::State& state, bool batch, bool capture) {
  (void)kSignalsBlocked;
  const hux::Context ctx = QuietContext();
  std::chrono::steady_clock::duration total{};
  for (auto _ : state) {
    auto mgr = hux::process::NewManager();
    if (mgr->Start(ctx)) state.SkipWithError("start failed");
    std::vector<hux::process::ProcessPtr> procs;
    procs.reserve(kChildren);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kChildren; ++i) {
      auto p = mgr->Spawn(ctx, TrueConfig(i, capture));
      if (!p.ok()) {
        state.SkipWithError(p.error().Text().c_str());
        break;
      }
      if (batch) {
        procs.push_back(*p);
      } else {
        (*p)->Wait();
      }
    }
    for (auto& p : procs) p->Wait();
    total += std::chrono::steady_clock::now() - start;
    state.PauseTiming();
    mgr->Stop(ctx, 1s);
    state.ResumeTiming();
  }
  SetPerChild(state, total);
}

void BM_SpawnReap1000Raw(benchmark::State& state) {
  std::chrono::steady_clock::duration total{};
  hux::process::ChildSpec spec;
  spec.path = "/bin/true";
  spec.argv = {"/bin/true"};
  spec.envp = {"PATH=/usr/bin:/bin"};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kChildren; ++i) {
      auto pid = hux::process::StartChild(spec);
      int status;
      if (pid.ok()) waitpid(*pid, &status, 0);
    }
    total += std::chrono::steady_clock::now() - start;
  }
  SetPerChild(state, total);
}

void BM_SpawnReap1000Fork(benchmark::State& state) {
  std::chrono::steady_clock::duration total{};
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  char* envp[] = {nullptr};
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kChildren; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        execve("/bin/true", argv, envp);
        _exit(127);
      }
      int status;
      waitpid(pid, &status, 0);
    }
    total += std::chrono::steady_clock::now() - start;
  }
  SetPerChild(state, total);
}

void BM_SpawnReap1000Sequential(benchmark::State& state) { Run(state, false, false); }
void BM_SpawnReap1000Batch(benchmark::State& state) { Run(state, true, false); }
void BM_SpawnReap1000Capture(benchmark::State& state) { Run(state, true, true); }

BENCHMARK(BM_SpawnReap1000Sequential)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SpawnReap1000Batch)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SpawnReap1000Capture)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SpawnReap1000Raw)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SpawnReap1000Fork)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
