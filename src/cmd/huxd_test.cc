/*
 * Checks the daemon's command line without starting a daemon. Help and parser errors go through
 * Execute, which returns before the run step in those cases; the other tests call Parse and then
 * look at the flags, the getters or huxdOptions. Parsed directories live in globals and the
 * environment belongs to the whole process, so state can pass from one test to the next. Tests
 * that set HUX_ variables therefore unset them at their end.
 */
#include "cmd/huxd.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/flags.h"
#include "version/version.h"

namespace hux::cmd {
namespace {

// A null value removes the variable while "" sets it to empty, so a table can cover both kinds of
// unset.
void SetEnv(const char* name, const char* value) {
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

TEST(HuxdCommand, LongHelp) {
  auto c = NewHuxdCommand();
  std::string out, err;
  c->SetOut(cli::StringWriter(&out));
  c->SetErr(cli::StringWriter(&err));
  // Help wins over everything else, positional arguments included.
  ASSERT_FALSE(c->Execute({"/bin/true", "-h", "--version"}));
  // The long help as written, then its closing newline and the blank line before the generated
  // usage.
  const std::string head =
      "huxd - Huxwell Daemon\n"
      "\n"
      "A daemon that manages services and timers with hooks support.\n"
      "\n"
      "Usage:\n"
      "  huxd [options] [--] [command...]\n"
      "\n"
      "Options:\n"
      "  --version, -v  Print version information\n"
      "\n"
      "Examples:\n"
      "  huxd                           # Run as daemon\n"
      "  huxd --version                 # Print version\n"
      "  huxd -- /bin/sh -c \"...\"       # Run in exec mode\n"
      "\n";
  // Has to stop the test on a mismatch: if out were shorter than head, the substr(head.size())
  // below would throw.
  ASSERT_EQ(out.substr(0, head.size()), head);
  // The comment column of the examples is column 34.
  for (const char* ex : {"  huxd  ", "  huxd --version ", "  huxd -- /bin/sh"}) {
    // The blanks in the patterns pick out the example lines: "  huxd  " with two blanks at its end
    // does not match the usage line "  huxd [options]".
    size_t line = out.find(std::string(ex));
    ASSERT_NE(line, std::string::npos);
    // The offset counts from 0, so 33 characters before the '#' put it in column 34.
    EXPECT_EQ(out.find('#', line) - line, 33u) << ex;
  }
  // Then the generated usage and option list.
  EXPECT_EQ(out.substr(head.size()),
            "Usage:\n"
            "  huxd [flags]\n"
            "\n"
            "Flags:\n"
            "      --config string    Config directory (default /etc/hux, env HUX_CONFIG_DIR)\n"
            "  -h, --help             help for huxd\n"
            "      --run-dir string   Runtime directory (default /run, env HUX_RUN_DIR)\n"
            "  -v, --version          Print version information\n");
  EXPECT_EQ(err, "");
}

TEST(HuxdCommand, ParserErrorsAreReturnedNotPrinted) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // In the first row there is no "--", so -c is read as an option of huxd itself although it
  // follows /bin/sh. All rows fail while parsing, before the run step could start a daemon.
  const Case cases[] = {
      {{"/bin/sh", "-c", "x"}, "unknown shorthand flag: 'c' in -c"},
      {{"--bogus"}, "unknown flag: --bogus"},
      {{"--config"}, "flag needs an argument: --config"},
      {{"--run-dir"}, "flag needs an argument: --run-dir"},
  };
  for (const Case& c : cases) {
    auto cmd = NewHuxdCommand();
    std::string out, err;
    cmd->SetOut(cli::StringWriter(&out));
    cmd->SetErr(cli::StringWriter(&err));
    Error e = cmd->Execute(c.args);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), c.error);
    // Joining both streams checks in one go that neither the error nor the usage was printed.
    EXPECT_EQ(out + err, "");
  }
}

// Parses args with the daemon command's options, as Execute does before the
// run step (which would end the process).
std::vector<std::string> Parse(cli::Command& c, std::vector<std::string> args) {
  auto r = cli::ParseFlags(c.MergedFlags(), args);
  // ASSERT_TRUE returns without a value and so cannot be used in this function. A failed parse is
  // recorded here, and the caller goes on with an empty list.
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : std::vector<std::string>{};
}

