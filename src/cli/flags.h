// Command-line options ("flags") and the option parser.
//
// A FlagSet holds the options one command defines: switches (bool) and text
// options (string), each with a long name and an optional one-letter form.
// Each option writes into a variable: one the caller binds (BoolVar,
// StringVar) or one the option owns (Bool, String). Defining an option sets
// its variable to the default at once.
//
// ParseFlags walks an argument list against a set of options in the usual
// GNU style:
//   --name=value, --name value, --name= (an explicit empty value)
//   --switch, --switch=true|false
//   -x value, -xvalue, -x=value, and grouped switches -abc
//   options and positional arguments in any order; everything after the
//   first "--" is positional; "-" alone is positional.
// Errors read "unknown flag: --x", "unknown shorthand flag: 'c' in -c",
// "flag needs an argument: --config", "flag needs an argument: 'c' in -c",
// "bad flag syntax: ---x" and
// "invalid argument \"x\" for \"--live\" flag: invalid syntax".
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hux::cli {

class Flag {
 public:
  enum class Kind { kBool, kString };

  const std::string& Name() const { return name_; }
  char Shorthand() const { return shorthand_; }  // 0: none
  const std::string& Usage() const { return usage_; }
  Kind GetKind() const { return kind_; }
  bool IsBool() const { return kind_ == Kind::kBool; }
  // Whether the option was given on the command line.
  bool Changed() const { return changed_; }
  // The default as text ("false", "" or the text default).
  const std::string& DefValue() const { return def_value_; }
  // The current value as text.
  std::string ValueText() const;
  // The value's type name as help shows it: "" for switches, "string".
  std::string_view TypeName() const { return IsBool() ? "" : "string"; }

  // Sets the value from its text form and marks the option changed. A
  // switch accepts 1, t, T, true, TRUE, True, 0, f, F, false, FALSE, False.
  Error Set(std::string_view value);

  bool BoolValue() const { return bool_ ? *bool_ : false; }
  const std::string& StringValue() const;

 private:
  friend class FlagSet;
  Flag() = default;

  std::string name_;
  char shorthand_ = 0;
  std::string usage_;
  Kind kind_ = Kind::kBool;
  std::string def_value_;
  bool changed_ = false;
  bool* bool_ = nullptr;           // where a switch writes
  std::string* string_ = nullptr;  // where a text option writes
  bool own_bool_ = false;          // storage of Bool()
  std::string own_string_;         // storage of String()
};

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define options. A name (or one-letter form) defined twice in one set is
  // a programming error and aborts. shorthand 0 means none.
  Flag* BoolVarP(bool* p, std::string name, char shorthand, bool def, std::string usage);
  Flag* BoolVar(bool* p, std::string name, bool def, std::string usage) {
    return BoolVarP(p, std::move(name), 0, def, std::move(usage));
  }
  Flag* StringVarP(std::string* p, std::string name, char shorthand, std::string def,
                   std::string usage);
  Flag* StringVar(std::string* p, std::string name, std::string def, std::string usage) {
    return StringVarP(p, std::move(name), 0, std::move(def), std::move(usage));
  }
  // Options with storage of their own; the pointer lives as long as the set.
  const bool* Bool(std::string name, char shorthand, bool def, std::string usage);
  const std::string* String(std::string name, char shorthand, std::string def, std::string usage);

  Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(char c) const;
  bool Empty() const { return flags_.empty(); }
  // In definition order.
  std::vector<Flag*> All() const;

 private:
  Flag* Add(std::unique_ptr<Flag> f);
  std::vector<std::unique_ptr<Flag>> flags_;
};

// The options in force for one parse: the first option of a name (or
// one-letter form) wins, so a command's own options shadow inherited ones.
class FlagView {
 public:
  void Add(Flag* f);
  void AddAll(const FlagSet& set);
  Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(char c) const;
  const std::vector<Flag*>& Flags() const { return flags_; }

 private:
  std::vector<Flag*> flags_;
};

// Parses args against the options of view, setting each option given, and
// returns the positional arguments in order, or the first error. The words
// after an error are parsed all the same (an unknown option counts as
// standing alone), so an option given later, such as -h, is still set.
Result<std::vector<std::string>> ParseFlags(const FlagView& view,
                                            std::span<const std::string> args);

// The option table of help output: one line per option, sorted by name,
//   "  -v, --version          Print version information"
//   "      --config string    Config directory"
// usage texts aligned three columns past the longest left part. A text
// default that is not empty is shown as (default "x"), a switch that is on by
// default as (default true).
std::string FlagUsages(std::vector<Flag*> flags);

}  // namespace hux::cli
