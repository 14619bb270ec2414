// The completion scripts of the real command table, loaded into real bash,
// zsh and fish and asked what they offer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cmd/root.h"
#include "support/temp_dir.h"

namespace hux::cmd {
namespace {

bool HaveShell(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// The script as `huxctl completion <shell>` prints it.
std::string Script(const std::string& shell) {
  auto root = NewRootCommand();
  std::string out;
  root->SetOut(cli::StringWriter(&out));
  Error e = root->Execute({"completion", shell});
  EXPECT_FALSE(e) << e.Text();
  return out;
}

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd << "\n" << out;
  return out;
}

// Words typed so far, the last one under the cursor, and what the shell
// should offer (sorted, one per line).
struct Case {
  std::vector<std::string> words;
  std::string want;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {{"huxctl", "list-"}, "list-processes\nlist-services\nlist-timers\n"},
      {{"huxctl", "st"}, "start\nstop\n"},
      {{"huxctl", "show-service", "--"}, "--config\n--help\n--live\n--run-dir\n--show-env\n"},
      // The value of an inherited option is skipped on the way to the command.
      {{"huxctl", "--run-dir", "/x", "restart", "--"}, "--config\n--help\n--run-dir\n"},
      {{"huxctl", "--"}, "--config\n--help\n--run-dir\n--version\n"},
      {{"huxctl", "completion", "z"}, "zsh\n"},
  };
  return cases;
}

std::string Words(const std::vector<std::string>& w) {
  std::string s;
  for (const auto& x : w) s += "'" + x + "' ";
  return s;
}

TEST(Completion, Bash) {
  if (!HaveShell("bash")) GTEST_SKIP() << "bash is not installed";
  hux::testing::TempDir dir;
  const std::string file = dir.Write("huxctl.bash", Script("bash"));
  for (const Case& c : Cases()) {
    const std::string script = dir.Write(
        "run.bash", "source " + file + "\nCOMP_WORDS=(" + Words(c.words) +
                        ")\nCOMP_CWORD=" + std::to_string(c.words.size() - 1) +
                        "\n_huxctl_completions\nprintf '%s\\n' \"${COMPREPLY[@]}\" | sort\n");
    EXPECT_EQ(Shell("bash --norc --noprofile " + script), c.want) << Words(c.words);
  }
}

TEST(Completion, Zsh) {
  if (!HaveShell("zsh")) GTEST_SKIP() << "zsh is not installed";
  hux::testing::TempDir dir;
  const std::string file = dir.Write("_huxctl", Script("zsh"));
  // Outside the completion system: compdef is a no-op, and _describe prints
  // the names of the entries it is given (before their descriptions).
  const std::string stubs = dir.Write("stubs.zsh",
                                      "compdef() { :; }\n"
                                      "_files() { print -r -- FILES; }\n"
                                      "_describe() { local e; for e in \"${(@P)${@[-1]}}\"; do "
                                      "print -r -- \"${e%%:*}\"; done; }\n");
  for (const Case& c : Cases()) {
    const std::string script = dir.Write(
        "run.zsh", "source " + stubs + "\nsource " + file + "\nwords=(" + Words(c.words) +
                       ")\nCURRENT=" + std::to_string(c.words.size()) + "\n_huxctl | sort\n");
    // _describe filters by the prefix itself; the stub does not, so filter.
    std::string got = Shell("zsh -f " + script);
    std::string want_prefix = c.words.back(), filtered;
    size_t pos = 0;
    while (pos < got.size()) {
      size_t nl = got.find('\n', pos);
      std::string line = got.substr(pos, nl - pos);
      if (line.rfind(want_prefix, 0) == 0) filtered += line + "\n";
      pos = nl + 1;
    }
    EXPECT_EQ(filtered, c.want) << Words(c.words);
  }
  // An option's value completes as a file name.
  const std::string script =
      dir.Write("run.zsh", "source " + stubs + "\nsource " + file +
                               "\nwords=(huxctl list-services --config '')\nCURRENT=4\n_huxctl\n");
  EXPECT_EQ(Shell("zsh -f " + script), "FILES\n");
}

TEST(Completion, Fish) {
  if (!HaveShell("fish")) GTEST_SKIP() << "fish is not installed";
  hux::testing::TempDir dir;
  const std::string file = dir.Write("huxctl.fish", Script("fish"));
  for (const Case& c : Cases()) {
    std::string line;
    for (size_t i = 0; i < c.words.size(); ++i) line += (i ? " " : "") + c.words[i];
    const std::string script =
        dir.Write("run.fish", "source " + file + "\ncomplete -C '" + line +
                                  "' | string replace -r '\\t.*' '' | sort\n");
    EXPECT_EQ(Shell("fish --no-config " + script), c.want) << line;
  }
}

}  // namespace
}  // namespace hux::cmd