// -h/--help prints the help and succeeds whatever else is given; a -h that
// is data (a command's own word after "--", an option's value) is none.
TEST(HuxdCommand, HelpWhateverElseIsGiven) {
  // Each row but the third has its mistake or a missing value around the help flag. In "-xh" the
  // unknown x comes before the h in the same word, and in the last row the final --config lacks
  // its argument. Help must still win and Execute must report success.
  const std::vector<std::string> help_cases[] = {
      {"--bogus", "--help"},
      {"/bin/sh", "-c", "x", "-h"},
      {"-h", "--bogus"},
      {"-xh"},
      {"--version=maybe", "--run-dir", "/r", "--help"},
      {"--config=/c", "-h", "--config"},
  };
  for (const auto& args : help_cases) {
    auto c = NewHuxdCommand();
    std::string out, err;
    c->SetOut(cli::StringWriter(&out));
    c->SetErr(cli::StringWriter(&err));
    EXPECT_FALSE(c->Execute(args)) << testing::PrintToString(args);
    // rfind with position 0 can match only at the start, so this tests that the output begins with
    // the title.
    EXPECT_EQ(out.rfind("huxd - Huxwell Daemon\n", 0), 0u) << testing::PrintToString(args);
    EXPECT_EQ(err, "");
  }
  struct NotHelp {
    std::vector<std::string> args;
    std::vector<std::string> positional;
  };
  // In the first row "--" makes -h an ordinary word. In the second, --config takes -h as its
  // value, which leaves sh as the only positional word.
  const NotHelp data_cases[] = {
      {{"--", "sh", "-h"}, {"sh", "-h"}},
      {{"--config", "-h", "sh"}, {"sh"}},
  };
  for (const NotHelp& d : data_cases) {
    auto c = NewHuxdCommand();
    std::string sink;
    c->SetOut(cli::StringWriter(&sink));
    ASSERT_FALSE(c->Execute({"--help"}));  // adds -h/--help to the command
    // Undoes the --help run above, so that the GetBool check below sees only what Parse set.
    c->LookupFlag("help")->Set("false");
    EXPECT_EQ(Parse(*c, d.args), d.positional) << testing::PrintToString(d.args);
    EXPECT_FALSE(c->GetBool("help")) << testing::PrintToString(d.args);
  }
  // Parsing {"--config", "-h", "sh"} left "-h" in configDir; the globals are emptied so that later
  // tests do not inherit it.
  configDir.clear();
  runDir.clear();
}

// The help's examples, typed as shown, do what their comments say. Each
// example line is split at blanks, with the double quotes of a quoted word
// taken off, as a shell would for these lines.
TEST(HuxdCommand, HelpExamplesDoWhatTheySay) {
  std::string help;
  {
    auto c = NewHuxdCommand();
    c->SetOut(cli::StringWriter(&help));
    ASSERT_FALSE(c->Execute({"--help"}));
  }
  std::map<std::string, std::vector<std::string>> examples;  // comment -> words after "huxd"
  const size_t start = help.find("Examples:\n");
  ASSERT_NE(start, std::string::npos);
  std::istringstream lines(help.substr(start));
  // The examples end at the first blank line. Their heading holds no "# " and is skipped.
  for (std::string line; std::getline(lines, line) && !line.empty();) {
    const size_t hash = line.find("# ");
    if (hash == std::string::npos) continue;
    std::istringstream words(line.substr(0, hash));
    std::vector<std::string> args;
    for (std::string w; words >> w;) {
      // Turns the quoted word "..." into three bare dots. Splitting at blanks comes first, so this
      // works only for quoted words without a blank inside.
      if (w.size() >= 2 && w.front() == '"' && w.back() == '"') w = w.substr(1, w.size() - 2);
      args.push_back(w);
    }
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args.front(), "huxd") << line;
    // The key starts two characters after the hash, past "# ", and the leading huxd is left out of
    // the words.
    examples[line.substr(hash + 2)] = std::vector<std::string>(args.begin() + 1, args.end());
  }
  // Two examples with the same comment would share one key and make this count fail.
  ASSERT_EQ(examples.size(), 3u) << help;

  auto daemon = NewHuxdCommand();
  // The keys must match the help's comments word for word, since operator[] gives an empty list
  // for a key that is not there.
  EXPECT_TRUE(Parse(*daemon, examples["Run as daemon"]).empty());
  EXPECT_FALSE(daemon->GetBool("version"));

  auto version = NewHuxdCommand();
  Parse(*version, examples["Print version"]);
  EXPECT_TRUE(version->GetBool("version"));

  auto exec = NewHuxdCommand();
  // Parse consumes the "--", so huxdOptions gets /bin/sh, -c and the dots, and three words mean
  // exec mode.
  daemon::Options o = huxdOptions(Parse(*exec, examples["Run in exec mode"]));
  EXPECT_TRUE(o.ExecMode);
  EXPECT_EQ(o.Args, (std::vector<std::string>{"/bin/sh", "-c", "..."}));
}

TEST(HuxdCommand, Directories) {
  struct Case {
    std::vector<std::string> args;
    const char* config_env;
    const char* run_env;
    std::string config, run;
  };
  // The rows go through the order of precedence: built-in default, environment over default, empty
  // environment as unset, option over environment. The last row gives both options empty, so the
  // config directory falls to /env/c and, with HUX_RUN_DIR unset, the run directory to /run.
  const Case cases[] = {
      {{}, nullptr, nullptr, "/etc/hux", "/run"},
      {{}, "/env/c", "/env/r", "/env/c", "/env/r"},
      {{}, "", "", "/etc/hux", "/run"},
      {{"--config", "/opt/c", "--run-dir=/opt/r"}, "/env/c", "/env/r", "/opt/c", "/opt/r"},
      // An explicit empty value counts as not given.
      {{"--config=", "--run-dir="}, "/env/c", nullptr, "/env/c", "/run"},
  };
  for (const Case& c : cases) {
    SetEnv("HUX_CONFIG_DIR", c.config_env);
    SetEnv("HUX_RUN_DIR", c.run_env);
    // The command binds its options to the shared globals, so the getters below read what this
    // parse stored.
    auto cmd = NewHuxdCommand();
    Parse(*cmd, c.args);
    EXPECT_EQ(getConfigDir(), c.config);
    EXPECT_EQ(getRunDir(), c.run);
  }
  unsetenv("HUX_CONFIG_DIR");
  unsetenv("HUX_RUN_DIR");
}

