/*
 * Checks the exact bytes of the console lines and the exit statuses drawn from errors. The
 * formatting functions are compared directly; the printing ones run inside a capture, and the last
 * test runs one set of prints twice, with standard output first not a terminal and then one. Since
 * colour follows standard output, a test that captures only standard error has to ask what
 * standard output is before it knows the expected line.
 */
#include "cmd/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "base/format.h"
#include "cmd/errors.h"
#include "support/capture_fd.h"
#include "support/terminal.h"
#include "version/version.h"

namespace hux::cmd {
namespace {

using hux::testing::CaptureStderr;

TEST(Console, ErrorLineAndVersionBlock) {
  EXPECT_EQ(FormatErrorLine("boom: x", false), "[ERROR] boom: x\n");
  EXPECT_EQ(FormatErrorLine("boom", true), "\33[1;31m[ERROR]\33[0m boom\n");
  // A percent sign in the text is written as it is.
  EXPECT_EQ(FormatErrorLine("100%d", false), "[ERROR] 100%d\n");
  // The error quotes outside text: the line stays one line.
  EXPECT_EQ(FormatErrorLine("fork/exec /x\n[ERROR] forged\x1b[2J", true),
            "\33[1;31m[ERROR]\33[0m fork/exec /x\\n[ERROR] forged\\x1b[2J\n");
  EXPECT_EQ(FormatVersion("huxd"),
            Format("huxd version %s\n  commit:     %s\n  branch:     %s\n"
                   "  build date: %s\n",
                   version::Version, version::Commit, version::Branch, version::BuildDate));
}

TEST(Console, ClientExitStatus) {
  // Only standard error is captured below, so the label's colour depends on where the test run's
  // own standard output goes; both outcomes have to pass.
  const bool tty = isatty(STDOUT_FILENO) == 1;
  // An empty line means that nothing may be written, not even the label.
  struct Case {
    Error err;
    int code;
    std::string line;
  };
  const Case cases[] = {
      {Error(), 0, ""},
      {ErrUnhealthy(), 1, ""},
      {Errorf("health: %w", ErrUnhealthy()), 1, ""},
      {Errorf("show process: %w: dial: refused", ErrConnectionFailed()), 2,
       "show process: connection failed: dial: refused"},
      {Errorf("service start: %w: not found", ErrAPIError()), 1,
       "service start: API error: not found"},
      // The text alone does not make the sentinel.
      {NewError("unhealthy"), 1, "unhealthy"},
  };
  for (const Case& c : cases) {
    // Starts at -1, a status that no path returns, so a callback that did not run would show.
    int code = -1;
    std::string err = CaptureStderr([&] { code = ReportClientError(c.err); });
    EXPECT_EQ(code, c.code) << c.err.Text();
    EXPECT_EQ(err, c.line.empty() ? "" : FormatErrorLine(c.line, tty)) << c.err.Text();
  }
  int code = -1;
  EXPECT_EQ(CaptureStderr([&] { code = ReportDaemonError(NewError("unknown flag: --x")); }),
            FormatErrorLine("unknown flag: --x", tty));
  EXPECT_EQ(code, 1);
  EXPECT_EQ(ReportDaemonError(Error()), 0);
}

TEST(Console, SentinelTexts) {
  EXPECT_EQ(ErrUnhealthy().Text(), "unhealthy");
  EXPECT_EQ(ErrConnectionFailed().Text(), "connection failed");
  EXPECT_EQ(ErrResponseTooLarge().Text(), "response exceeds maximum size");
  EXPECT_EQ(ErrSetEnvValueTooLarge().Text(), "set-env value exceeds maximum size");
  // Both calls return the one static object of the accessor.
  EXPECT_TRUE(ErrUnhealthy() == ErrUnhealthy());
}

TEST(Console, LabelsAreColouredOnlyWhenStandardOutputIsATerminal) {
  auto all = [] {
    printSuccess("done");
    printInfo("note");
    printWarning("careful");
    PrintError("bad");
    printHookOutput(kColorCyan, "[hook:tests:a]", "line");
  };
  // The order within each stream is checked, while the order between the two is not, since each is
  // captured on its own.
  hux::testing::Captured plain = hux::testing::CaptureOutput(false, all);
  EXPECT_EQ(plain.out, "[OK] done\n[INFO] note\n[hook:tests:a] line\n");
  EXPECT_EQ(plain.err, "[WARNING] careful\n[ERROR] bad\n");

  // Standard error is a file here, yet its labels are coloured: colour
  // follows standard output.
  hux::testing::Captured tty = hux::testing::CaptureOutput(true, all);
  EXPECT_EQ(tty.out,
            "\33[1;32m[OK]\33[0m done\n\33[1;34m[INFO]\33[0m note\n"
            "\33[1;36m[hook:tests:a] line\33[0m\n");
  EXPECT_EQ(tty.err, "\33[1;33m[WARNING]\33[0m careful\n\33[1;31m[ERROR]\33[0m bad\n");

  // An empty text still has the blank after the label.
  EXPECT_EQ(hux::testing::CaptureOutput(false, [] { printSuccess(""); }).out, "[OK] \n");
}

}  // namespace
}  // namespace hux::cmd
