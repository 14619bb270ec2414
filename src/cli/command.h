// Commands of a command-line program: a tree of Command records, each with
// its help texts, options, argument check and run step, and Execute, which
// picks the command an argument list names, parses its options, checks its
// positional arguments and runs it.
//
// Behaviour:
// - The first word that is not an option names a subcommand when the current
//   command has one of that name; options may stand before and after it. A
//   root with subcommands refuses any other first word with
//   "unknown command \"x\" for \"huxctl\"".
// - A command's options are its own (Flags) plus the PersistentFlags of
//   itself and every ancestor; an own option shadows an inherited one.
// - Every command gets -h/--help. Help (the long text, else the short one,
//   then the generated usage with the option list) goes to the output, and
//   Execute returns success, whatever else is given: positional arguments,
//   other options, options the parser rejects. Only an option standing where
//   a word is data is no help request: after "--", or as the value of a text
//   option (--config -h).
// - A root with subcommands also gets the commands "help [command]" and
//   "completion bash|zsh|fish".
// - A command without a run step prints its help.
// - The argument check runs after option parsing; when none is set, any
//   arguments are accepted (except the unknown-command rule above).
// - On failure the error is returned. Unless silenced (SilenceErrors /
//   SilenceUsage on the failing command or an ancestor) "Error: <text>" and
//   the usage are also written to the error output.
// - Every run step receives the context given to ExecuteContext (Background
//   by default) through Command::Context().
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cli/flags.h"

namespace hux::cli {

class Command;

// Receives output text. The defaults write to standard output and error.
using Writer = std::function<void(std::string_view)>;
// A Writer that appends to *s (which must outlive it).
Writer StringWriter(std::string* s);

using RunFunc = std::function<Error(Command& cmd, const std::vector<std::string>& args)>;
using ArgsFunc = std::function<Error(const Command& cmd, const std::vector<std::string>& args)>;

// Argument checks.
ArgsFunc NoArgs();                   // "unknown command %q for %q"
ArgsFunc ArbitraryArgs();            // anything
ArgsFunc ExactArgs(int n);           // "accepts %d arg(s), received %d"
ArgsFunc MinimumNArgs(int n);        // "requires at least %d arg(s), only received %d"
ArgsFunc MaximumNArgs(int n);        // "accepts at most %d arg(s), received %d"
ArgsFunc RangeArgs(int lo, int hi);  // "accepts between %d and %d arg(s), received %d"

class Command {
 public:
  // use: the name, then optionally an argument synopsis ("show-service <name>").
  explicit Command(std::string use, std::string short_help = "");
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string use;
  std::string short_help;
  std::string long_help;
  std::string example;  // shown under "Examples:" in the usage
  ArgsFunc args;        // empty: see the header comment
  RunFunc run;          // empty: the command prints its help
  bool silence_errors = false;
  bool silence_usage = false;
  bool hidden = false;  // left out of help listings and completion

  // Adds a subcommand and returns it.
  Command* AddCommand(std::unique_ptr<Command> child);

  FlagSet& Flags() { return flags_; }
  FlagSet& PersistentFlags() { return persistent_flags_; }
  // Lookup among the options in force for this command (own, then inherited).
  Flag* LookupFlag(std::string_view name) const;
  bool GetBool(std::string_view name) const;
  std::string GetString(std::string_view name) const;
  bool Changed(std::string_view name) const;

  // The first word of use.
  std::string Name() const;
  // The names from the root down, joined by blanks: "huxctl show-service".
  std::string CommandPath() const;
  // The parent's path and use, plus " [flags]" when the command has options.
  std::string UseLine() const;
  Command* Parent() const { return parent_; }
  const Command* Root() const;
  Command* Root();
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  Command* FindChild(std::string_view name) const;
  bool Runnable() const { return static_cast<bool>(run); }
  bool HasAvailableSubCommands() const;

  // The context of the current execution (Background outside one).
  hux::Context Context() const;

  void SetOut(Writer w) { out_ = std::move(w); }
  void SetErr(Writer w) { err_ = std::move(w); }
  // Writes to this command's output (or the nearest ancestor's, else stdout).
  void Print(std::string_view text) const;
  void PrintErr(std::string_view text) const;

  std::string HelpText() const;
  std::string UsageText() const;

  // Runs the command that args names (args excludes the program name).
  // Call on the root.
  Error Execute(const std::vector<std::string>& args);
  Error ExecuteContext(const hux::Context& ctx, const std::vector<std::string>& args);

  // The command args names and the arguments left for it; an error for an
  // unknown first word under a root with subcommands.
  Result<std::pair<Command*, std::vector<std::string>>> Find(std::vector<std::string> args);

  // The options in force for this command: own, own persistent, inherited.
  FlagView MergedFlags() const;
  // Options defined by this command (own and own persistent).
  std::vector<Flag*> LocalFlags() const;
  // Persistent options of the ancestors that this command does not shadow.
  std::vector<Flag*> InheritedFlags() const;

 private:
  void InitDefaults();  // help options, help and completion commands
  void InitHelpFlags();
  Error ExecuteFound(const std::vector<std::string>& args);
  bool Silenced(bool errors) const;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet flags_;
  FlagSet persistent_flags_;
  bool help_flag_ = false;  // storage of -h/--help
  hux::Context ctx_;
  Writer out_;
  Writer err_;
};

// Shell completion scripts for the tree under root (root's name is the
// program name). Used by the completion command.
std::string BashCompletion(const Command& root);
std::string ZshCompletion(const Command& root);
std::string FishCompletion(const Command& root);

}  // namespace hux::cli
