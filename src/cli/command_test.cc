/*
 * Runs argument lists through small command trees and checks which run step was reached, with
 * which arguments and context, what was printed and what error came back. Most tests use the Tree
 * fixture, whose options, run steps and writers store what happens in its own fields, to be
 * compared after Run returns. Those fields are not cleared between runs, so the table tests build
 * a new Tree for each case. ASSERT guards what later lines depend on, while EXPECT lets the
 * remaining checks go on.
 */
#include "cli/command.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace hux::cli {
namespace {

// A client-like tree: a root with inherited --config/--run-dir and its own
// --version, and subcommands with argument checks and options of their own.
struct Tree {
  // Owns the whole tree. The options and writers hold addresses of the fields below and the run
  // steps capture this, so a Tree must stay where it was built.
  std::unique_ptr<Command> root;
  // The writers append, so the text of several runs on one Tree would accumulate here.
  std::string out, err;
  std::string config, run_dir;
  bool version = false;
  // What the last run step saw.
  std::string ran;
  // Meaningful only when ran is not empty: an empty ran means no run step was reached.
  std::vector<std::string> ran_args;
  // Bound to --live of both list-services and show-service, so it tells that the option was given
  // but not to which command.
  bool live = false;
  std::string kind;
  // A copy that stays after the run step returns, which lets a test cancel the context afterwards
  // and look at it again.
  Context seen_ctx;

  Tree() {
    root = std::make_unique<Command>("huxctl", "huxctl - test CLI");
    root->long_help = "huxctl - test CLI\n\nA tool.\n";
    // Silencing on the root covers the subcommands too, so tests read the returned error and can
    // expect both outputs to stay empty.
    root->silence_errors = true;
    root->silence_usage = true;
    root->SetOut(StringWriter(&out));
    root->SetErr(StringWriter(&err));
    // An own option of the root, unlike the two persistent ones below: "list-services --version"
    // is an unknown flag, while "list-services --config /c" is accepted.
    root->Flags().BoolVarP(&version, "version", 'v', false, "Print version information");
    root->PersistentFlags().StringVar(&config, "config", "", "Config directory");
    root->PersistentFlags().StringVar(&run_dir, "run-dir", "", "Runtime directory");
    // With a run step on the root, an empty argument list records "root"; without one it would
    // print the help.
    root->run = Recorder("root");

    auto list = std::make_unique<Command>("list-services", "List all configured services");
    list->Flags().BoolVar(&live, "live", false, "Query huxd for runtime status");
    list->run = Recorder("list-services");
    root->AddCommand(std::move(list));

    auto show =
        std::make_unique<Command>("show-service <name>", "Show detailed service information");
    show->args = ExactArgs(1);
    show->Flags().BoolVar(&live, "live", false, "Query huxd for runtime status");
    show->run = Recorder("show-service");
    root->AddCommand(std::move(show));

    auto log = std::make_unique<Command>("log <level> <message>", "Send a log message to huxd");
    // A minimum rather than an exact count lets an unquoted message span several words: "log info
    // hello world" passes with three arguments.
    log->args = MinimumNArgs(2);
    log->run = Recorder("log");
    root->AddCommand(std::move(log));

    auto procs = std::make_unique<Command>("list-processes", "List all tracked processes");
    procs->Flags().StringVar(&kind, "kind", "", "Filter by kind: service|timer|hook|other");
    procs->run = Recorder("list-processes");
    root->AddCommand(std::move(procs));
  }

  // The name is captured by value because the returned function outlives this call. The default
  // Error it returns converts to false, which means success.
  RunFunc Recorder(std::string name) {
    return [this, name](Command& cmd, const std::vector<std::string>& args) {
      ran = name;
      ran_args = args;
      seen_ctx = cmd.Context();
      return Error();
    };
  }

