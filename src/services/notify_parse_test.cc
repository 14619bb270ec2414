/*
 * Feeds literal datagrams to ParseNotifyMessage and compares each result with a complete expected
 * NotifyMessage, without opening a socket or starting a loop. The rows pin down line splitting,
 * repeated keys, integer limits and the watchdog keys. PrintTo stays outside the unnamed
 * namespace, beside NotifyMessage, so that gtest finds it by argument-dependent lookup and prints
 * the fields of both messages when a row fails.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "services/notify.h"

namespace hux::services {

// Readable failures.
void PrintTo(const NotifyMessage& m, std::ostream* os) {
  *os << "{Token=" << Quote(m.Token) << " Ready=" << m.Ready << " Reloading=" << m.Reloading
      << " Stopping=" << m.Stopping << " Status=" << Quote(m.Status) << " Errno=" << m.Errno
      << " MainPID=" << m.MainPID << " ExtendUsec=" << m.ExtendUsec << " Watchdog=" << m.Watchdog
      << " WatchdogTrigger=" << m.WatchdogTrigger << " WatchdogUsec=" << m.WatchdogUsec
      << " WatchdogUsecInvalid=" << m.WatchdogUsecInvalid << " FDStore=" << m.FDStore
      << " FDStoreRemove=" << m.FDStoreRemove << " FDName=" << Quote(m.FDName)
      << " FDPoll=" << m.FDPoll << "}";
}

namespace {

// Expected both for the exact limit and for the 20-digit value beyond it, so clamping must not
// disturb the largest number that fits.
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
// Its magnitude is one more than kI64Max, so a parser that reads the digits as a positive int64_t
// and then negates would miss this value.
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

struct ParseCase {
  // A std::string keeps its length, so a NUL byte can stand inside a datagram.
  std::string datagram;
  // Fields a row doesn't name keep their defaults, so the row also checks that the parser left
  // them alone.
  NotifyMessage want;
};

NotifyMessage Ready() { return NotifyMessage{.Ready = true}; }

TEST(ParseNotifyMessageTest, Table) {
  // Repeated keys differ in effect: WATCHDOG=1 followed by WATCHDOG=trigger leaves both flags set,
  // while a later WATCHDOG_USEC replaces the earlier outcome. "soon" then 7 gives 7 with the
  // invalid flag cleared; 7 then 0 gives the flag with the 7 gone. The upper bound
  // 9223372036854775 is kI64Max / 1000, rounded down. In the NUL row, the length 10 counts the 7
  // bytes of "STATUS=" and 3 of value; without it the string would end at "a".
  const std::vector<ParseCase> cases = {
      {"", {}},
      {"\n\n  \n", {}},
      {"READY=1", Ready()},
      {"READY=1\n", Ready()},
      {"  READY=1 \t", Ready()},
      {"READY=1\r\nSTATUS=up and running\r\n", {.Ready = true, .Status = "up and running"}},
      // The later line wins.
      {"READY=1\nREADY=0", {}},
      {"STATUS=one\nSTATUS=two", {.Status = "two"}},
      // Values are exact; blanks around "=" make another key.
      {"READY=true", {}},
      {"READY= 1", {}},
      {"READY = 1", {}},
      {"ready=1", {}},
      {"READY", {}},
      {"UNKNOWN=1\nREADY=1", Ready()},
      {"RELOADING=1\nSTOPPING=1", {.Reloading = true, .Stopping = true}},
      {"STOPPING=2", {}},
      // STATUS: everything after the first "=", an empty text included.
      {"STATUS=", {}},
      {"STATUS=a=b c", {.Status = "a=b c"}},
      // Integers: sign allowed, junk gives 0, out of range clamps.
      {"MAINPID=1234", {.MainPID = 1234}},
      {"MAINPID=+7", {.MainPID = 7}},
      {"MAINPID=-5", {.MainPID = -5}},
      {"MAINPID=12x", {}},
      {"MAINPID=", {}},
      {"MAINPID=-", {}},
      {"MAINPID=0x10", {}},
      {"MAINPID=9223372036854775807", {.MainPID = kI64Max}},
      {"MAINPID=99999999999999999999", {.MainPID = kI64Max}},
      {"MAINPID=-9223372036854775808", {.MainPID = kI64Min}},
      {"MAINPID=-99999999999999999999", {.MainPID = kI64Min}},
      {"ERRNO=2", {.Errno = 2}},
      {"EXTEND_TIMEOUT_USEC=5000000", {.ExtendUsec = 5000000}},
      {"EXTEND_TIMEOUT_USEC=abc", {}},
      // WATCHDOG: "1" and "trigger" set their own fields, anything else nothing.
      {"WATCHDOG=1", {.Watchdog = true}},
      {"WATCHDOG=trigger", {.WatchdogTrigger = true}},
      {"WATCHDOG=1\nWATCHDOG=trigger", {.Watchdog = true, .WatchdogTrigger = true}},
      {"WATCHDOG=0", {}},
      {"WATCHDOG=TRIGGER", {}},
      // WATCHDOG_USEC: 1 to 9223372036854775, else the invalid flag.
      {"WATCHDOG_USEC=5000000", {.WatchdogUsec = 5000000}},
      {"WATCHDOG_USEC=1", {.WatchdogUsec = 1}},
      {"WATCHDOG_USEC=9223372036854775", {.WatchdogUsec = 9223372036854775}},
      {"WATCHDOG_USEC=9223372036854776", {.WatchdogUsecInvalid = true}},
      {"WATCHDOG_USEC=99999999999999999999", {.WatchdogUsecInvalid = true}},
      {"WATCHDOG_USEC=0", {.WatchdogUsecInvalid = true}},
      {"WATCHDOG_USEC=-1", {.WatchdogUsecInvalid = true}},
      {"WATCHDOG_USEC=soon", {.WatchdogUsecInvalid = true}},
      {"WATCHDOG_USEC=", {.WatchdogUsecInvalid = true}},
      {"WATCHDOG_USEC=soon\nWATCHDOG_USEC=7", {.WatchdogUsec = 7}},
      {"WATCHDOG_USEC=7\nWATCHDOG_USEC=0", {.WatchdogUsecInvalid = true}},
      // The file-descriptor store keys are carried, nothing more.
      {"FDSTORE=1\nFDSTOREREMOVE=1\nFDNAME=sock a\nFDPOLL=0",
       {.FDStore = true, .FDStoreRemove = true, .FDName = "sock a", .FDPoll = true}},
      {"FDSTORE=0\nFDPOLL=1", {}},
      // The token, unchanged.
      {"HUX_TOKEN=abc-_DEF\nREADY=1", {.Token = "abc-_DEF", .Ready = true}},
      {"HUX_TOKEN=", {}},
      // NUL bytes are ordinary bytes of a value.
      {std::string("STATUS=a\0b", 10), {.Status = std::string("a\0b", 3)}},
  };
  for (const ParseCase& c : cases) {
    // EXPECT rather than ASSERT, so one failing row doesn't hide the later ones; the quoted
    // datagram tells which row failed.
    EXPECT_EQ(ParseNotifyMessage(c.datagram), c.want) << Quote(c.datagram);
  }
}

}  // namespace
}  // namespace hux::services
