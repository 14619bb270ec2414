/*
 * Builds error nodes and searches the trees they form. The constructors all end in Error::Make,
 * which fills a node once; wrapping puts existing errors in the causes of a new node and leaves
 * them untouched. Is, IsErrno and HasMarker look at the node itself first and then go through its
 * causes depth first, stopping at the first match.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace hux {

namespace {
const std::vector<Error>& NoCauses() {
  // Causes() returns a reference, so the absent error needs an empty list that outlives the call.
  static const std::vector<Error> none;
  return none;
}
const std::any& NoDetail() {
  static const std::any none;
  return none;
}
}  // namespace

std::string Error::Text() const { return node_ ? node_->text : std::string("<nil>"); }

const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : NoCauses(); }

const std::any& Error::Detail() const { return node_ ? node_->detail : NoDetail(); }

Error Error::Make(std::string text, std::vector<Error> causes, int err_no, unsigned markers,
                  std::any detail) {
  Error e;
  // Filled while still writable, then stored as a pointer to const; copies of the Error share it
  // from then on.
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->causes = std::move(causes);
  n->err_no = err_no;
  n->markers = markers;
  n->detail = std::move(detail);
  e.node_ = std::move(n);
  return e;
}

Error NewError(std::string text) { return Error::Make(std::move(text)); }

std::string ErrnoText(int err_no) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(err_no, buf, sizeof buf);
  std::string text = s ? s : "unknown error";
  // "No such process" becomes "no such process", but a text that starts with two capitals, as an
  // acronym does, is kept.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error ErrnoError(int err_no) { return Error::Make(ErrnoText(err_no), {}, err_no); }

Error SysError(std::string_view op, int err_no) {
  Error cause = ErrnoError(err_no);
  std::string text(op);
  text += ": ";
  text += cause.Text();
  // The number sits on the cause node, where IsErrno finds it by walking the tree.
  return Error::Make(std::move(text), {cause});
}

Error WithMarker(Error err, unsigned markers) {
  // Marking no error must not create one, so the absent error comes back as it is.
  if (!err) return err;
  return Error::Make(err.Text(), {err}, 0, markers);
}

Error MarkedError(std::string text, unsigned markers, std::vector<Error> causes) {
  return Error::Make(std::move(text), std::move(causes), 0, markers);
}

Error JoinedErrors(const Error& a, const Error& b) {
  if (!a) return b;
  if (!b) return a;
  return Error::Make(a.Text() + "\n" + b.Text(), {a, b});
}

bool Is(const Error& err, const Error& target) {
  // Handled before the walk, so an absent target matches only an absent error.
  if (!target) return !err;
  if (!err) return false;
  if (err == target) return true;
  for (const Error& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

bool IsErrno(const Error& err, int err_no) {
  if (!err) return false;
  // 0 stands for "no errno" in a node, so asking for 0 matches nothing.
  if (err_no != 0 && err.Errno() == err_no) return true;
  for (const Error& c : err.Causes()) {
    if (IsErrno(c, err_no)) return true;
  }
  return false;
}

bool HasMarker(const Error& err, unsigned marker) {
  if (!err) return false;
  // A marker argument with several bits matches if one of them is set.
  if (err.Markers() & marker) return true;
  for (const Error& c : err.Causes()) {
    if (HasMarker(c, marker)) return true;
  }
  return false;
}

}  // namespace hux