  // Takes the words after the program name and supplies no context, so run steps see Background.
  Error Run(std::vector<std::string> args) { return root->Execute(args); }
};

TEST(Command, FindsSubcommandsAmongOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string ran;
    std::vector<std::string> ran_args;
    std::string config;
  };
  const Case cases[] = {
      {{}, "root", {}, ""},
      {{"list-services"}, "list-services", {}, ""},
      // Inherited options before or after the command name, with the value
      // as a separate word (which must not be taken for a command name).
      {{"--config", "list-services", "show-service", "web"},
       "show-service",
       {"web"},
       "list-services"},
      {{"--config=/c", "show-service", "web"}, "show-service", {"web"}, "/c"},
      {{"show-service", "web", "--config", "/c"}, "show-service", {"web"}, "/c"},
      // A local option of the subcommand before its name.
      {{"--live", "list-services"}, "list-services", {}, ""},
      {{"log", "info", "hello", "world"}, "log", {"info", "hello", "world"}, ""},
      {{"log", "--", "info", "--live"}, "log", {"info", "--live"}, ""},
      // Only the first word can name a command.
      {{"show-service", "log"}, "show-service", {"log"}, ""},
      // After "--" nothing names a command; the root accepts the words.
      {{"--", "list-services"}, "root", {"list-services"}, ""},
  };
  for (const Case& c : cases) {
    // With a shared Tree, a case that reached no run step would still show the ran and ran_args of
    // the case before it.
    Tree t;
    Error err = t.Run(c.args);
    ASSERT_FALSE(err) << testing::PrintToString(c.args) << ": " << err.Text();
    EXPECT_EQ(t.ran, c.ran) << testing::PrintToString(c.args);
    EXPECT_EQ(t.ran_args, c.ran_args) << testing::PrintToString(c.args);
    EXPECT_EQ(t.config, c.config) << testing::PrintToString(c.args);
    EXPECT_EQ(t.err, "") << testing::PrintToString(c.args);
  }
}

TEST(Command, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The cases fail at different stages: finding the command, parsing options, then checking
  // arguments. In "--config /c x" the word /c is consumed as the option's value, so x is the first
  // word and the one refused.
  const Case cases[] = {
      {{"x"}, "unknown command \"x\" for \"huxctl\""},
      {{"--config", "/c", "x"}, "unknown command \"x\" for \"huxctl\""},
      {{"show-service"}, "accepts 1 arg(s), received 0"},
      {{"show-service", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"log", "info"}, "requires at least 2 arg(s), only received 1"},
      {{"list-services", "--x"}, "unknown flag: --x"},
      {{"list-services", "-c"}, "unknown shorthand flag: 'c' in -c"},
      {{"list-processes", "--kind"}, "flag needs an argument: --kind"},
      {{"list-services", "--config"}, "flag needs an argument: --config"},
      // --version belongs to the root alone, --live to two commands only.
      {{"list-services", "--version"}, "unknown flag: --version"},
      {{"--live"}, "unknown flag: --live"},
  };
  for (const Case& c : cases) {
    Tree t;
    Error err = t.Run(c.args);
    ASSERT_TRUE(err) << testing::PrintToString(c.args);
    EXPECT_EQ(err.Text(), c.error) << testing::PrintToString(c.args);
    // Shows that the failure came before the run step, not from it.
    EXPECT_EQ(t.ran, "") << testing::PrintToString(c.args);
    // Silenced on the root: nothing is printed for any command.
    EXPECT_EQ(t.out + t.err, "") << testing::PrintToString(c.args);
  }
}

TEST(Command, UnsilencedErrorsPrintErrorAndUsage) {
  Tree t;
  // Clearing the root's two switches is enough, since show-service keeps its own at the default of
  // false.
  t.root->silence_errors = false;
  t.root->silence_usage = false;
  Error err = t.Run({"show-service"});
  ASSERT_TRUE(err);
  // rfind with position 0 matches only at the start, so this is a prefix test; the option list
  // after the usage line is not compared.
  EXPECT_EQ(
      t.err.rfind(
          "Error: accepts 1 arg(s), received 0\nUsage:\n  huxctl show-service <name> [flags]\n", 0),
      0u)
      << t.err;
  EXPECT_EQ(t.out, "");
}

