/*
 * Turns an argument list into a call on one node of a command tree. ExecuteContext starts at the
 * root, adds the default commands and help options, lets Find walk down by the first non-option
 * word at each level, and hands the rest to ExecuteFound, which parses options, answers help
 * requests, checks the positional words and calls run. The context of the running call sits on the
 * root. Persistent options, writers and silence settings are looked up through the parent
 * pointers, so one set on an ancestor also serves its descendants.
 */
#include "cli/command.h"

#include <algorithm>
#include <cstdio>

#include "base/escape.h"
#include "base/format.h"

namespace hux::cli {

namespace {

// With this minimum, "help" is followed by 7 spaces of padding and one separator; a name longer
// than 11 characters widens the column for the whole list.
constexpr size_t kMinNamePadding = 11;

std::string TrimRight(std::string s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' || s.back() == '\r')) {
    s.pop_back();
  }
  return s;
}

void WriteStream(FILE* f, std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), f);
}

// Index of the first word in args that names no option and is no option's
// value, or npos when there is none before "--". Unknown options are taken
// to stand alone; the option parser reports them later.
size_t FirstWord(const FlagView& view, const std::vector<std::string>& args) {
  // With a boolean -v and a valued --out, {"-v", "--out", "f", "run"} gives 3: "f" is skipped as
  // the value of --out.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") return std::string::npos;
    if (a.empty() || a == "-") continue;
    if (a[0] != '-') return i;
    if (a[1] == '-') {
      if (a.find('=') != std::string::npos) continue;
      Flag* f = view.Lookup(std::string_view(a).substr(2));
      if (f != nullptr && !f->IsBool()) ++i;  // its value
      continue;
    }
    std::string_view shorts = std::string_view(a).substr(1);
    for (size_t k = 0; k < shorts.size(); ++k) {
      Flag* f = view.LookupShorthand(shorts[k]);
      if (f == nullptr) break;
      // In "-o=value" the value is part of the same word, so the next word must not be skipped.
      if (k + 1 < shorts.size() && shorts[k + 1] == '=') break;
      if (!f->IsBool()) {
        if (k + 1 == shorts.size()) ++i;  // -x value
        break;                            // -xvalue
      }
    }
  }
  return std::string::npos;
}

// "help" is listed even when hidden or not runnable. Other commands must be visible and lead to
// something that can run.
bool Listed(const Command& c) {
  if (c.Name() == "help") return true;
  return !c.hidden && (c.Runnable() || c.HasAvailableSubCommands());
}

// The pointers are borrowed from c, whose own list keeps the order in which the commands were
// added.
std::vector<const Command*> SortedChildren(const Command& c) {
  std::vector<const Command*> out;
  for (const auto& ch : c.Commands()) out.push_back(ch.get());
  std::sort(out.begin(), out.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return out;
}

std::unique_ptr<Command> NewHelpCommand(const std::string& program) {
  auto help = std::make_unique<Command>("help [command]", "Help about any command");
  help->long_help = "Help provides help for any command in the application.\nSimply type " +
                    program + " help [path to command] for full details.";
  help->run = [](Command& c, const std::vector<std::string>& args) -> Error {
    Command* root = c.Root();
    // Searching from the root makes "help completion bash" show the help of the nested bash
    // command.
    auto found = root->Find(args);
    if (!found.ok()) {
      std::string topic;
      for (const auto& a : args) topic += (topic.empty() ? "" : " ") + a;
      // An unknown topic is answered here with the root's usage and counts as success, so
      // ExecuteContext prints no second message.
      c.PrintErr(Format("Unknown help topic %q\n", topic));
      c.PrintErr(root->UsageText());
      return Error();
    }
    c.Print(found->first->HelpText());
    return Error();
  };
  return help;
}

std::unique_ptr<Command> NewShellCommand(const std::string& program, const std::string& shell,
                                         std::string how_to,
                                         std::string (*script)(const Command&)) {
  auto c = std::make_unique<Command>(shell, "Generate the autocompletion script for " + shell);
  c->long_help = "Generate the autocompletion script for the " + shell + " shell.\n\n" +
                 "To load completions in your current shell session:\n\n" + how_to + "\n";
  (void)program;
  c->args = NoArgs();
  // The script is made from the root when the command runs, so it can cover commands added after
  // this one.
  c->run = [script](Command& cmd, const std::vector<std::string>&) -> Error {
    cmd.Print(script(*cmd.Root()));
    return Error();
  };
  return c;
}

std::unique_ptr<Command> NewCompletionCommand(const std::string& program) {
  auto comp = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell");
  comp->long_help = "Generate the autocompletion script for " + program +
                    " for the specified shell.\n"
                    "See each sub-command's help for details on how to use the generated "
                    "script.\n";
  comp->args = NoArgs();
  comp->AddCommand(NewShellCommand(program, "bash", "\tsource <(" + program + " completion bash)\n",
                                   BashCompletion));
  comp->AddCommand(NewShellCommand(program, "zsh",
                                   "\tsource <(" + program + " completion zsh)\n\n" +
                                       "To load them for every new session, write the output to "
                                       "a file named _" +
                                       program + " in a directory of $fpath.\n",
                                   ZshCompletion));
  comp->AddCommand(NewShellCommand(program, "fish",
                                   "\t" + program + " completion fish | source\n\n" +
                                       "To load them for every new session:\n\n\t" + program +
                                       " completion fish > ~/.config/fish/completions/" + program +
                                       ".fish\n",
                                   FishCompletion));
  return comp;
}

}  // namespace

