/*
 * Checks two pure parsers against tables of literal inputs, so no process is started: one takes a
 * raw wait status, the other a line in the format of /proc/<pid>/stat. Each loop prints its input
 * on most mismatches, which identifies the failing row.
 */
#include "process/reaper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace hux::process {
namespace {

TEST(DecodeWaitStatusTest, Table) {
  struct Case {
    // Linux layout: the low seven bits hold the terminating signal, 0x80 flags a core dump, and
    // the next byte holds the exit code. So 0x008f gives 0x0f = 15. A low byte of 0x7f means
    // stopped, with the signal in the next byte: 0x137f gives 0x13 = 19, expected here as
    // signaled.
    int status;
    int code;
    bool signaled;
    int sig;
    std::string err;
  };
  const Case cases[] = {
      {0x0000, 0, false, 0, "<nil>"},                       // exit 0
      {0x0300, 3, false, 0, "<nil>"},                       // exit 3
      {0xff00, 255, false, 0, "<nil>"},                     // exit 255
      {0x0009, 0, true, 9, "<nil>"},                        // SIGKILL
      {0x008f, 0, true, 15, "<nil>"},                       // SIGTERM with a core dump
      {0x137f, 0, true, 19, "<nil>"},                       // stopped by SIGSTOP (traced)
      {0xffff, 0, false, 0, "unknown wait status 0xffff"},  // continued
  };
  for (const Case& c : cases) {
    WaitResult r = DecodeWaitStatus(42, c.status);
    EXPECT_EQ(r.PID, 42);
    EXPECT_EQ(r.ExitCode, c.code) << std::hex << c.status;
    EXPECT_EQ(r.Signaled, c.signaled) << std::hex << c.status;
    EXPECT_EQ(r.Signal, c.sig) << std::hex << c.status;
    EXPECT_EQ(r.Err.Text(), c.err) << std::hex << c.status;
  }
  // Matching text alone would not show that callers can recognize the error with Is.
  EXPECT_TRUE(Is(DecodeWaitStatus(1, 0xffff).Err, ErrUnknownWaitStatus()));
}

TEST(ParseProcStatTest, Lines) {
  struct Case {
    std::string line;
    bool ok;
    std::string comm, state;
    // The third word after the last ")": "Z 1 99 7" gives 99. A non-numeric word there fails the
    // line.
    long pgid;
  };
  const Case cases[] = {
      {"123 (sleep) S 1 123 123 0 -1", true, "sleep", "S", 123},
      {"7 (a) b) (c) Z 1 99 7", true, "a) b) (c", "Z", 99},  // the last ")" ends the name
      {"8 (with blank) R 2 44 8", true, "with blank", "R", 44},
      {"9 no-paren) S 1 5 5", true, "", "S", 5},
      {"10 (x) S 1", false, "", "", 0},  // fewer than three words
      {"11 (x S 1 2 3", false, "", "", 0},
      {"12 (x) S 1 abc 1", false, "", "", 0},
  };
  for (const Case& c : cases) {
    std::string comm, state;
    long pgid = 0;
    EXPECT_EQ(ParseProcStat(c.line, &comm, &state, &pgid), c.ok) << c.line;
    // What a rejected line leaves in the outputs is not pinned down.
    if (!c.ok) continue;
    EXPECT_EQ(comm, c.comm) << c.line;
    EXPECT_EQ(state, c.state) << c.line;
    EXPECT_EQ(pgid, c.pgid) << c.line;
  }
}

}  // namespace
}  // namespace hux::process
