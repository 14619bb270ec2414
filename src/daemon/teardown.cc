/*
 * Stores the stops in a list that only grows, so an id is an index; the mutex guards the list but
 * is not held while a stop runs.
 */
#include "daemon/teardown.h"

#include <utility>

namespace hux::daemon {

Teardown::Id Teardown::Push(Stop stop) {
  auto e = std::make_unique<Entry>();
  e->stop = std::move(stop);
  std::lock_guard<std::mutex> l(mu_);
  entries_.push_back(std::move(e));
  return entries_.size() - 1;
}

size_t Teardown::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return entries_.size();
}

Teardown::Entry* Teardown::At(Id id) const {
  std::lock_guard<std::mutex> l(mu_);
  return id < entries_.size() ? entries_[id].get() : nullptr;
}

Error Teardown::RunNow(Id id, Ending ending) {
  Entry* e = At(id);
  if (e == nullptr) return Error();
  bool ran = false;
  // The entry stays where it is: a concurrent Push never moves it.
  std::call_once(e->once, [&] {
    ran = true;
    e->result = e->stop(ending);
  });
  // Only the call that ran the stop reports its error.
  return ran ? e->result : Error();
}

Error Teardown::UnwindTo(size_t mark, Ending ending) {
  Error first;
  // With mark 2 and size 5, ids 4, 3 and 2 run.
  for (size_t id = Size(); id > mark; --id) {
    Error err = RunNow(id - 1, ending);
    if (err && !first) first = err;
  }
  return first;
}

}  // namespace hux::daemon
