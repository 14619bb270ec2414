// Outside text with control characters, through every place that shows it:
// hook file names (their run's lines, their output's label, their huxctl
// log lines), unit file names (the config error line, the offline list),
// a command in its fork/exec error, environment keys and values in
// show-service (offline and live), and the error line of huxctl. Each
// shows escaped, no line is forged, and no control byte reaches the reader.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "huxctl_fixture.h"

namespace hux::e2e {
namespace {

struct Hostile {
  std::string raw;    // as a file name or a decoded YAML text holds it
  std::string shown;  // as the log and huxctl show it
  std::string yaml;   // inside YAML double quotes; empty: YAML cannot hold it
};

// A forged line would begin with FORGED.
const Hostile kTexts[] = {
    {"a\nFORGED", "a\\nFORGED", "a\\nFORGED"},
    {"a\rFORGED", "a\\rFORGED", "a\\rFORGED"},
    {"a\x1b[2J", "a\\x1b[2J", "a\\e[2J"},
    {"a\x7f", "a\\x7f", "a\\x7f"},
    {"a\xc2\x85", "a\\u0085", "a\\x85"},  // C1 NEL
    {"a\xc2\x9b"
     "2J",
     "a\\u009b2J", "a\\x9b2J"},                     // C1 CSI
    {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},  // no control: as it is
    {"a\xff", "a\\xff", ""},                        // not UTF-8
};

// The first byte of text that should never reach a reader (a control
// character but the newline, DEL, a C1 control, a byte that is not UTF-8),
// as an offset; npos when there is none. The log's own colour sequences
// (ESC [ digits m) are skipped.
size_t RawControl(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
      if (j < text.size() && text[j] == 'm') {
        i = j;
        continue;
      }
    }
    if ((c < 0x20 && c != '\n') || c == 0x7f) return i;
    if (c < 0x80) continue;
    size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (len == 0 || c > 0xf4 || i + len > text.size()) return i;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return i;
    }
    if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return i;
    i += len - 1;
  }
  return std::string::npos;
}

::testing::AssertionResult Clean(const std::string& text) {
  const size_t at = RawControl(text);
  if (at != std::string::npos) {
    return ::testing::AssertionFailure() << "raw control at " << at << ": " << text;
  }
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("FORGED", 0) == 0) return ::testing::AssertionFailure() << "forged: " << text;
  }
  return ::testing::AssertionSuccess();
}

class HostileTextE2E : public HuxctlLiveE2E {};

