// Error values. An Error is an immutable, shared node: a text, the errors it
// wraps (its causes), an optional errno, markers that the control API maps to
// status codes, and an optional typed detail. A default-constructed Error is
// the absent error and prints "<nil>".
//
// Identity: two Errors are the same error when they share a node. Sentinels
// are made once (`static const Error kErrX = NewError("...")`) and recognised
// with Is(), which walks every cause at every depth, so an error built as
// Errorf("%w: reserve process ID: %w", a, b) is both a and b.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hux {

// Markers travel anywhere in an error tree; the control API looks for them.
enum Marker : unsigned {
  kMarkerNone = 0,
  kMarkerNotFound = 1u << 0,        // 404
  kMarkerAlreadyRunning = 1u << 1,  // 409
  kMarkerBlocked = 1u << 2,         // 409
};

class Error {
 public:
  Error() = default;

  explicit operator bool() const { return node_ != nullptr; }

  // The error's whole text; "<nil>" for the absent error.
  std::string Text() const;
  // The causes this node wraps directly (the %w arguments).
  const std::vector<Error>& Causes() const;
  // The errno carried by this node itself (0 when none).
  int Errno() const { return node_ ? node_->err_no : 0; }
  unsigned Markers() const { return node_ ? node_->markers : 0; }
  const std::any& Detail() const;

  // Identity, not text.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

  // Builds a node. Prefer NewError, Errorf, SysError and the marker helpers.
  static Error Make(std::string text, std::vector<Error> causes = {}, int err_no = 0,
                    unsigned markers = 0, std::any detail = {});

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    int err_no = 0;
    unsigned markers = 0;
    std::any detail;
  };
  std::shared_ptr<const Node> node_;
};

// A plain error with this text; also the way to make a sentinel.
Error NewError(std::string text);

// The system's text for an errno, in lower case ("no such file or directory").
std::string ErrnoText(int err_no);
// An error carrying errno, reading "<errno text>".
Error ErrnoError(int err_no);
// An error reading "<op>: <errno text>" that carries err_no, so Is(err, ENOENT) holds.
Error SysError(std::string_view op, int err_no);

// Wraps err with a marker: the result reads like err and is err by identity.
Error WithMarker(Error err, unsigned markers);
// A new error of this text carrying markers (and optional causes).
Error MarkedError(std::string text, unsigned markers, std::vector<Error> causes = {});
// Both errors as one: the texts one per line, each error recognisable with
// Is(). An absent part is left out; both absent give the absent error.
Error JoinedErrors(const Error& a, const Error& b);

// True when target is err or any cause of err, at any depth. Absent target:
// true only for an absent err.
bool Is(const Error& err, const Error& target);
// True when err or any cause carries this errno.
bool IsErrno(const Error& err, int err_no);
// True when any node of the tree carries the marker.
bool HasMarker(const Error& err, unsigned marker);
inline bool IsNotFound(const Error& err) { return HasMarker(err, kMarkerNotFound); }
inline bool IsAlreadyRunning(const Error& err) { return HasMarker(err, kMarkerAlreadyRunning); }
inline bool IsBlocked(const Error& err) { return HasMarker(err, kMarkerBlocked); }

// The first detail of type T found in the tree (this node first, then causes
// depth-first), or nullptr.
template <class T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const T* d = std::any_cast<T>(&err.Detail())) return d;
  for (const Error& c : err.Causes()) {
    if (const T* d = As<T>(c)) return d;
  }
  return nullptr;
}

// Result<T>: a value or an error, never both.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)), has_(true) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}                // NOLINT: implicit by design

  bool ok() const { return has_; }
  explicit operator bool() const { return has_; }
  const Error& error() const { return err_; }
  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }
  T& operator*() & { return value_; }
  const T& operator*() const& { return value_; }

 private:
  T value_{};
  Error err_;
  bool has_ = false;
};

}  // namespace hux
