// The built huxd, run as a user runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <string>

#include "process.h"

namespace hux::e2e {
namespace {

// Each test starts the built binary through RunProgram with its own arguments, environment or
// argument 0, then checks the exit status and output that come back in a RunResult. No state
// passes between tests: a test that needs directories makes its own TempDir, which must outlive
// the checks on it. Inputs that share one expectation are run from a table in a loop. There the
// EXPECT checks let the remaining cases run after a failure, while ASSERT guards the setup that
// later steps depend on.
TEST(HuxdE2E, VersionBlock) {
  // regex_match compares this with the whole of standard output, so an extra line before or after
  // the block fails as well.
  const std::regex block(
      "huxd version \\d+\\.\\d+\\.\\d+\n"
      "  commit:     (?:[0-9a-f]+|unknown)\n"
      "  branch:     \\S+\n"
      "  build date: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\n");
  // The version flag wins over a command: had the third case run its shell, the status would be 3.
  // The fourth puts the flag after a positional word.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--version"}, {"-v"}, {"--version", "--", "/bin/sh", "-c", "exit 3"}, {"x", "-v"}}) {
    RunResult r = RunProgram({.args = args});
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_TRUE(std::regex_match(r.out, block)) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST(HuxdE2E, LongHelp) {
  for (const char* flag : {"-h", "--help"}) {
    RunResult r = RunProgram({.args = {flag}});
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can match only at the start, so this is a prefix check: 0 on a match,
    // npos otherwise.
    EXPECT_EQ(r.out.rfind("huxd - Huxwell Daemon\n\nA daemon that manages services and timers "
                          "with hooks support.\n\nUsage:\n  huxd [options] [--] [command...]\n",
                          0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("  huxd -- /bin/sh -c \"...\"       # Run in exec mode\n\nUsage:\n"
                         "  huxd [flags]\n\nFlags:\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  -v, --version          Print version information\n"),
              std::string::npos);
    EXPECT_EQ(r.err, "");
  }
}

TEST(HuxdE2E, ParserErrorLine) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // In the first case no "--" precedes /bin/sh, so parsing goes on past that word and takes -c for
  // a flag of huxd.
  const Case cases[] = {
      {{"/bin/sh", "-c", "x"}, "[ERROR] unknown shorthand flag: 'c' in -c\n"},
      {{"--nope"}, "[ERROR] unknown flag: --nope\n"},
      {{"--config"}, "[ERROR] flag needs an argument: --config\n"},
  };
  for (const Case& c : cases) {
    // Pass-through mode does not change the parsing.
    RunResult r = RunProgram({.args = c.args, .env = {{"HUX_DISABLE_ENTRYPOINT", "1"}}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.line);  // no usage, no colour (standard output is no terminal)
    EXPECT_EQ(r.out, "");
  }
}

TEST(HuxdE2E, PassThroughExitStatus) {
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {{"--", "sh", "-c", "exit 5"}, "", 5, ""},
      {{"--", "sh", "-c", "echo out; exit 0"}, "", 0, "out\n"},
      // Killed by a signal: 255.
      {{"--", "sh", "-c", "kill -TERM $$"}, "", 255, ""},
      {{"--", "sh", "-c", "kill -KILL $$"}, "", 255, ""},
      // No command: /bin/sh on the daemon's standard streams.
      {{}, "echo from-stdin; exit 3\n", 3, "from-stdin\n"},
      // Options after the command's words are still the daemon's.
      {{"--", "--", "/bin/true"}, "", 0, ""},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so that the emptiness check below sees only what this run
    // left.
    TempDir run;
    RunResult r = RunProgram({.args = c.args,
                              .env = {{"HUX_DISABLE_ENTRYPOINT", "1"}, {"HUX_RUN_DIR", run.path()}},
                              .stdin_text = c.stdin_text});
    // The arguments are printed whole because one case has none, and args[0] would not exist
    // there.
    EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Nothing of the daemon shows up: no log line, no pid file, no socket.
    EXPECT_EQ(r.err, "");
    // ls -A also lists dot files, so a hidden leftover fails the check too.
    EXPECT_EQ(std::system(("test -z \"$(ls -A '" + run.path() + "')\"").c_str()), 0);
  }
}

// A command that cannot be started gives 1, unlike the 255 of one killed by a signal. The mode is
// switched on here with "yes" instead of "1".
TEST(HuxdE2E, PassThroughStartFailure) {
  RunResult r = RunProgram(
      {.args = {"--", "no-such-command-hux"}, .env = {{"HUX_DISABLE_ENTRYPOINT", "yes"}}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("WARN"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("command failed: exec: \"no-such-command-hux\": executable file not "
                       "found in $PATH"),
            std::string::npos)
      << r.err;
}

// HUX_CI with any true word selects the CI run, on the directories of the
// environment: an empty configuration passes.
TEST(HuxdE2E, CIModeFromTheEnvironment) {
  TempDir run, conf;
  RunResult r = RunProgram(
      {.env = {{"HUX_CI", "true"}, {"HUX_RUN_DIR", run.path()}, {"HUX_CONFIG_DIR", conf.path()}},
       .timeout = std::chrono::seconds(60)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("starting in CI mode"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  Status:        PASSED\n"), std::string::npos) << r.err;
}

// All links lead to the same binary, so only the last component of argument 0 can make the
// difference. It must be exactly huxctl: a suffix or upper case gives the daemon.
TEST(HuxdE2E, PersonalityByName) {
  TempDir dir;
  struct Case {
    std::string link;  // where argv[0] points
    bool client;
  };
  const Case cases[] = {
      {"huxctl", true},  {"bin/huxctl", true}, {"huxctl.sh", false},
      {"HUXCTL", false}, {"huxd", false},
  };
  // Must come before the loop, since symlink does not create the missing parent of bin/huxctl.
  ASSERT_EQ(mkdir((dir / "bin").c_str(), 0755), 0);
  for (const Case& c : cases) {
    ASSERT_EQ(symlink(HuxdPath().c_str(), (dir / c.link).c_str()), 0);
    RunResult r = RunProgram({.path = dir / c.link, .args = {"--version"}});
    if (c.client) {
      EXPECT_EQ(r.status, 0) << c.link;
      EXPECT_EQ(r.out.rfind("huxctl version ", 0), 0u) << c.link;
    } else {
      EXPECT_EQ(r.status, 0) << c.link;
      EXPECT_EQ(r.out.rfind("huxd version ", 0), 0u) << c.link;
    }
  }
  // Trailing separators in argument 0 are ignored.
  RunResult r =
      RunProgram({.path = dir / "huxctl", .argv0 = dir / "bin/huxctl/", .args = {"--version"}});
  EXPECT_EQ(r.status, 0);
  // The text after the last slash of "bin/huxctl/" is empty, so the client's answer shows that the
  // slash was dropped before the name was compared.
  EXPECT_EQ(r.out.rfind("huxctl version ", 0), 0u);
}

TEST(HuxdE2E, LinksOnlyGlibc) {
#if HUX_SANITIZED
  GTEST_SKIP() << "sanitizer runtimes are linked dynamically";
#endif
  RunResult r = RunProgram({.path = "/usr/bin/ldd", .args = {HuxdPath()}});
  ASSERT_EQ(r.status, 0) << r.err;
  // A line must match in full; the closing .* takes up the resolved path and address. "libc.so.6
  // => ..." passes, while "libstdc++.so.6 => ..." does not.
  const std::regex glibc(
      R"(^\s*(linux-vdso\.so\.1|linux-gate\.so\.1|/?\S*ld-linux[^ ]*\.so\.\d+|lib(c|m|pthread|dl|rt|resolv|util)\.so\.\d+)(\s|$).*)");
  std::istringstream lines(r.out);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    ++n;
    EXPECT_TRUE(std::regex_match(line, glibc)) << line;
  }
  // Without a least count, empty output would pass, as the loop would have checked nothing.
  EXPECT_GE(n, 2) << r.out;
}

}  // namespace
}  // namespace hux::e2e
