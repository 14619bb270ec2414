// Maps a YAML document tree onto the unit-file records, key by key.
#include "config/decode.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string>

#include "base/format.h"
#include "config/errors.h"
#include "config/yaml_node.h"

namespace hux::config {

namespace {

using yaml::Node;
using yaml::NodeKind;

// "a.b" from a path and a key; the document itself has the empty path.
std::string Child(std::string_view path, std::string_view key) {
  // The empty path gets no leading dot: Child("", "spec") is "spec", and Child("spec", "exec") is
  // "spec.exec".
  if (path.empty()) return std::string(key);
  std::string s;
  s.reserve(path.size() + 1 + key.size());
  s.append(path).append(".").append(key);
  return s;
}

// "line 7: spec.exec.command: " (or "line 7: " for the document).
std::string Where(Node n, std::string_view path) {
  if (path.empty()) return Format("line %d: ", n.line());
  return Format("line %d: %s: ", n.line(), path);
}

// The text of a scalar in a string-or-list value: a local tag (!NAME, taken
// from an unquoted !NAME) is part of the text, so "- !DEBUG" reads !DEBUG.
std::string ListScalarText(Node s) {
  // The tag test comes first because YAML syntax puts the whole of an unquoted !TRACE into the tag
  // and leaves the value empty. Reading the value alone would lose the text.
  if (s.HasLocalTag()) return std::string(s.tag()).append(s.value());
  // A null list item becomes an empty text and keeps its place in the list. A value that is null
  // as a whole does not get here, because StrOrSlice returns before that.
  if (s.IsNull()) return std::string();
  return std::string(s.value());
}

// A null written in place or reached through an alias: either way the field
// keeps its zero value and no text-form hook sees it.
bool IsNullValue(Node n) { return n.Resolve().IsNull(); }

// Takes an optional sign, an optional lowercase 0x, 0o or 0b, then digits up to the end of the
// text. "-0x10" gives -16, while "010" has no such prefix and gives decimal 10. On failure *out is
// left untouched.
bool ParseInt(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The size test demands a digit after the prefix. A bare "0x" stays in base 10 and is then
  // refused at the x.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  // Refuses "", "+" and "-", which would otherwise pass the loop without a digit and come out as
  // 0.
  if (s.empty()) return false;
  // Accumulate as a magnitude, allowing one more for the most negative value.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  // The magnitude is built unsigned and the sign applied at the end as 0 - v, so 2^63, the
  // magnitude of the most negative value, never has to exist as a positive int64_t.
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    // Letters map to 10 to 15 whatever the base, so this is the test that refuses "1f" in decimal,
    // "0o8" and "0b2".
    if (d >= base) return false;
    // Tests v * base + d <= limit without computing it, since the product could wrap. For
    // 9223372036854775808, v is 922337203685477580 at the last digit 8; (limit - 8) / 10 is
    // 922337203685477579, so it is refused. With a minus sign the limit is one higher, the
    // quotient is 922337203685477580 and the number passes.
    if (v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return false;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// Matches whole spellings, case included, so "tRUE", "1" and "0" are refused. On failure *out
// keeps its value.
bool ParseBool(std::string_view s, bool* out) {
  for (std::string_view t :
       {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"}) {
    if (s == t) {
      *out = true;
      return true;
    }
  }
  for (std::string_view f :
       {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "n", "N"}) {
    if (s == f) {
      *out = false;
      return true;
    }
  }
  return false;
}

// Walks one document and writes into the caller's records. Mapping picks a handler by key, the
// handler calls another method for the value, and the first error ends the walk, leaving what was
// already written. One instance must serve the whole document, because the alias budget is shared
// by all fields.
class Decoder {
 public:
  // The budget bounds what aliases can make of a document: without aliases
  // every node and byte is decoded once, so only aliasing can exceed it.
  explicit Decoder(size_t input_size) : budget_(16 * input_size + (1u << 20)) {}

  using FieldFn = std::function<Error(Node, const std::string&)>;
  // One row of a key table. The handler gets the value node as written and the value's full path,
  // not the path of the enclosing mapping.
  struct Field {
    // A view, not a copy: the text must outlive the table. The tables below use string literals.
    std::string_view key;
    FieldFn fn;
  };

  // Lets a caller write the table inside the call. The list's array lives until the full call
  // expression ends, which is enough because the table is not kept.
  Error Mapping(Node n, const std::string& path, std::initializer_list<Field> fields) {
    return Mapping(n, path, fields.begin(), fields.end());
  }

  // Runs one handler per entry, in document order rather than table order. Keys missing from the
  // document are not reported, and their fields stay as they were. An unknown key stops the walk,
  // after earlier entries have been stored.
  Error Mapping(Node n, const std::string& path, const Field* first, const Field* last) {
    // A section such as "lifecycle:" with nothing after it runs no handler at all, so the fields
    // under it stay unset.
    if (IsNullValue(n)) return Error();
    Node m = n.Resolve();
    // The charge falls on the resolved node at each visit, so a mapping reached through five
    // aliases is paid for five times.
    if (Error err = Charge(m, 1)) return err;
    if (m.kind() != NodeKind::kMapping) {
      return Errorf("%sexpected a mapping, got a %s", Where(m, path), m.KindName());
    }
    // Items lie flat, with the key at i and its value at i + 1. The bound covers both.
    for (size_t i = 0; i + 1 < m.size(); i += 2) {
      Node key = m.item(i).Resolve();
      if (!key.IsScalar()) {
        return Errorf("%sexpected a text key, got a %s", Where(key, path), key.KindName());
      }
      const Field* field = nullptr;
      for (const Field* f = first; f != last; ++f) {
        if (f->key == key.value()) {
          field = f;
          break;
        }
      }
      if (field == nullptr) {
        // At the top level there is no path to name, so the "in ..." part is dropped.
        if (path.empty()) return Errorf("line %d: unknown key %q", key.line(), key.value());
        return Errorf("line %d: unknown key %q in %s", key.line(), key.value(), path);
      }
      // The value is passed on unresolved on purpose: StrOrSlice has to see whether an alias was
      // written. The other handlers resolve it themselves.
      if (Error err = field->fn(m.item(i + 1), Child(path, field->key))) return err;
    }
    return Error();
  }

  // Any scalar counts as text, so an unquoted 8080 gives "8080". Unlike ListScalarText, a local
  // tag is not made part of the result. A null leaves *out as it is.
  Error Text(Node n, const std::string& path, std::string* out) {
    if (IsNullValue(n)) return Error();
    Node s = n.Resolve();
    // Pays for the length before copying, so a long anchored text costs its full size at each use.
    if (Error err = Charge(s, s.value().size())) return err;
    if (s.IsNull()) return Error();
    if (!s.IsScalar()) return Errorf("%sexpected a text, got a %s", Where(s, path), s.KindName());
    out->assign(s.value());
    return Error();
  }

  // A lone scalar is refused here, whereas StrOrSlice takes one. Items may be aliases, since Text
  // resolves them. An item's error carries the list's path without an index; its line number tells
  // which item it was.
  Error TextList(Node n, const std::string& path, std::vector<std::string>* out) {
    if (IsNullValue(n)) return Error();
    Node q = n.Resolve();
    if (Error err = Charge(q, 1)) return err;
    if (q.kind() != NodeKind::kSequence) {
      return Errorf("%sexpected a list of texts, got a %s", Where(q, path), q.KindName());
    }
    // Old contents go only once the shape is known to be right. If a later item fails, the items
    // before it remain in *out.
    out->clear();
    out->reserve(q.size());
    for (size_t i = 0; i < q.size(); ++i) {
      // A fresh string per item: Text leaves it alone for a null, so a null item is stored as an
      // empty text and not as a copy of the item before.
      std::string s;
      if (Error err = Text(q.item(i), path, &s)) return err;
      out->push_back(std::move(s));
    }
    return Error();
  }

  // The keys are free text here, so there is no table and no unknown-key error. Entries end up
  // sorted by key, not in document order.
  Error TextMap(Node n, const std::string& path, std::map<std::string, std::string>* out) {
    if (IsNullValue(n)) return Error();
    Node m = n.Resolve();
    if (Error err = Charge(m, 1)) return err;
    if (m.kind() != NodeKind::kMapping) {
      return Errorf("%sexpected a mapping of texts, got a %s", Where(m, path), m.KindName());
    }
    out->clear();
    for (size_t i = 0; i + 1 < m.size(); i += 2) {
      std::string key, value;
      if (Error err = Text(m.item(i), path, &key)) return err;
      // The key has to be read first because it becomes part of the value's path, as in
      // spec.exec.env.MODE.
      if (Error err = Text(m.item(i + 1), Child(path, key), &value)) return err;
      // Keys are compared as decoded text, so A and an alias standing for A collide here. The
      // message reads the key from the node again because the local string may already have been
      // moved from.
      if (!out->emplace(std::move(key), std::move(value)).second) {
        return Errorf("%sduplicate key %q", Where(m.item(i), path), m.item(i).Resolve().value());
      }
    }
    return Error();
  }

  // An unquoted scalar that parse reads; a null leaves *out as it is. what
  // names the expected value in the error, and type what a quoted scalar is
  // not (quotes make any scalar a text, even "true" or "8").
  template <typename T>
  Error Plain(Node n, const std::string& path, T* out, bool (*parse)(std::string_view, T*),
              const char* what, const char* type) {
    if (IsNullValue(n)) return Error();
    Node s = n.Resolve();
    // A flat charge is enough, since a successful parse copies no text.
    if (Error err = Charge(s, 1)) return err;
    if (s.IsNull()) return Error();
    // This must come before the parse: value() no longer shows the quotes, so '1' would otherwise
    // pass as the integer 1.
    if (s.IsScalar() && s.IsQuoted()) {
      return Errorf("%sexpected %s, got the quoted string %q (a quoted string is not %s)",
                    Where(s, path), what, s.value(), type);
    }
    // The kind is tested first, so parse sees scalars only. A list or mapping falls into the same
    // error, and Shown then names its kind.
    if (!s.IsScalar() || !parse(s.value(), out)) {
      return Errorf("%sexpected %s, got %s", Where(s, path), what, Shown(s));
    }
    return Error();
  }

  Error Bool(Node n, const std::string& path, bool* out) {
    return Plain(n, path, out, ParseBool, "true or false", "a boolean");
  }

  // Keeps three states apart: unset, false and true.
  Error OptBool(Node n, const std::string& path, std::optional<bool>* out) {
    // Bool also accepts a null and leaves b false. Without this test a null would be stored as an
    // explicit false.
    if (IsNullValue(n)) return Error();
    bool b = false;
    if (Error err = Bool(n, path, &b)) return err;
    *out = b;
    return Error();
  }

  // Checks form and 64-bit range only, so a negative number passes.
  Error Int(Node n, const std::string& path, int64_t* out) {
    return Plain(n, path, out, ParseInt, "an integer", "an integer");
  }

  // Duration text. The value is read as text first, so a plain 30 is the text
  // "30" and fails for its missing unit.
  Error Dur(Node n, const std::string& path, Duration* out) {
    if (IsNullValue(n)) return Error();
    std::string text;
    if (Error err = HookText(n, path, &text)) {
      // The budget error concerns the whole document, so it goes up without the prefix that the
      // other HookText errors get.
      if (IsBudget(err)) return err;
      return Errorf("unmarshal duration: %w", err);
    }
    Result<Duration> d = ParseDurationText(text);
    // The line comes from the resolved node and the path from the place of use, so for an alias
    // the two can point to different parts of the document.
    if (!d.ok()) return Errorf("%s%w", Where(n.Resolve(), path), d.error());
    *out = *d;
    return Error();
  }

  // Follows the same steps as Dur, with a text form that also takes a percentage such as 25%.
  Error Delay(Node n, const std::string& path, RandomizedDelay* out) {
    if (IsNullValue(n)) return Error();
    std::string text;
    if (Error err = HookText(n, path, &text)) {
      if (IsBudget(err)) return err;
      return Errorf("unmarshal randomized delay: %w", err);
    }
    Result<RandomizedDelay> r = ParseRandomizedDelay(text);
    if (!r.ok()) return Errorf("%s%w", Where(n.Resolve(), path), r.error());
    // An empty text sets nothing.
    if (!text.empty()) *out = *r;
    return Error();
  }

  // One scalar or a sequence of scalars. The node is taken as written: an
  // alias, here, is neither (unless it stands for a null, which is unset).
  Error StrOrSlice(Node n, const std::string& path, StringOrSlice* out) {
    if (IsNullValue(n)) return Error();
    if (Error err = Charge(n, n.value().size())) return err;
    // n is deliberately not resolved, so an alias for a text fails this test and the sequence
    // test, and ends in the error below.
    if (n.IsScalar()) {
      *out = {ListScalarText(n)};
      return Error();
    }
    if (n.kind() != NodeKind::kSequence) {
      return Errorf("unmarshal string or slice: %w",
                    NewError(Where(n, path) + "expected string or list"));
    }
    // Built aside and moved in at the end, so a bad item leaves *out unchanged. An empty sequence
    // replaces *out with an empty list.
    StringOrSlice list;
    list.reserve(n.size());
    for (size_t i = 0; i < n.size(); ++i) {
      // Items are not resolved either, so [*c] is refused even when c anchors a text.
      const Node item = n.item(i);
      if (Error err = Charge(item, item.value().size())) return err;
      if (!item.IsScalar()) {
        return Errorf("unmarshal string or slice: %w",
                      NewError(Where(item, path) + "expected string"));
      }
      list.push_back(ListScalarText(item));
    }
    *out = std::move(list);
    return Error();
  }

 private:
  // Scalars are shown in quotes, so an empty or blank one is still visible in the message.
  static std::string Shown(Node s) {
    if (!s.IsScalar()) return Format("a %s", s.KindName());
    return Quote(s.value());
  }

  // Reads a node as text for a text-form hook (aliases are followed).
  Error HookText(Node n, const std::string& path, std::string* out) {
    Node s = n.Resolve();
    if (Error err = Charge(s, s.value().size())) return err;
    if (!s.IsScalar()) return Errorf("%sexpected a text, got a %s", Where(s, path), s.KindName());
    if (s.IsNull()) {
      out->clear();
    } else {
      out->assign(s.value());
    }
    return Error();
  }

  // One shared instance that Charge wraps with %w, so IsBudget can still recognise it behind the
  // line number.
  static const Error& ErrExcessiveAliasing() {
    static const Error e = NewError("document contains excessive aliasing");
    return e;
  }
  static bool IsBudget(const Error& err) { return Is(err, ErrExcessiveAliasing()); }

  // The extra 1 makes empty nodes cost something too, so a flood of aliases to them still drains
  // the budget. The comparison must precede the subtraction, because budget_ is unsigned and would
  // wrap to a huge value.
  Error Charge(Node n, size_t bytes) {
    const size_t cost = bytes + 1;
    if (cost > budget_) return Errorf("line %d: %w", n.line(), ErrExcessiveAliasing());
    budget_ -= cost;
    return Error();
  }

  // Units left for the document; it only goes down. A 1000-byte input starts with 16000 + 1048576
  // = 1064576.
  size_t budget_;
};

// Serves both file kinds. A null runtime_max means that runtimeMax is not a key of this file.
Error DecodeExec(Decoder& d, Node n, const std::string& path, ExecConfig* e,
                 Duration* runtime_max) {
  using F = Decoder::Field;
  // Makes a handler bound to one output field. The inner lambda must copy the pointer: a reference
  // to the parameter would dangle as soon as this lambda returns.
  auto text = [&](std::string* out) {
    return [&d, out](Node v, const std::string& p) { return d.Text(v, p, out); };
  };
  auto list = [&](std::vector<std::string>* out) {
    return [&d, out](Node v, const std::string& p) { return d.TextList(v, p, out); };
  };
  const F fields[] = {
      {"command", text(&e->Command)},
      {"args", list(&e->Args)},
      {"workingDir", text(&e->WorkingDir)},
      {"env", [&d, e](Node v, const std::string& p) { return d.TextMap(v, p, &e->Env); }},
      {"envAllowSysList", list(&e->EnvAllowSysList)},
      {"envAllowHookList", list(&e->EnvAllowHookList)},
      {"user", text(&e->User)},
      {"group", text(&e->Group)},
      // Timers only: left out of the table when runtime_max is null.
      {"runtimeMax",
       [&d, runtime_max](Node v, const std::string& p) { return d.Dur(v, p, runtime_max); }},
  };
  // Cuts off the last row, so runtimeMax must stay last. A service sees 8 of the 9 rows: the key
  // is then reported as unknown, and its handler cannot run with the null pointer.
  const size_t n_fields = std::size(fields) - (runtime_max == nullptr ? 1 : 0);
  return d.Mapping(n, path, fields, fields + n_fields);
}

Error DecodeMetadata(Decoder& d, Node n, const std::string& path, Metadata* m) {
  return d.Mapping(n, path,
                   {{"name", [&](Node v, const std::string& p) { return d.Text(v, p, &m->Name); }},
                    {"description",
                     [&](Node v, const std::string& p) { return d.Text(v, p, &m->Description); }}});
}

// Binds each key to a field of *f and lets Mapping drive the rest. Missing keys are not reported,
// and the texts of apiVersion, kind, restart and the like are stored without a check of their
// content.
Error DecodeServiceRoot(Decoder& d, Node root, ServiceFile* f) {
  using F = Decoder::Field;
  auto dur = [&d](Duration* out) {
    return [&d, out](Node v, const std::string& p) { return d.Dur(v, p, out); };
  };
  auto text = [&d](std::string* out) {
    return [&d, out](Node v, const std::string& p) { return d.Text(v, p, out); };
  };
  auto sos = [&d](StringOrSlice* out) {
    return [&d, out](Node v, const std::string& p) { return d.StrOrSlice(v, p, out); };
  };
  ServiceSpec& s = f->Spec;
  LifecycleConfig& l = s.Lifecycle;
  // A named table, since it is used from inside a handler. The handlers hold references to locals,
  // which is sound because the walk ends before this function returns.
  const F spec_fields[] = {
      {"exec", [&](Node v, const std::string& p) { return DecodeExec(d, v, p, &s.Exec, nullptr); }},
      {"conditions",
       [&](Node v, const std::string& p) {
         return d.Mapping(v, p,
                          {{"env", sos(&s.Conditions.Env)}, {"file", sos(&s.Conditions.File)}});
       }},
      {"lifecycle",
       [&](Node v, const std::string& p) {
         return d.Mapping(v, p,
                          {{"restart", text(&l.Restart)},
                           {"startTimeout", dur(&l.StartTimeout)},
                           {"stopTimeout", dur(&l.StopTimeout)},
                           {"notifyType", text(&l.NotifyType)},
                           {"watchdogSec", dur(&l.WatchdogSec)},
                           {"restartDelay", dur(&l.RestartDelay)},
                           {"restartDelayMax", dur(&l.RestartDelayMax)},
                           {"restartDelayReset", dur(&l.RestartDelayReset)}});
       }},
      {"logging",
       [&](Node v, const std::string& p) {
         return d.Mapping(v, p, {{"level", text(&s.Logging.Level)}});
       }},
  };
  // The empty root path makes the paths in errors start at the key itself, as in "spec.exec".
  return d.Mapping(
      root, "",
      {{"apiVersion", text(&f->APIVersion)},
       {"kind", text(&f->Kind)},
       {"metadata",
        [&](Node v, const std::string& p) { return DecodeMetadata(d, v, p, &f->Metadata); }},
       {"spec", [&](Node v, const std::string& p) {
          return d.Mapping(v, p, std::begin(spec_fields), std::end(spec_fields));
        }}});
}

Error DecodeTimerRoot(Decoder& d, Node root, TimerFile* f) {
  auto dur = [&d](Duration* out) {
    return [&d, out](Node v, const std::string& p) { return d.Dur(v, p, out); };
  };
  auto text = [&d](std::string* out) {
    return [&d, out](Node v, const std::string& p) { return d.Text(v, p, out); };
  };
  auto sos = [&d](StringOrSlice* out) {
    return [&d, out](Node v, const std::string& p) { return d.StrOrSlice(v, p, out); };
  };
  auto integer = [&d](int64_t* out) {
    return [&d, out](Node v, const std::string& p) { return d.Int(v, p, out); };
  };
  TimerSpec& s = f->Spec;
  // The inner v and p hide the outer ones at each level: a handler must use its own pair, or it
  // would decode the parent node again under the parent's path.
  auto spec = [&](Node v, const std::string& p) {
    return d.Mapping(
        v, p,
        {{"schedule",
          [&](Node v, const std::string& p) {
            ScheduleConfig& c = s.Schedule;
            return d.Mapping(v, p,
                             {{"onCalendar", sos(&c.OnCalendar)},
                              {"onStartupDelay", dur(&c.OnStartupDelay)},
                              {"onTriggerDelay", dur(&c.OnTriggerDelay)},
                              {"onStoppedDelay", dur(&c.OnStoppedDelay)},
                              {"randomizedDelay", [&](Node v, const std::string& p) {
                                 return d.Delay(v, p, &c.RandomizedDelay);
                               }}});
          }},
         {"exec",
          [&](Node v, const std::string& p) {
            // Passing the address of RuntimeMaxSec is what makes runtimeMax a known key for
            // timers.
            return DecodeExec(d, v, p, &s.Exec, &s.Exec.RuntimeMaxSec);
          }},
         {"behavior",
          [&](Node v, const std::string& p) {
            BehaviorConfig& b = s.Behavior;
            return d.Mapping(
                v, p,
                {{"concurrent",
                  [&](Node v, const std::string& p) { return d.Bool(v, p, &b.Concurrent); }},
                 {"maxInstances", integer(&b.MaxInstances)},
                 {"queueDepth", integer(&b.QueueDepth)}});
          }},
         {"conditions",
          [&](Node v, const std::string& p) {
            ConditionsConfig& c = s.Conditions;
            return d.Mapping(v, p,
                             {{"pathExists", sos(&c.PathExists)},
                              {"pathNotExists", sos(&c.PathNotExists)},
                              {"fileNotEmpty", sos(&c.FileNotEmpty)},
                              {"directoryNotEmpty", sos(&c.DirectoryNotEmpty)}});
          }},
         {"logging", [&](Node v, const std::string& p) {
            TimerLogging& lg = s.Logging;
            // captureOutput goes through OptBool, so a file that leaves it out can be told from
            // one that says false.
            return d.Mapping(
                v, p,
                {{"level", text(&lg.Level)}, {"captureOutput", [&](Node v, const std::string& p) {
                                                return d.OptBool(v, p, &lg.CaptureOutput);
                                              }}});
          }}});
  };
  return d.Mapping(
      root, "",
      {{"apiVersion", text(&f->APIVersion)},
       {"kind", text(&f->Kind)},
       {"metadata",
        [&](Node v, const std::string& p) { return DecodeMetadata(d, v, p, &f->Metadata); }},
       {"spec", spec}});
}

// Decodes the first document with decode_root, then insists that no second
// document follows.
template <class T, class Fn>
Error DecodeYAML(std::string_view data, T* out, Fn decode_root) {
  yaml::Parser parser(data);
  Result<std::unique_ptr<yaml::Document>> first = parser.Next();
  if (!first.ok()) {
    // The end of input at the first read means there was no document at all. It is wrapped with
    // %w, so callers can still test for ErrEOF().
    if (Is(first.error(), ErrEOF())) {
      return Errorf("decode YAML: no document in the file (it is empty or holds only comments): %w",
                    first.error());
    }
    return Errorf("decode YAML: %w", first.error());
  }
  // Without a root node nothing is decoded and *out stays as it was, but the check for a second
  // document still runs.
  if (Node root = (*first)->root()) {
    Decoder d(data.size());
    if (Error err = decode_root(d, root, out)) return Errorf("decode YAML: %w", err);
  }
  // The record holds copies of what it needs: the tree goes before the
  // rest of the input is read.
  first->reset();
  Result<std::unique_ptr<yaml::Document>> second = parser.Next();
  // Any second document is refused, even one that is just "---". By then *out already holds the
  // first one.
  if (second.ok()) return ErrMultipleDocuments();
  // The end of input is the success case here. Anything else, such as a syntax error after the
  // first document, fails the whole call.
  if (Is(second.error(), ErrEOF())) return Error();
  return Errorf("decode YAML: %w", second.error());
}

}  // namespace

// *out should be freshly constructed: absent and null keys do not reset their fields, so old
// values would show through. After an error it may be partly filled.
Error DecodeServiceFile(std::string_view data, ServiceFile* out) {
  return DecodeYAML(data, out, DecodeServiceRoot);
}

Error DecodeTimerFile(std::string_view data, TimerFile* out) {
  return DecodeYAML(data, out, DecodeTimerRoot);
}

}  // namespace hux::config