// The writer keeps only the pointer: the string must outlive it. Successive writes are appended.
Writer StringWriter(std::string* s) {
  return [s](std::string_view text) { s->append(text); };
}

ArgsFunc NoArgs() {
  return [](const Command& cmd, const std::vector<std::string>& args) -> Error {
    if (!args.empty()) return Errorf("unknown command %q for %q", args[0], cmd.CommandPath());
    return Error();
  };
}

ArgsFunc ArbitraryArgs() {
  return [](const Command&, const std::vector<std::string>&) { return Error(); };
}

ArgsFunc ExactArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Error {
    if (static_cast<int>(args.size()) != n) {
      return Errorf("accepts %d arg(s), received %d", n, args.size());
    }
    return Error();
  };
}

ArgsFunc MinimumNArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Error {
    if (static_cast<int>(args.size()) < n) {
      return Errorf("requires at least %d arg(s), only received %d", n, args.size());
    }
    return Error();
  };
}

ArgsFunc MaximumNArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Error {
    if (static_cast<int>(args.size()) > n) {
      return Errorf("accepts at most %d arg(s), received %d", n, args.size());
    }
    return Error();
  };
}

// Both bounds are inclusive: RangeArgs(1, 3) accepts one, two or three words.
ArgsFunc RangeArgs(int lo, int hi) {
  return [lo, hi](const Command&, const std::vector<std::string>& args) -> Error {
    int got = static_cast<int>(args.size());
    if (got < lo || got > hi) {
      return Errorf("accepts between %d and %d arg(s), received %d", lo, hi, got);
    }
    return Error();
  };
}

Command::Command(std::string use_text, std::string short_text)
    : use(std::move(use_text)), short_help(std::move(short_text)) {}

// Takes ownership of the child. The returned pointer stays valid when more children are added,
// because the vector moves the unique_ptrs and not the commands. The child points back at this
// command, which must therefore stay at its address.
Command* Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return children_.back().get();
}

std::string Command::Name() const {
  // Without a space, find gives npos and substr returns the whole text; "help [command]" gives
  // "help".
  size_t sp = use.find(' ');
  return use.substr(0, sp);
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

std::string Command::UseLine() const {
  // The use text already begins with the command's name, so only the parent's path goes in front
  // of it.
  std::string line = parent_ ? parent_->CommandPath() + " " + use : use;
  if (!MergedFlags().Flags().empty() && line.find("[flags]") == std::string::npos) {
    line += " [flags]";
  }
  return line;
}

const Command* Command::Root() const {
  const Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return c;
}

Command* Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return c;
}

Command* Command::FindChild(std::string_view name) const {
  for (const auto& ch : children_) {
    if (ch->Name() == name) return ch.get();
  }
  return nullptr;
}

// A hidden child hides everything below it, since its own children are not looked at.
bool Command::HasAvailableSubCommands() const {
  for (const auto& ch : children_) {
    if (!ch->hidden && (ch->Runnable() || ch->HasAvailableSubCommands())) return true;
  }
  return false;
}

