#include "base/context.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>

#include "base/time.h"
#include "base/timer.h"

namespace hux {
namespace internal {

// The cancellation state shared by a cancellable context and the value
// contexts derived from it.
struct CancelNode {
  // What a node notifies when it ends: a child node, or an AfterFunc callback.
  struct Entry {
    std::weak_ptr<CancelNode> child;
    std::function<void()> fn;
  };

  ~CancelNode() {
    // A child that goes away unended leaves its parent's list.
    if (parent) parent->RemoveEntry(id_in_parent);
  }

  // Ends the node and everything registered with it. Only the first call
  // has an effect.
  void Cancel(const Error& e) {
    std::map<uint64_t, Entry> ended;
    Timer t;
    {
      std::lock_guard<std::mutex> l(mu);
      if (err) return;
      err = e;
      ended.swap(entries);
      t = std::move(timer);
      timer = Timer();
    }
    t.Stop();
    done.Fire();
    for (auto& [id, entry] : ended) {
      if (entry.fn) {
        RunAsync(std::move(entry.fn));
      } else if (auto c = entry.child.lock()) {
        c->Cancel(e);
      }
    }
    if (parent) parent->RemoveEntry(id_in_parent);
  }

  // Registers an entry and stores its id in *id (under mu, so that a
  // concurrent Cancel sees it), or returns the error when the node has ended
  // already.
  Error AddEntry(Entry e, uint64_t* id) {
    std::lock_guard<std::mutex> l(mu);
    if (err) return err;
    *id = next_id++;
    entries.emplace(*id, std::move(e));
    return Error();
  }

  void RemoveEntry(uint64_t id) {
    if (id == 0) return;
    std::lock_guard<std::mutex> l(mu);
    entries.erase(id);
  }

  // A deadline that has passed ends the node here even when no timer was
  // armed for it.
  Error Err() {
    {
      std::lock_guard<std::mutex> l(mu);
      if (err || !deadline || std::chrono::steady_clock::now() < *deadline) return err;
    }
    Cancel(ErrDeadlineExceeded());
    std::lock_guard<std::mutex> l(mu);
    return err;
  }

  // Makes sure the node ends by itself at its deadline (its own or the one
  // it has from its parent). Called by whatever waits for the end, so that a
  // context that is only asked for Err() and Deadline() costs no timer.
  void ArmDeadline(const std::shared_ptr<CancelNode>& self) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (err || !deadline || *deadline == SteadyTime::max() || timer_armed) return;
      timer_armed = true;
    }
    if (*deadline <= std::chrono::steady_clock::now()) {
      Cancel(ErrDeadlineExceeded());
      return;
    }
    std::weak_ptr<CancelNode> weak = self;
    Timer t = Timer::AtFunc(*deadline, [weak] {
      if (auto c = weak.lock()) c->Cancel(ErrDeadlineExceeded());
    });
    std::unique_lock<std::mutex> l(mu);
    if (err) {
      l.unlock();
      t.Stop();
    } else {
      timer = std::move(t);
    }
  }

  // Set before the node is shared, then constant.
  std::shared_ptr<CancelNode> parent;  // null when the parent never ends
  uint64_t id_in_parent = 0;           // 0: not registered with parent
  std::optional<SteadyTime> deadline;
  Signal done;  // fired after err is set

  std::mutex mu;
  // Guarded by mu.
  Error err;                          // absent while live
  std::map<uint64_t, Entry> entries;  // emptied when the node ends
  uint64_t next_id = 1;
  Timer timer;               // the deadline's timer, once armed
  bool timer_armed = false;  // ArmDeadline has run
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;  // for value lookups
  bool has_value = false;
  std::string key;
  std::any value;
  std::shared_ptr<CancelNode> cancel;  // null: never ends
};

}  // namespace internal

using internal::CancelNode;
using internal::ContextNode;

struct ContextAccess {
  static const std::shared_ptr<const ContextNode>& Node(const Context& c) { return c.node_; }
  static Context Make(std::shared_ptr<const ContextNode> n) { return Context(std::move(n)); }
  static std::shared_ptr<CancelNode> CancelOf(const Context& c) {
    return c.node_ ? c.node_->cancel : nullptr;
  }
};