TEST(Command, HelpOnEveryCommandWins) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"show-service", "-h"},                // argument check skipped
           {"show-service", "a", "b", "--help"},  // whatever else is given
           {"-v", "--help"},                      // before the run step
           {"help", "show-service"},
           {"show-service", "--help", "--bogus"},  // later errors do not count
           {"show-service", "--bogus", "-h"},      // nor earlier ones
       }) {
    Tree t;
    ASSERT_FALSE(t.Run(args)) << testing::PrintToString(args);
    EXPECT_EQ(t.ran, "") << testing::PrintToString(args);
    // The one case that names no subcommand, so it gets the root's help, which opens with the long
    // text. The other cases all reach show-service and must print identical text.
    if (args[0] == "-v") {
      EXPECT_EQ(t.out.rfind("huxctl - test CLI\n\nA tool.\n\nUsage:\n", 0), 0u) << t.out;
    } else {
      // show-service has no long text, so the short one leads. The root's persistent options
      // appear under "Global Flags", and --version is missing because it is not inherited.
      // Descriptions start three blanks after the longest entry, "--run-dir string".
      EXPECT_EQ(t.out,
                "Show detailed service information\n\n"
                "Usage:\n"
                "  huxctl show-service <name> [flags]\n\n"
                "Flags:\n"
                "  -h, --help   help for show-service\n"
                "      --live   Query huxd for runtime status\n\n"
                "Global Flags:\n"
                "      --config string    Config directory\n"
                "      --run-dir string   Runtime directory\n")
          << testing::PrintToString(args);
    }
  }
  // After "--" a -h is an argument like any other.
  Tree t;
  ASSERT_FALSE(t.Run({"show-service", "--", "-h"}));
  EXPECT_EQ(t.ran, "show-service");
  EXPECT_EQ(t.ran_args, std::vector<std::string>{"-h"});
}

TEST(Command, RootHelpListsCommandsSorted) {
  Tree t;
  ASSERT_FALSE(t.Run({"--help"}));
  // The help and completion commands are listed although Tree never adds them. The root has no
  // ancestors, so its persistent options are sorted in with its own under "Flags" and there is no
  // "Global Flags" part.
  EXPECT_EQ(t.out,
            "huxctl - test CLI\n\nA tool.\n\n"
            "Usage:\n"
            "  huxctl [flags]\n"
            "  huxctl [command]\n\n"
            "Available Commands:\n"
            "  completion     Generate the autocompletion script for the specified shell\n"
            "  help           Help about any command\n"
            "  list-processes List all tracked processes\n"
            "  list-services  List all configured services\n"
            "  log            Send a log message to huxd\n"
            "  show-service   Show detailed service information\n\n"
            "Flags:\n"
            "      --config string    Config directory\n"
            "  -h, --help             help for huxctl\n"
            "      --run-dir string   Runtime directory\n"
            "  -v, --version          Print version information\n\n"
            "Use \"huxctl [command] --help\" for more information about a command.\n");
}

TEST(Command, HelpCommand) {
  {
    Tree t;
    ASSERT_FALSE(t.Run({"help"}));
    EXPECT_EQ(t.out.rfind("huxctl - test CLI\n", 0), 0u);
  }
  {
    Tree t;
    // An unknown topic counts as success. The message and usage go to the error output even though
    // the root is silenced, because no error is returned for the silencing to act on.
    ASSERT_FALSE(t.Run({"help", "nosuch"}));
    EXPECT_EQ(t.out, "");
    EXPECT_EQ(t.err.rfind("Unknown help topic \"nosuch\"\nUsage:\n", 0), 0u) << t.err;
  }
}

TEST(Command, CompletionCommand) {
  {
    Tree t;
    ASSERT_FALSE(t.Run({"completion", "bash"}));
    // The function name is the program name with a leading underscore, plus "_completions".
    EXPECT_NE(t.out.find("complete -F _huxctl_completions huxctl\n"), std::string::npos);
  }
  {
    Tree t;
    ASSERT_FALSE(t.Run({"completion", "zsh"}));
    // The tag must be at the very start, because the zsh completion system looks for it on the
    // first line of a file.
    EXPECT_EQ(t.out.rfind("#compdef huxctl\n", 0), 0u);
  }
  {
    Tree t;
    ASSERT_FALSE(t.Run({"completion", "fish"}));
    EXPECT_NE(t.out.find("complete -c huxctl -f\n"), std::string::npos);
  }
  {
    // No shell named: the completion command's help.
    Tree t;
    ASSERT_FALSE(t.Run({"completion"}));
    EXPECT_NE(t.out.find("Available Commands:\n  bash"), std::string::npos) << t.out;
  }
  {
    // A shell it does not know is an error, with no help printed.
    Tree t;
    Error err = t.Run({"completion", "tcsh"});
    ASSERT_TRUE(err);
    // The path in the message is that of the command refusing the word, here completion and not
    // the root.
    EXPECT_EQ(err.Text(), "unknown command \"tcsh\" for \"huxctl completion\"");
    EXPECT_EQ(t.out.find("Available Commands"), std::string::npos) << t.out;
  }
  {
    Tree t;
    Error err = t.Run({"completion", "bash", "extra"});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "unknown command \"extra\" for \"huxctl completion bash\"");
  }
}

