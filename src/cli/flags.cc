/*
 * Binds command-line options to variables, parses argument lists into those variables and prints
 * the help table. BoolVarP and StringVarP write the default at once and hand the Flag to a
 * FlagSet, which owns it. A FlagView borrows raw pointers from one or more sets, so the sets must
 * outlive it. ParseFlags looks each option up in the view and stores its value through Flag::Set,
 * which also marks the option as given.
 */
#include "cli/flags.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"

namespace hux::cli {

namespace {

// The accepted spellings of a switch value.
bool ParseBoolText(std::string_view v, bool* out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto t : kTrue) {
    // The comma operator stores the result first and then makes true the return value.
    if (v == t) return *out = true, true;
  }
  for (auto f : kFalse) {
    if (v == f) return *out = false, true;
  }
  // *out is left as it was when no spelling matches; matching is by exact case, so "tRUE" is
  // refused.
  return false;
}

[[noreturn]] void DefinitionFault(std::string_view what, std::string_view name) {
  // A string_view need not end in a NUL byte, so each text is printed with an explicit length.
  std::fprintf(stderr, "cli: %.*s %.*s defined twice\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(name.size()), name.data());
  std::abort();
}

// How an option is named in messages: "-v, --version" or "--config".
std::string DisplayName(const Flag& f) {
  if (f.Shorthand() != 0) return Format("-%s, --%s", std::string(1, f.Shorthand()), f.Name());
  return "--" + f.Name();
}

Error SetValue(Flag* f, std::string_view value) {
  // An Error tests true when it holds a failure. "--live=yes" ends up as: invalid argument "yes"
  // for "-l, --live" flag: invalid syntax.
  if (Error err = f->Set(value)) {
    return Errorf("invalid argument %q for %q flag: %v", value, DisplayName(*f), err);
  }
  return Error();
}

}  // namespace

std::string Flag::ValueText() const {
  if (IsBool()) return BoolValue() ? "true" : "false";
  return StringValue();
}

const std::string& Flag::StringValue() const {
  // The function returns a reference, so a switch, whose string_ is null, needs an empty string
  // that outlives the call.
  static const std::string kEmpty;
  return string_ ? *string_ : kEmpty;
}

Error Flag::Set(std::string_view value) {
  if (IsBool()) {
    // Parsed into a local, so a refused text changes neither the bound variable nor changed_.
    bool b = false;
    if (!ParseBoolText(value, &b)) return NewError("invalid syntax");
    *bool_ = b;
  } else {
    string_->assign(value);
  }
  // Reached only on success. An empty text value counts as given too, which tells "--kind=" apart
  // from no option at all.
  changed_ = true;
  return Error();
}

Flag* FlagSet::Add(std::unique_ptr<Flag> f) {
  // Both lookups must run before the push below, or the new option would find itself and abort.
  if (Lookup(f->name_) != nullptr) DefinitionFault("flag", f->name_);
  if (f->shorthand_ != 0 && LookupShorthand(f->shorthand_) != nullptr) {
    DefinitionFault("shorthand", std::string(1, f->shorthand_));
  }
  flags_.push_back(std::move(f));
  // The vector holds unique_ptrs, so this pointer stays valid when later definitions make the
  // vector grow.
  return flags_.back().get();
}

Flag* FlagSet::BoolVarP(bool* p, std::string name, char shorthand, bool def, std::string usage) {
  // The constructor is private and open to FlagSet as a friend; std::make_unique could not call
  // it.
  std::unique_ptr<Flag> f(new Flag());
  f->name_ = std::move(name);
  f->shorthand_ = shorthand;
  f->usage_ = std::move(usage);
  f->kind_ = Flag::Kind::kBool;
  f->def_value_ = def ? "true" : "false";
  // own_bool_ lies inside the heap object, so its address survives the move of f into the set.
  f->bool_ = p ? p : &f->own_bool_;
  *f->bool_ = def;
  return Add(std::move(f));
}

Flag* FlagSet::StringVarP(std::string* p, std::string name, char shorthand, std::string def,
                          std::string usage) {
  std::unique_ptr<Flag> f(new Flag());
  f->name_ = std::move(name);
  f->shorthand_ = shorthand;
  f->usage_ = std::move(usage);
  f->kind_ = Flag::Kind::kString;
  // Copied here because def is moved from two lines below; swapping the two would lose the default
  // text.
  f->def_value_ = def;
  f->string_ = p ? p : &f->own_string_;
  *f->string_ = std::move(def);
  return Add(std::move(f));
}

const bool* FlagSet::Bool(std::string name, char shorthand, bool def, std::string usage) {
  return BoolVarP(nullptr, std::move(name), shorthand, def, std::move(usage))->bool_;
}

const std::string* FlagSet::String(std::string name, char shorthand, std::string def,
                                   std::string usage) {
  return StringVarP(nullptr, std::move(name), shorthand, std::move(def), std::move(usage))->string_;
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name_ == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::LookupShorthand(char c) const {
  // Options without a one-letter form store 0, so searching for 0 would return the first of those.
  if (c == 0) return nullptr;
  for (const auto& f : flags_) {
    if (f->shorthand_ == c) return f.get();
  }
  return nullptr;
}

std::vector<Flag*> FlagSet::All() const {
  std::vector<Flag*> out;
  out.reserve(flags_.size());
  for (const auto& f : flags_) out.push_back(f.get());
  return out;
}

void FlagView::Add(Flag* f) {
  // A later option of the same name is dropped whole, its one-letter form included. Sets must
  // therefore be added in order of precedence, a command's own before inherited ones.
  if (Lookup(f->Name()) != nullptr) return;
  flags_.push_back(f);
}

void FlagView::AddAll(const FlagSet& set) {
  for (Flag* f : set.All()) Add(f);
}

Flag* FlagView::Lookup(std::string_view name) const {
  for (Flag* f : flags_) {
    if (f->Name() == name) return f;
  }
  return nullptr;
}

Flag* FlagView::LookupShorthand(char c) const {
  if (c == 0) return nullptr;
  // A one-letter form belongs to the first option that claims it.
  for (Flag* f : flags_) {
    if (f->Shorthand() == c) return f;
  }
  return nullptr;
}

Result<std::vector<std::string>> ParseFlags(const FlagView& view,
                                            std::span<const std::string> args) {
  std::vector<std::string> positional;
  // The first error is the result, but the words after it are still parsed:
  // an option given later (-h above all) is set all the same. An unknown
  // option is taken to stand alone, as getopt does.
  Error first;
  // Takes the outcome of a step whether it failed or not: a success is ignored, and so is a
  // failure after the first.
  auto fail = [&first](Error err) {
    if (err && !first) first = std::move(err);
  };
  size_t i = 0;
  while (i < args.size()) {
    // i now points past this word, so args[i++] further down takes the following word as a value,
    // even one that looks like an option: "--config --live" sets config to "--live".
    const std::string& arg = args[i++];
    if (arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);  // a word, "-" or ""
      continue;
    }
    if (arg == "--") {
      // i is already past the "--", which is dropped; a second "--" is copied like the other
      // words.
      positional.insert(positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i),
                        args.end());
      break;
    }
    if (arg[1] == '-') {
      // --name, --name=value, --name value
      std::string_view body = std::string_view(arg).substr(2);
      if (body.empty() || body[0] == '-' || body[0] == '=') {
        fail(Errorf("bad flag syntax: %s", arg));
        continue;
      }
      // The first "=" splits, so "--config=a=b" gives the name config and the value "a=b". Without
      // one, eq is npos and name is the whole body.
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      Flag* f = view.Lookup(name);
      if (f == nullptr) {
        fail(Errorf("unknown flag: --%s", name));
      } else if (eq != std::string_view::npos) {
        fail(SetValue(f, body.substr(eq + 1)));
      } else if (f->IsBool()) {
        // A switch does not take the next word: in "--live false", "false" stays positional.
        fail(SetValue(f, "true"));
      } else if (i < args.size()) {
        fail(SetValue(f, args[i++]));
      } else {
        fail(Errorf("flag needs an argument: %s", arg));
      }
      continue;
    }
    // One-letter forms, possibly grouped: -abc, -xvalue, -x=value, -x value.
    std::string_view shorts = std::string_view(arg).substr(1);
    // Eats the group from the left. For "-vkhook", v is a switch and is removed alone; k takes
    // text, so the remaining "hook" is its value and ends the group.
    while (!shorts.empty()) {
      char c = shorts[0];
      Flag* f = view.LookupShorthand(c);
      if (f == nullptr) {
        fail(Errorf("unknown shorthand flag: %q in -%s", c, shorts));
        // Only the unknown letter is dropped, so the letters after it are still set. The message
        // shows what was left at that point: "-vxl" reports 'x' in -xl.
        shorts.remove_prefix(1);
      } else if (shorts.size() > 2 && shorts[1] == '=') {
        // This form is tested before IsBool so that a switch can be given a value too, as in
        // "-l=true".
        fail(SetValue(f, shorts.substr(2)));
        shorts = {};
      } else if (f->IsBool()) {
        fail(SetValue(f, "true"));
        shorts.remove_prefix(1);
      } else if (shorts.size() > 1) {
        fail(SetValue(f, shorts.substr(1)));
        shorts = {};
      } else if (i < args.size()) {
        fail(SetValue(f, args[i++]));
        shorts = {};
      } else {
        fail(Errorf("flag needs an argument: %q in -%s", c, shorts));
        shorts = {};
      }
    }
  }
  // A failure discards the positional words, but options that were set keep their new values.
  if (first) return first;
  return positional;
}