namespace {

// Builds the cancellation node of a child of parent that also ends at
// deadline (if any).
std::shared_ptr<CancelNode> NewCancelNode(const Context& parent,
                                          std::optional<SteadyTime> deadline) {
  auto n = std::make_shared<CancelNode>();
  std::shared_ptr<CancelNode> p = ContextAccess::CancelOf(parent);
  if (p && p->deadline && (!deadline || *p->deadline <= *deadline)) {
    deadline = p->deadline;  // the parent ends first
  }
  n->deadline = deadline;
  if (p) {
    n->parent = p;
    Error parent_err = p->AddEntry({n, nullptr}, &n->id_in_parent);
    if (!parent_err) parent_err = p->Err();  // a passed deadline nobody looked at yet
    if (parent_err) {
      n->Cancel(parent_err);
      return n;
    }
  }
  // The timer itself waits until something waits for the end (ArmDeadline).
  if (deadline && *deadline <= std::chrono::steady_clock::now()) {
    n->Cancel(ErrDeadlineExceeded());
  }
  return n;
}

std::pair<Context, CancelFunc> Cancellable(const Context& parent,
                                           std::optional<SteadyTime> deadline) {
  auto node = std::make_shared<ContextNode>();
  node->parent = ContextAccess::Node(parent);
  node->cancel = NewCancelNode(parent, deadline);
  CancelFunc cancel = [c = node->cancel] { c->Cancel(ErrCanceled()); };
  return {ContextAccess::Make(std::move(node)), std::move(cancel)};
}

}  // namespace

const Error& ErrCanceled() {
  static const Error* e = new Error(NewError("context canceled"));
  return *e;
}

const Error& ErrDeadlineExceeded() {
  static const Error* e = new Error(NewError("context deadline exceeded"));
  return *e;
}

Signal Context::Done() const {
  if (node_ && node_->cancel) {
    node_->cancel->ArmDeadline(node_->cancel);
    return node_->cancel->done;
  }
  return Signal();  // a fresh one, so that no caller can fire a shared one
}

bool Context::CanEnd() const { return node_ && node_->cancel; }

Error Context::Err() const { return node_ && node_->cancel ? node_->cancel->Err() : Error(); }

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const {
  if (node_ && node_->cancel) return node_->cancel->deadline;
  return std::nullopt;
}

const std::any* Context::Value(std::string_view key) const {
  for (const ContextNode* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->has_value && n->key == key) return &n->value;
  }
  return nullptr;
}

Context Background() {
  static const auto* root =
      new std::shared_ptr<const ContextNode>(std::make_shared<const ContextNode>());
  return ContextAccess::Make(*root);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return Cancellable(parent, std::nullopt);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return Cancellable(parent, DeadlineAfter(d));
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::steady_clock::time_point t) {
  return Cancellable(parent, t);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto node = std::make_shared<ContextNode>();
  node->parent = ContextAccess::Node(parent);
  node->has_value = true;
  node->key = std::move(key);
  node->value = std::move(value);
  node->cancel = ContextAccess::CancelOf(parent);
  return ContextAccess::Make(std::move(node));
}

Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<ContextNode>();
  node->parent = ContextAccess::Node(parent);
  return ContextAccess::Make(std::move(node));
}

std::function<bool()> AfterFunc(const Context& ctx, std::function<void()> f) {
  // 0: waiting, 1: started, 2: stopped.
  auto state = std::make_shared<std::atomic<int>>(0);
  auto run = [state, f = std::move(f)] {
    int waiting = 0;
    if (state->compare_exchange_strong(waiting, 1) && f) f();
  };
  std::shared_ptr<CancelNode> n = ContextAccess::CancelOf(ctx);
  uint64_t id = 0;
  if (n) {
    if (n->AddEntry({{}, run}, &id)) {
      internal::RunAsync(run);
    } else {
      n->ArmDeadline(n);
    }
  }
  std::weak_ptr<CancelNode> weak = n;
  return [state, weak, id] {
    if (auto c = weak.lock()) c->RemoveEntry(id);
    int waiting = 0;
    return state->compare_exchange_strong(waiting, 2);
  };
}

namespace internal {
size_t RegisteredCount(const Context& ctx) {
  std::shared_ptr<CancelNode> n = ContextAccess::CancelOf(ctx);
  if (!n) return 0;
  std::lock_guard<std::mutex> l(n->mu);
  return n->entries.size();
}
}  // namespace internal

}  // namespace hux