// Outside ExecuteContext the root holds no context, and callers get Background instead.
hux::Context Command::Context() const {
  const Command* root = Root();
  return root->ctx_ ? root->ctx_ : Background();
}

// The view is gathered anew on each call, from this command's options outwards to the root.
// Ancestors contribute only their persistent options; their plain ones stay private to them.
FlagView Command::MergedFlags() const {
  FlagView v;
  v.AddAll(flags_);
  v.AddAll(persistent_flags_);
  for (const Command* p = parent_; p != nullptr; p = p->parent_) v.AddAll(p->persistent_flags_);
  return v;
}

std::vector<Flag*> Command::LocalFlags() const {
  FlagView v;
  v.AddAll(flags_);
  v.AddAll(persistent_flags_);
  return v.Flags();
}

std::vector<Flag*> Command::InheritedFlags() const {
  FlagView local;
  local.AddAll(flags_);
  local.AddAll(persistent_flags_);
  FlagView inherited;
  for (const Command* p = parent_; p != nullptr; p = p->parent_) {
    for (Flag* f : p->persistent_flags_.All()) {
      // An ancestor's option with the name of a local one is left out, so usage does not show it
      // again under "Global Flags".
      if (local.Lookup(f->Name()) == nullptr) inherited.Add(f);
    }
  }
  return inherited.Flags();
}

Flag* Command::LookupFlag(std::string_view name) const { return MergedFlags().Lookup(name); }

// An unknown name, or an option that is not boolean, reads as false.
bool Command::GetBool(std::string_view name) const {
  Flag* f = LookupFlag(name);
  return f != nullptr && f->IsBool() && f->BoolValue();
}

std::string Command::GetString(std::string_view name) const {
  Flag* f = LookupFlag(name);
  return f != nullptr ? f->ValueText() : std::string();
}

bool Command::Changed(std::string_view name) const {
  Flag* f = LookupFlag(name);
  return f != nullptr && f->Changed();
}

// The nearest writer wins: one set on the root catches the output of the whole tree, unless a
// command in between has its own. Standard output is used when none is set.
void Command::Print(std::string_view text) const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->out_) return c->out_(text);
  }
  WriteStream(stdout, text);
}

void Command::PrintErr(std::string_view text) const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->err_) return c->err_(text);
  }
  WriteStream(stderr, text);
}

std::string Command::UsageText() const {
  std::string out = "Usage:";
  bool subs = HasAvailableSubCommands();
  if (Runnable()) out += "\n  " + UseLine();
  if (subs) out += "\n  " + CommandPath() + " [command]";
  if (!example.empty()) out += "\n\nExamples:\n" + example;
  if (subs) {
    std::vector<const Command*> listed;
    // The width is settled over the listed commands first, so that pad - name.size() below cannot
    // wrap around.
    size_t pad = kMinNamePadding;
    for (const Command* ch : SortedChildren(*this)) {
      if (!Listed(*ch)) continue;
      listed.push_back(ch);
      pad = std::max(pad, ch->Name().size());
    }
    out += "\n\nAvailable Commands:";
    for (const Command* ch : listed) {
      std::string name = ch->Name();
      out += "\n  " + name + std::string(pad - name.size(), ' ') + " " + ch->short_help;
    }
  }
  std::vector<Flag*> local = LocalFlags();
  if (!local.empty()) out += "\n\nFlags:\n" + TrimRight(FlagUsages(local));
  std::vector<Flag*> inherited = InheritedFlags();
  if (!inherited.empty()) out += "\n\nGlobal Flags:\n" + TrimRight(FlagUsages(inherited));
  if (subs) {
    out +=
        "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  out += "\n";
  return out;
}

std::string Command::HelpText() const {
  std::string text = TrimRight(long_help.empty() ? short_help : long_help);
  std::string out;
  if (!text.empty()) out = text + "\n\n";
  // This looks at children_ and not at the available ones, so a group whose commands are all
  // hidden still gets its usage text.
  if (Runnable() || !children_.empty()) out += UsageText();
  return out;
}

void Command::InitHelpFlags() {
  FlagView merged = MergedFlags();
  // An existing "help" option, own or inherited, is kept. This also makes a second pass over the
  // tree add nothing.
  if (merged.Lookup("help") == nullptr) {
    // When -h already means something else here, help gets no shorthand, only --help.
    char shorthand = merged.LookupShorthand('h') == nullptr ? 'h' : 0;
    flags_.BoolVarP(&help_flag_, "help", shorthand, false, "help for " + Name());
  }
  for (auto& ch : children_) ch->InitHelpFlags();
}

void Command::InitDefaults() {
  // A command without children gets neither default. The lookups by name let a program supply its
  // own "help" or "completion", and keep repeated Execute calls from adding them twice.
  if (!children_.empty()) {
    if (FindChild("help") == nullptr) AddCommand(NewHelpCommand(Name()));
    if (FindChild("completion") == nullptr) AddCommand(NewCompletionCommand(Name()));
  }
  // Must come after the additions above, so that the default commands get a help option too.
  InitHelpFlags();
}

// Takes args by value and removes each command name it follows. {"--verbose", "completion",
// "bash", "x"}, with a boolean --verbose, ends at bash with {"--verbose", "x"}: options written
// before a command name are left for ExecuteFound to parse.
Result<std::pair<Command*, std::vector<std::string>>> Command::Find(std::vector<std::string> args) {
  Command* c = this;
  for (;;) {
    // The options are merged again at each level, because those of the command reached so far
    // decide which words are option values.
    size_t i = FirstWord(c->MergedFlags(), args);
    if (i == std::string::npos) break;
    Command* child = c->FindChild(args[i]);
    if (child == nullptr) {
      // A root with subcommands and no argument check of its own names a
      // command with its first word.
      if (!c->args && c->parent_ == nullptr && !c->children_.empty()) {
        return Errorf("unknown command %q for %q", args[i], c->CommandPath());
      }
      break;
    }
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
    c = child;
  }
  return std::make_pair(c, std::move(args));
}

// A setting on any ancestor is enough; a descendant cannot turn the message on again.
bool Command::Silenced(bool errors) const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (errors ? c->silence_errors : c->silence_usage) return true;
  }
  return false;
}

