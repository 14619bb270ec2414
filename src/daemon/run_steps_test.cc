/*
 * Exercises the start-up steps that can run without a daemon: reading a uid_map's text, finding
 * the program for exec mode, the shutdown defaults and the configuration load. The first three
 * groups call plain functions and compare results or exact error texts. The load tests share a
 * fixture that writes small YAML files to a temporary directory, then checks one load through
 * three outlets: the returned result, the captured log text and the recorded events.
 */
#include "daemon/run_steps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>

#include "daemon/exit_codes.h"
#include "daemon/test_support.h"
#include "hooks/test_fixture.h"
#include "quillet/quillet.h"

namespace hux::daemon {
namespace {

using hooks::testing::TempDir;
using namespace std::chrono_literals;

TEST(Runner, RootlessUidMap) {
  struct Case {
    const char* map;
    bool rootless;
  };
  // Only the text before the first newline counts, so the third case is decided by outside ID
  // 100000 and its second line is ignored. "0 100000" yields two numbers where three are required.
  const Case cases[] = {
      {"         0          0 4294967295\n", false},  // the host's own map
      {"0 100000 65536\n", true},
      {"         0     100000      65536\n         1 200000 1\n", true},
      {"1000 1000 1\n", false},  // a non-root inside ID
      {"0 100000\n", false},     // not three numbers
      {"", false},
      {"x y z\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsRootlessUidMap(c.map), c.rootless) << c.map;
}

TEST(Runner, FindExecutable) {
  TempDir dir;
  const std::string tool = dir.Write("bin/tool", "#!/bin/sh\n", 0755);
  dir.Write("bin/plain", "x", 0644);
  dir.Mkdir("bin/subdir");
  const std::string bin = dir / "bin";
  // Dropping the leading slash turns an absolute directory into a relative PATH entry, such as
  // "tmp/x/bin" from "/tmp/x/bin".
  const std::string rel_bin = bin.substr(1);

  EXPECT_EQ(*FindExecutable("tool", "/nonexistent:" + bin), tool);
  // A name holding "/" bypasses the PATH lookup, so the empty search path does no harm.
  EXPECT_EQ(*FindExecutable(tool, ""), tool);
  EXPECT_EQ(*FindExecutable("sh", "/bin"), "/bin/sh");
  // A match in the working directory through an empty or relative entry is
  // passed over for the absolute one after it, as pass-through mode does.
  {
    TempDir cwd;
    cwd.Write("tool", "#!/bin/sh\n", 0755);
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(cwd.path().c_str()), 0);
    Result<std::string> r = FindExecutable("tool", ".::" + bin);
    // The old directory is restored before the result is asserted: a failing ASSERT returns at
    // once and would leave later tests in the temporary directory.
    ASSERT_EQ(chdir(old), 0);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, tool);
  }

  struct Case {
    std::string name, path, error;
  };
  // The same non-executable file gives two errors: the PATH lookup passes over it as not found,
  // while naming it by path reaches the mode check and reports permission denied. A directory
  // fails there too, despite its execute bits, because it is not a regular file. The NUL case
  // passes its length of 5, since a plain literal would end at "to".
  const Case cases[] = {
      {"tool", "", "exec: \"tool\": executable file not found in $PATH"},
      {"plain", bin, "exec: \"plain\": executable file not found in $PATH"},
      // Empty and relative entries are never searched.
      {"tool", ":" + rel_bin, "exec: \"tool\": executable file not found in $PATH"},
      {bin + "/plain", "",
       "exec: \"" + bin + "/plain\": stat " + bin + "/plain: permission denied"},
      {bin + "/subdir", "",
       "exec: \"" + bin + "/subdir\": stat " + bin + "/subdir: permission denied"},
      {bin + "/none", "",
       "exec: \"" + bin + "/none\": stat " + bin + "/none: no such file or directory"},
      {std::string("to\0ol", 5), bin, "exec: \"to\\x00ol\": invalid argument"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = FindExecutable(c.name, c.path);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(Runner, ShutdownSettings) {
  Options o;
  EXPECT_EQ(ShutdownTimeout(o), 10s);
  EXPECT_EQ(ServiceStopCap(o), 8s);
  EXPECT_EQ(MonitorWaitMin(o), 2s);
  // Positive values replace the defaults even when shorter, as 300 ms does for 8 s; a default
  // applies at zero or below.
  o.ShutdownTimeout = 1500ms;
  o.ServiceStopCap = 300ms;
  o.MonitorWaitMin = 100ms;
  EXPECT_EQ(ShutdownTimeout(o), 1500ms);
  EXPECT_EQ(ServiceStopCap(o), 300ms);
  EXPECT_EQ(MonitorWaitMin(o), 100ms);
}

const char kService[] =
    "apiVersion: v1\nkind: Service\nmetadata:\n  name: %s\nspec:\n  exec:\n    command: "
    "/bin/true\n";
// Takes two arguments in order: the timer's name, then its calendar expression.
const char kTimer[] =
    "apiVersion: v1\nkind: Timer\nmetadata:\n  name: %s\nspec:\n  schedule:\n    onCalendar: "
    "\"%s\"\n  exec:\n    command: /bin/true\n";

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = testing::TextLogContext(log_, std::nullopt);
    opts_.ConfigDir = conf_.path();
    // Without a callback no event is built or sent, and the event checks below would see nothing.
    opts_.EventCallback = events_.Callback();
  }
  TempDir conf_;
  std::shared_ptr<quillet::StringWriter> log_ = quillet::NewStringWriter();
  Context ctx_;
  Options opts_;
  testing::EventLines events_;
};

TEST_F(LoadTest, LoadedInOrder) {
  // File names and service names sort in opposite ways on purpose: the expected "zeta", "b"
  // follows a.yaml before b.yaml, not the order of the names.
  conf_.Write("services.d/b.yaml", Format(kService, "b"), 0644);
  conf_.Write("services.d/a.yaml", Format(kService, "zeta"), 0644);
  conf_.Write("timers.d/t.yml", Format(kTimer, "nightly", "*-*-* 03:00:00"), 0644);
  Result<config::LoadResult> load = loadConfiguration(ctx_, opts_);
  ASSERT_TRUE(load.ok()) << log_->Text();
  EXPECT_EQ(load->Services.size(), 2u);
  EXPECT_EQ(events_.Lines(),
            std::vector<std::string>{R"(system.config.loaded {"services_count":2,"timers_count":1,)"
                                     R"("services":["zeta","b"],"timers":["nightly"]})"});
  EXPECT_NE(log_->Text().find("INFO    Loaded 2 services, 1 timers\n"), std::string::npos);

  // An ended context does not cut the load short.
  auto [ended, cancel] = WithCancel(ctx_);
  // The load runs under the context's values without its cancellation, so it still succeeds here.
  cancel();
  EXPECT_TRUE(loadConfiguration(ended, opts_).ok());
}

TEST_F(LoadTest, EveryErrorLoggedNothingStarts) {
  // This file is valid, yet the load as a whole must fail because of the other two.
  conf_.Write("services.d/a.yaml", Format(kService, "a"), 0644);
  const std::string bad = conf_.Write("services.d/b.yaml", "apiVersion: v1\nkind: Service\n", 0644);
  const std::string cal =
      conf_.Write("timers.d/t.yaml", Format(kTimer, "t", "not a calendar"), 0644);
  Result<config::LoadResult> load = loadConfiguration(ctx_, opts_);
  EXPECT_EQ(ExitCodeOf(load.error()), 2);
  const std::string text = log_->Text();
  EXPECT_NE(text.find("ERROR   Config error in " + bad + ": "), std::string::npos) << text;
  EXPECT_NE(text.find("ERROR   Config error in " + cal + ": "), std::string::npos) << text;
  EXPECT_EQ(text.find("Loaded"), std::string::npos);
  const std::vector<std::string> events = events_.Lines();
  // Stops the test on a wrong count, because the checks below index both entries.
  ASSERT_EQ(events.size(), 2u);
  // A search backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the error's wording open.
  EXPECT_EQ(events[0].rfind(R"(system.config.error {"file":")" + bad + R"(","error":")", 0), 0u)
      << events[0];
  EXPECT_EQ(events[1].rfind(R"(system.config.error {"file":")" + cal + R"(","error":")", 0), 0u)
      << events[1];
}

}  // namespace
}  // namespace hux::daemon