TEST_F(HostileTextE2E, RunningDaemonAndHuxctl) {
  const std::string ctl = "'" + huxctl() + "'";
  std::string env;
  for (size_t i = 0; i < std::size(kTexts); ++i) {
    const Hostile& t = kTexts[i];
    Hook("init.d/" + std::to_string(10 + i) + "-" + t.raw, "echo ran; " + ctl + " log info hello");
    if (t.yaml.empty()) continue;
    env += "      \"K" + std::to_string(i) + t.yaml + "\": \"V" + t.yaml + "\"\n";
    Write("services.d/bad" + std::to_string(i) + ".yaml",
          "apiVersion: v1\nkind: Service\nmetadata:\n  name: bad" + std::to_string(i) +
              "\nspec:\n  exec:\n    command: \"/nonexistent/" + t.yaml + "\"\n");
  }
  Write("services.d/web.yaml",
        "apiVersion: v1\nkind: Service\nmetadata:\n  name: web\nspec:\n  exec:\n"
        "    command: /bin/sleep\n    args: [\"30\"]\n    env:\n" +
            env);
  Daemon d(Spec());
  ASSERT_TRUE(d.WaitLog("DEBUG   Startup complete, waiting for a stop request")) << d.Log();
  for (size_t i = 0; i < std::size(kTexts); ++i) {
    const Hostile& t = kTexts[i];
    const std::string name = std::to_string(10 + i) + "-" + t.shown;
    const std::string hook = "[hook:init:" + name + "] ";
    EXPECT_TRUE(d.Logged("INFO    Hook init/" + name + " starting\n")) << name;
    EXPECT_TRUE(d.WaitLog(hook + "ran\n")) << name;
    EXPECT_TRUE(d.WaitLog("INFO    " + hook + "hello\n")) << name;  // over the notify socket
    if (t.yaml.empty()) continue;
    EXPECT_TRUE(d.Logged("ERROR   Failed to start service bad" + std::to_string(i) + ": ")) << i;
    EXPECT_TRUE(d.Logged("fork/exec /nonexistent/" + t.shown + ": ")) << i;
  }

  const struct {
    std::vector<std::string> args;
    int status;
  } views[] = {
      {{"show-service", "web", "--live", "--show-env"}, 0},
      {{"show-service", "web"}, 0},
      {{"show-service", "bad0"}, 0},
      {{"list-services", "--live"}, 0},
      {{"start", "bad0"}, 1},
  };
  std::vector<std::string> outs;
  for (const auto& v : views) {
    RunResult r = Huxctl(v.args);
    EXPECT_EQ(r.status, v.status) << v.args[0] << r.err;
    EXPECT_TRUE(Clean(r.out)) << v.args[0];
    EXPECT_TRUE(Clean(r.err)) << v.args[0];
    outs.push_back(r.out + r.err);
  }
  for (size_t i = 0; i < std::size(kTexts); ++i) {
    const Hostile& t = kTexts[i];
    if (t.yaml.empty()) continue;
    const std::string entry = "  K" + std::to_string(i) + t.shown + "=V" + t.shown + "\n";
    EXPECT_NE(outs[0].find(entry), std::string::npos) << entry << outs[0];  // the static layer
    EXPECT_NE(outs[1].find(entry), std::string::npos) << entry << outs[1];
  }
  EXPECT_NE(outs[2].find("Command:       /nonexistent/a\\nFORGED\n"), std::string::npos) << outs[2];
  // The API answers 500 without details and logs the error as a field.
  const std::regex api_error("\\[error=[^\n]*fork/exec /nonexistent/a\\\\nFORGED: [^\n]*\\]\n");
  EXPECT_TRUE(std::regex_search(d.Log(), api_error)) << d.Log();

  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0) << d.Log();
  EXPECT_TRUE(Clean(ReadFile(log())));
}

TEST_F(HostileTextE2E, UnitFileNamesAndC1Names) {
  for (size_t i = 0; i < std::size(kTexts); ++i) {
    Write("services.d/u" + std::to_string(i) + kTexts[i].raw + ".yaml", "kind: Service\n");
  }
  Write("services.d/c1.yaml",
        "apiVersion: v1\nkind: Service\nmetadata:\n  name: \"w\\x9b2J\"\nspec:\n  exec:\n"
        "    command: /bin/true\n");

  RunResult r = Huxctl({"list-services"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Clean(r.out));
  for (size_t i = 0; i < std::size(kTexts); ++i) {
    const std::string base = "u" + std::to_string(i) + kTexts[i].shown;
    EXPECT_NE(r.out.find(base + " "), std::string::npos) << base << r.out;
    EXPECT_NE(r.out.find(base + ".yaml "), std::string::npos) << base << r.out;
  }

  EXPECT_EQ(RunToEnd(), 2) << Log();
  const std::string raw = ReadFile(log());
  EXPECT_TRUE(Clean(raw));
  for (size_t i = 0; i < std::size(kTexts); ++i) {
    const std::string file = conf() + "/services.d/u" + std::to_string(i) + kTexts[i].shown;
    EXPECT_TRUE(Logged("ERROR   Config error in " + file + ".yaml: ")) << file << Log();
  }
  EXPECT_TRUE(Logged("ERROR   Config error in " + conf() +
                     "/services.d/c1.yaml: validate service: invalid resource name: "
                     "\"w\\u009b2J\"\n"))
      << Log();
}

}  // namespace
}  // namespace hux::e2e