Error Command::ExecuteFound(const std::vector<std::string>& args) {
  auto positional = ParseFlags(MergedFlags(), args);
  bool help = GetBool("help");
  // A help request wins over a parse error, so a command line with a bad option can still show
  // help. Past this line a failed parse implies help, and positional must not be read until the
  // help branch has returned.
  if (!positional.ok() && !help) return positional.error();
  // A word that names none of a group's commands is an error, not a request
  // for its help ("completion tcsh").
  if (!help && !Runnable() && !children_.empty() && !positional->empty()) {
    return Errorf("unknown command %q for %q", positional->front(), CommandPath());
  }
  if (help || !Runnable()) {
    Print(HelpText());
    return Error();
  }
  // The conditional makes a temporary, which the const reference keeps alive to the end of the
  // function. No check set means any number of words is accepted.
  const ArgsFunc& check = this->args ? this->args : ArbitraryArgs();
  if (Error err = check(*this, *positional)) return err;
  return run(*this, *positional);
}

Error Command::Execute(const std::vector<std::string>& args) {
  return ExecuteContext(Background(), args);
}

Error Command::ExecuteContext(const hux::Context& ctx, const std::vector<std::string>& args) {
  // Whichever command this is called on, args are read from the root, so they must hold the full
  // path below it.
  if (parent_ != nullptr) return Root()->ExecuteContext(ctx, args);
  InitDefaults();
  ctx_ = ctx ? ctx : Background();
  // Until Find succeeds the root answers for a failure: its usage is shown and its silence
  // settings apply.
  Command* failed = this;
  Error err;
  auto found = Find(args);
  if (!found.ok()) {
    err = found.error();
  } else {
    failed = found->first;
    err = failed->ExecuteFound(found->second);
  }
  // Cleared once the command has returned, so that the tree does not hold on to the caller's
  // context between calls.
  ctx_ = hux::Context();
  if (err) {
    // The text can quote words from the command line, so it goes through EscapeControls before
    // printing. The error returned to the caller keeps its original text, and is returned even
    // when both messages are silenced.
    if (!failed->Silenced(true))
      failed->PrintErr("Error: " + hux::EscapeControls(err.Text()) + "\n");
    if (!failed->Silenced(false)) failed->PrintErr(failed->UsageText());
  }
  return err;
}

}  // namespace hux::cli