TEST(HuxdCommand, OptionsFromArgumentsAndEnvironment) {
  // The environment the tests were started with may hold these variables, and the defaults checked
  // below need them gone.
  unsetenv("HUX_CI");
  unsetenv("HUX_DEBUG");
  unsetenv("HUX_CI_MAX_RESTARTS");
  auto cmd = NewHuxdCommand();
  // Options after positional words still count; "--" ends them.
  std::vector<std::string> pos = Parse(*cmd, {"--", "/bin/sh", "-c", "x"});
  daemon::Options o = huxdOptions(pos);
  EXPECT_EQ(o.Args, (std::vector<std::string>{"/bin/sh", "-c", "x"}));
  EXPECT_TRUE(o.ExecMode);
  // The parser takes the first "--", huxdOptions drops a second one.
  o = huxdOptions(Parse(*cmd, {"--", "--", "/bin/true"}));
  EXPECT_EQ(o.Args, (std::vector<std::string>{"/bin/true"}));
  // The parser takes the first "--" and huxdOptions the second; the third stays as the command
  // word.
  o = huxdOptions(Parse(*cmd, {"--", "--", "--"}));
  EXPECT_EQ(o.Args, (std::vector<std::string>{"--"}));

  o = huxdOptions({});
  EXPECT_FALSE(o.ExecMode);
  EXPECT_TRUE(o.Args.empty());
  EXPECT_FALSE(o.CIMode);
  EXPECT_FALSE(o.Debug);
  EXPECT_EQ(o.CIMaxRestarts, 3);
  // huxdOptions does not set this field or the three after it, so they must still hold the
  // defaults of daemon::Options.
  EXPECT_EQ(o.ShutdownTimeout, Duration(0));
  EXPECT_FALSE(o.Env.has_value());
  EXPECT_FALSE(o.EventCallback);
  EXPECT_EQ(o.HealthSocketPath, "");
  EXPECT_EQ(o.Version.Version, version::Version);
  EXPECT_EQ(o.Version.Commit, version::Commit);
  EXPECT_EQ(o.Version.Branch, version::Branch);
  EXPECT_EQ(o.Version.BuildDate, version::BuildDate);

  setenv("HUX_CI", "Yes", 1);
  setenv("HUX_DEBUG", "TRUE", 1);
  // Zero is a valid limit and must not be mistaken for unset, which would give 3.
  setenv("HUX_CI_MAX_RESTARTS", "0", 1);
  o = huxdOptions({});
  EXPECT_TRUE(o.CIMode);
  EXPECT_TRUE(o.Debug);
  EXPECT_EQ(o.CIMaxRestarts, 0);
  unsetenv("HUX_CI");
  unsetenv("HUX_DEBUG");
  unsetenv("HUX_CI_MAX_RESTARTS");
}

TEST(HuxdCommand, TruthyAndRestartLimit) {
  for (const char* v : {"TRUE", "Yes", "On", "1", "true"}) {
    setenv("HUX_CI", v, 1);
    EXPECT_TRUE(isCIMode()) << v;
  }
  // Near misses: only whole known words count, and the blank in " true" is not trimmed.
  for (const char* v : {"y", "2", "enabled", "", " true"}) {
    setenv("HUX_CI", v, 1);
    EXPECT_FALSE(isCIMode()) << v;
  }
  unsetenv("HUX_CI");
  EXPECT_FALSE(isCIMode());

  struct Case {
    const char* value;
    int64_t want;
  };
  // Three of the large values give 3 by different routes. 9223372036854775808 fails at the sign
  // step, as it fits only as a negative; -9223372036854775808 parses but is below 0;
  // 99999999999999999999 fails the overflow check at its last digit. Blanks and "0x10" fail on a
  // character that is no digit.
  const Case cases[] = {
      {nullptr, 3},
      {"", 3},
      {"0", 0},
      {"-0", 0},
      {"+5", 5},
      {"12", 12},
      {"-1", 3},
      {"abc", 3},
      {" 5", 3},
      {"5 ", 3},
      {"0x10", 3},
      {"+", 3},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 3},
      {"-9223372036854775808", 3},
      {"99999999999999999999", 3},
  };
  for (const Case& c : cases) {
    SetEnv("HUX_CI_MAX_RESTARTS", c.value);
    EXPECT_EQ(getCIMaxRestarts(), c.want) << (c.value ? c.value : "(unset)");
  }
  unsetenv("HUX_CI_MAX_RESTARTS");
}

}  // namespace
}  // namespace hux::cmd
