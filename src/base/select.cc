/*
 * Waits on several event sources at once and returns the index of the one case it committed, or -1
 * on timeout. Select, SelectUntil and SelectFor all run through SelectSpan, which alternates
 * between trying the ready cases and sleeping in WaitAny. Readiness is only a hint: a case is
 * chosen once its Commit succeeds.
 */
#include "base/select.h"

#include <cstdint>
#include <vector>

#include "base/time.h"

namespace hux {
namespace {

// A small per-thread generator for the random choice among ready cases.
uint64_t NextRandom() {
  // Mixing in the variable's address gives threads that start on the same clock tick different
  // sequences.
  thread_local uint64_t state =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      reinterpret_cast<uintptr_t>(&state);
  // splitmix64
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Commits one of the ready cases, chosen uniformly at random; -1 if none.
int TryCommitReady(std::span<const SelectCase> cases, std::vector<int>& ready) {
  ready.clear();
  for (size_t i = 0; i < cases.size(); ++i) {
    internal::Waitable* s = cases[i].source();
    if (s != nullptr && s->IsReady()) ready.push_back(static_cast<int>(i));
  }
  while (!ready.empty()) {
    size_t j = NextRandom() % ready.size();
    int i = ready[j];
    if (cases[i].source()->Commit(cases[i].out())) return i;
    // Lost a race for it (another receiver took the item): try the others.
    ready[j] = ready.back();
    // Order in the list does not matter, so the last entry fills the gap.
    ready.pop_back();
  }
  return -1;
}

}  // namespace

SelectCase OnSignal(const Signal& s) {
  auto w = s.waitable();
  // Taken before the move, because the evaluation order of call arguments is not fixed.
  internal::Waitable* src = w.get();
  return SelectCase(std::move(w), src, nullptr);
}

SelectCase OnDone(const Context& ctx) {
  // The empty case keeps its place, so the indices of the others do not shift.
  if (!ctx.CanEnd()) return SelectCase();
  return OnSignal(ctx.Done());
}

SelectCase OnTimer(const Timer& t) {
  if (!t) return SelectCase();
  return OnSignal(t.Fired());
}

int SelectSpan(std::span<const SelectCase> cases,
               std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::vector<internal::Waitable*> srcs;
  srcs.reserve(cases.size());
  for (const SelectCase& c : cases) srcs.push_back(c.source());
  std::vector<int> ready;
  ready.reserve(cases.size());
  bool timed_out = false;
  for (;;) {
    int chosen = TryCommitReady(cases, ready);
    if (chosen >= 0) return chosen;
    if (timed_out) return -1;
    // Tested after a commit attempt, so a deadline already past still gets one try.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return -1;
    // A timeout leads to one last pass, which catches an event that arrived as the wait ended.
    timed_out = internal::WaitAny(srcs, deadline) < 0;
  }
}

int Select(std::initializer_list<SelectCase> cases) {
  return SelectSpan(std::span<const SelectCase>(cases.begin(), cases.size()), std::nullopt);
}

int SelectUntil(std::initializer_list<SelectCase> cases, std::chrono::steady_clock::time_point t) {
  return SelectSpan(std::span<const SelectCase>(cases.begin(), cases.size()), t);
}

int SelectFor(std::initializer_list<SelectCase> cases, Duration d) {
  // Fixing the end point once keeps lost races from extending the wait.
  return SelectUntil(cases, DeadlineAfter(d));
}

}  // namespace hux
