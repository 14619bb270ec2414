#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"

namespace hux::cli {
namespace {

std::unique_ptr<Command> NewTree() {
  auto root = std::make_unique<Command>("huxctl", "test CLI");
  root->run = [](Command&, const std::vector<std::string>&) { return Error(); };
  root->Flags().Bool("version", 'v', false, "Print version information");
  root->PersistentFlags().String("config", 0, "", "Config directory");
  auto list = std::make_unique<Command>("list-services", "List all configured services");
  list->Flags().Bool("live", 0, false, "Query huxd's runtime status");
  list->run = root->run;
  root->AddCommand(std::move(list));
  auto show = std::make_unique<Command>("show-service <name>", "Show a service");
  show->Flags().Bool("show-env", 0, false, "Display environment variables");
  show->run = root->run;
  root->AddCommand(std::move(show));
  // Builds help and completion into the tree.
  std::string sink;
  root->SetOut(StringWriter(&sink));
  root->Execute({"--help"});
  return root;
}

// Runs the bash script with COMP_WORDS set to words (the last being the word
// under the cursor) and returns the sorted COMPREPLY, one per line. line,
// when given, is COMP_LINE, with the cursor at its end.
std::string BashComplete(const std::string& script, const std::vector<std::string>& words,
                         const std::string& line = "") {
  char dir[] = "/tmp/hux-completion-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "mkdtemp failed";
  std::string file = std::string(dir) + "/huxctl.bash";
  FILE* f = std::fopen(file.c_str(), "we");
  std::fwrite(script.data(), 1, script.size(), f);
  std::fclose(f);
  std::string cmd = "cd " + std::string(dir) + " && touch conf-a conf-b && bash -c 'source " +
                    file + "; COMP_WORDS=(";
  for (const auto& w : words) cmd += "\"" + w + "\" ";
  cmd += "); COMP_LINE=\"" + line +
         "\"; COMP_POINT=${#COMP_LINE}; COMP_CWORD=" + std::to_string(words.size() - 1) +
         "; _huxctl_completions; printf \"%s\\n\" \"${COMPREPLY[@]}\" | sort' 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  std::system(("rm -rf " + std::string(dir)).c_str());
  return out;
}

TEST(Completion, BashOffersCommandsOptionsAndFiles) {
  if (std::system("command -v bash >/dev/null 2>&1") != 0) GTEST_SKIP() << "no bash";
  auto root = NewTree();
  std::string script = BashCompletion(*root);
  struct Case {
    std::vector<std::string> words;
    std::string reply;
  };
  const Case cases[] = {
      {{"huxctl", "li"}, "list-services\n"},
      {{"huxctl", ""}, "completion\nhelp\nlist-services\nshow-service\n"},
      {{"huxctl", "--"}, "--config\n--help\n--version\n"},
      // The inherited option's value is skipped when finding the command.
      {{"huxctl", "--config", "/x", "list-services", "--"}, "--config\n--help\n--live\n"},
      {{"huxctl", "show-service", "--s"}, "--show-env\n"},
      // An option's value completes as a file name.
      {{"huxctl", "list-services", "--config", "conf"}, "conf-a\nconf-b\n"},
      // Nested commands.
      {{"huxctl", "completion", ""}, "bash\nfish\nzsh\n"},
      // After a positional word no command names are offered.
      {{"huxctl", "show-service", "web", ""}, "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BashComplete(script, c.words), c.reply) << testing::PrintToString(c.words);
  }
}

// Bash splits "--config=/tmp" at the "=" (COMP_WORDBREAKS); the words below
// are the ones bash 5 hands a completion function for each line.
TEST(Completion, BashJoinsOptionValuesSplitAtTheEqualsSign) {
  if (std::system("command -v bash >/dev/null 2>&1") != 0) GTEST_SKIP() << "no bash";
  auto root = NewTree();
  std::string script = BashCompletion(*root);
  struct Case {
    std::string line;
    std::vector<std::string> words;
    std::string reply;
  };
  const Case cases[] = {
      {"huxctl --config=/tmp li", {"huxctl", "--config", "=", "/tmp", "li"}, "list-services\n"},
      {"huxctl --config=/tmp list-services --l",
       {"huxctl", "--config", "=", "/tmp", "list-services", "--l"},
       "--live\n"},
      // The value itself completes as a file name; bash replaces only what
      // follows the "=".
      {"huxctl --config=conf", {"huxctl", "--config", "=", "conf"}, "conf-a\nconf-b\n"},
      {"huxctl list-services --config=",
       {"huxctl", "list-services", "--config", "="},
       "conf-a\nconf-b\nhuxctl.bash\n"},
      // A switch takes no value to complete.
      {"huxctl list-services --live=t", {"huxctl", "list-services", "--live", "=", "t"}, "\n"},
      // Blanks around a "=" make it a word of its own: here the value of
      // --config, so "x" is the first positional word.
      {"huxctl --config = x ", {"huxctl", "--config", "=", "x", ""}, "\n"},
      {"huxctl --config=/a --config=/b s",
       {"huxctl", "--config", "=", "/a", "--config", "=", "/b", "s"},
       "show-service\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BashComplete(script, c.words, c.line), c.reply) << c.line;
  }
}

TEST(Completion, ScriptsParse) {
  auto root = NewTree();
  struct Shell {
    const char* name;
    std::string script;
  };
  const Shell shells[] = {{"bash", BashCompletion(*root)},
                          {"zsh", ZshCompletion(*root)},
                          {"fish", FishCompletion(*root)}};
  int checked = 0;
  for (const Shell& s : shells) {
    if (std::system((std::string("command -v ") + s.name + " >/dev/null 2>&1").c_str()) != 0) {
      continue;
    }
    std::string cmd = std::string(s.name) + " -n";
    FILE* p = popen(cmd.c_str(), "w");
    std::fwrite(s.script.data(), 1, s.script.size(), p);
    EXPECT_EQ(pclose(p), 0) << s.name << " rejects:\n" << s.script;
    ++checked;
  }
  EXPECT_GE(checked, 1);
  // Quoting: a description with a quote survives in every script.
  EXPECT_NE(shells[1].script.find("'--live:Query huxd'\\''s runtime status'"), std::string::npos);
  EXPECT_NE(shells[2].script.find("-l live -d 'Query huxd\\'s runtime status'"), std::string::npos);
}

}  // namespace
}  // namespace hux::cli