TEST(Command, LeafRootHasNoHelpOrCompletionCommand) {
  Command root("huxd", "huxd - daemon");
  std::string out;
  root.SetOut(StringWriter(&out));
  std::vector<std::string> got;
  root.run = [&](Command&, const std::vector<std::string>& args) {
    got = args;
    return Error();
  };
  // Without subcommands, any word is a positional argument.
  ASSERT_FALSE(root.Execute({"help", "completion"}));
  EXPECT_EQ(got, (std::vector<std::string>{"help", "completion"}));
  // A second Execute on the same tree. The first run printed nothing, so out holds just this help
  // text, which has no "[command]" line and no command list.
  ASSERT_FALSE(root.Execute({"-h"}));
  EXPECT_EQ(out,
            "huxd - daemon\n\nUsage:\n  huxd [flags]\n\nFlags:\n  -h, --help   help for huxd\n");
}

TEST(Command, RunStepGetsTheContext) {
  Tree t;
  auto [ctx, cancel] = WithCancel(Background());
  // Derived from ctx, so it carries the value and also ends when ctx is cancelled.
  Context tagged = WithValue(ctx, "who", std::string("test"));
  ASSERT_FALSE(t.root->ExecuteContext(tagged, {"list-services", "--live"}));
  EXPECT_TRUE(t.live);
  ASSERT_TRUE(t.seen_ctx);
  // ValueAs gives a pointer, so null is ruled out before the next line dereferences it.
  ASSERT_NE(t.seen_ctx.ValueAs<std::string>("who"), nullptr);
  EXPECT_EQ(*t.seen_ctx.ValueAs<std::string>("who"), "test");
  cancel();
  // The context seen by the run step is still tied to the caller's: cancelling after Execute has
  // returned ends the saved copy.
  EXPECT_TRUE(t.seen_ctx.Ended());

  // Without a context of its own the run step sees Background.
  Tree u;
  ASSERT_FALSE(u.Run({"list-services"}));
  ASSERT_TRUE(u.seen_ctx);
  EXPECT_FALSE(u.seen_ctx.Ended());
}

TEST(Command, RunErrorIsReturned) {
  Tree t;
  // Static storage lets the lambda below use it without a capture.
  static const Error kBoom = NewError("boom");
  t.root->FindChild("list-services")->run = [](Command&, const std::vector<std::string>&) {
    return Errorf("list services: %w", kBoom);
  };
  Error err = t.Run({"list-services"});
  // The returned text differs from "boom", but %w keeps the wrapped error, so Is still finds it
  // through the added prefix.
  EXPECT_TRUE(Is(err, kBoom));
  EXPECT_EQ(t.err, "");
}

TEST(Command, ArgumentChecks) {
  // The checks are called directly, without Execute. The command supplies the path "x" that the
  // NoArgs message quotes.
  Command c("x");
  std::vector<std::string> none, one = {"a"}, three = {"a", "b", "c"};
  EXPECT_FALSE(ExactArgs(1)(c, one));
  // Three arguments for a minimum of three: the bound itself is accepted.
  EXPECT_FALSE(MinimumNArgs(3)(c, three));
  EXPECT_FALSE(ArbitraryArgs()(c, three));
  EXPECT_FALSE(NoArgs()(c, none));
  EXPECT_EQ(NoArgs()(c, one).Text(), "unknown command \"a\" for \"x\"");
  EXPECT_EQ(MaximumNArgs(2)(c, three).Text(), "accepts at most 2 arg(s), received 3");
  // Equal bounds leave one valid count, and the message keeps its "between" form even then.
  EXPECT_EQ(RangeArgs(2, 2)(c, one).Text(), "accepts between 2 and 2 arg(s), received 1");
}

}  // namespace
}  // namespace hux::cli