std::string FlagUsages(std::vector<Flag*> flags) {
  // flags is a copy of the pointers, so sorting it leaves the caller's order alone.
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->Name() < b->Name(); });
  std::vector<std::string> left;
  size_t width = 0;
  for (const Flag* f : flags) {
    std::string l = f->Shorthand() != 0
                        ? Format("  -%s, --%s", std::string(1, f->Shorthand()), f->Name())
                        : "      --" + f->Name();
    if (!f->IsBool()) {
      l += ' ';
      l += f->TypeName();
    }
    // The left parts are collected in a first pass because the padding of each line depends on the
    // widest of them.
    width = std::max(width, l.size());
    left.push_back(std::move(l));
  }
  std::string out;
  for (size_t k = 0; k < flags.size(); ++k) {
    const Flag* f = flags[k];
    std::string usage = f->Usage();
    if (f->IsBool()) {
      if (f->DefValue() == "true") usage += " (default true)";
    } else if (!f->DefValue().empty()) {
      usage += Format(" (default %q)", f->DefValue());
    }
    // Continuation lines of a usage text stay in the usage column.
    std::string indent = "\n";
    indent.append(width + 3, ' ');
    std::string body;
    for (char ch : usage) {
      if (ch == '\n') {
        body += indent;
      } else {
        body += ch;
      }
    }
    out += left[k];
    // With a widest part of 21 characters ("      --config string"), the 15 of "  -v, --version"
    // get 21 - 15 + 3 = 9 blanks, so usage texts start at column 24, the same width + 3 used for
    // continuation lines.
    out.append(width - left[k].size() + 3, ' ');
    out += body;
    out += '\n';
  }
  return out;
}

}  // namespace hux::cli
