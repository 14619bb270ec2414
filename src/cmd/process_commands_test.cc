/*
 * Checks the text that the process renderers make from literal JSON bodies, with no daemon or
 * socket involved. Most cases share one table and compare whole output strings, so column widths,
 * member order and line ends are all pinned. The rest cover uptime rounding, empty lists and
 * bodies that must fail to decode.
 */
#include "cmd/process_commands.h"

#include <gtest/gtest.h>

#include <string>

namespace hux::cmd {
namespace {

// Each record carries its own edge cases: the first has no stage, the second has pids too wide for
// their columns, an uptime under a second and an unknown member, and the third has no command.
constexpr const char* kTable = R"({"processes":[
  {"id":"service:web","kind":"service","name":"web","pid":41,"pgid":41,
   "started_at":"2026-12-16T10:00:00Z","uptime_ms":125000,"command":"/bin/web -p 80"},
  {"id":"timer:nightly:run-3","kind":"timer","name":"nightly","stage":"run-1","pid":123456789,
   "pgid":12345678,"started_at":"2026-12-16T12:00:00Z","uptime_ms":999,"unknown":{"a":1}},
  {"id":"hook:pre-start:10-setup.sh","kind":"hook","name":"10-setup.sh","stage":"pre-start",
   "pid":7,"pgid":7,"started_at":"2026-12-16T12:00:01Z","uptime_ms":3723000}]})";

// Covers both sides of each rounding step: 59999 ms is cut to 59 s, not rounded up to a minute,
// and 3723000 ms stays in minutes as 62m3s.
TEST(ProcessCommands, Uptime) {
  struct Case {
    int64_t ms;
    const char* want;
  } cases[] = {{0, "0m"},        {999, "0m"},     {59999, "0m59s"}, {60000, "1m"},
               {120000, "2m"},   {125000, "2m5s"}, {3723000, "62m3s"}};
  for (const Case& c : cases) EXPECT_EQ(formatUptime(c.ms), c.want) << c.ms;
}

TEST(ProcessCommands, TableRowsAndKindFilter) {
  EXPECT_EQ(processListHeader(),
            "ID                          KIND      NAME          PID     PGID    STARTED        "
            "         UPTIME\n");
  Result<std::string> all = renderProcessRows(kTable, "");
  // ASSERT ends the test here on failure, so the result is not dereferenced below without a value.
  ASSERT_TRUE(all.ok()) << all.error().Text();
  // A wide value pushes the rest of its row to the right.
  EXPECT_EQ(*all,
            "service:web                 service   web           41      41      "
            "2026-12-16T10:00:00Z    2m5s\n"
            "timer:nightly:run-3         timer     nightly       123456789123456782026-12-16T12:00:00Z"
            "    0m\n"
            "hook:pre-start:10-setup.sh  hook      10-setup.sh   7       7       "
            "2026-12-16T12:00:01Z    62m3s\n");
  Result<std::string> hooks = renderProcessRows(kTable, "hook");
  ASSERT_TRUE(hooks.ok());
  // The id is 26 characters long in a column of 28, so 27 characters take in the whole id and its
  // first padding blank.
  EXPECT_EQ(hooks->substr(0, 27), "hook:pre-start:10-setup.sh ");
  // One line end means one row: the two records of other kinds are gone.
  EXPECT_EQ(std::count(hooks->begin(), hooks->end(), '\n'), 1);
  // The kind is compared exactly, and any text is accepted.
  for (const char* kind : {"Service", "other", "service "}) {
    EXPECT_EQ(*renderProcessRows(kTable, kind), "No processes registered.\n") << kind;
  }
  EXPECT_EQ(*renderProcessRows(R"({"processes":null})", ""), "No processes registered.\n");
}

TEST(ProcessCommands, JSONOutput) {
  Result<std::string> timers = renderProcessesJSON(kTable, "timer");
  ASSERT_TRUE(timers.ok()) << timers.error().Text();
  // Members in record order, unknown ones dropped, empty stage and command
  // left out.
  EXPECT_EQ(*timers,
            R"({"processes":[{"id":"timer:nightly:run-3","kind":"timer","name":"nightly",)"
            R"("stage":"run-1","pid":123456789,"pgid":12345678,"started_at":"2026-12-16T12:00:00Z",)"
            R"("uptime_ms":999}]})"
            "\n");
  Result<std::string> web = renderProcessesJSON(kTable, "service");
  ASSERT_TRUE(web.ok());
  // Matching across the end of the record shows that command directly follows uptime_ms and closes
  // the object.
  EXPECT_NE(web->find(R"("uptime_ms":125000,"command":"/bin/web -p 80"})"), std::string::npos);
  // No processes, or none of the kind, is an empty list, never null.
  for (const char* body : {R"({"processes":[]})", R"({"processes":null})", "{}"}) {
    EXPECT_EQ(*renderProcessesJSON(body, ""), "{\"processes\":[]}\n") << body;
  }
  EXPECT_EQ(*renderProcessesJSON(kTable, "other"), "{\"processes\":[]}\n");
}

TEST(ProcessCommands, DecodingFailures) {
  // The first two bodies fail in the parser, the others in the member readers: a pid given as
  // text, a fractional uptime and a list element that is not an object.
  for (const char* body : {"", "{", R"({"processes":[{"pid":"41"}]})",
                           R"({"processes":[{"uptime_ms":1.5}]})", R"({"processes":[3]})"}) {
    // Both renderers must report the failure with the same prefix.
    for (bool json : {false, true}) {
      Result<std::string> r = json ? renderProcessesJSON(body, "") : renderProcessRows(body, "");
      ASSERT_FALSE(r.ok()) << body;
      EXPECT_TRUE(r.error().Text().starts_with("failed to parse response: ")) << body;
    }
  }
}

TEST(ProcessCommands, DetailLayout) {
  // The uptime of 3600000 ms is exactly 60 minutes, so no seconds appear, and the nine-digit
  // member pid runs into its state.
  Result<std::string> d = renderProcessDetail(R"({"process":
      {"id":"service:web","kind":"service","name":"web","pid":41,"pgid":41,
       "started_at":"2026-12-16T10:00:00Z","uptime_ms":3600000,"command":"/bin/web"},
      "group_members":[{"pid":41,"state":"S","comm":"web"},{"pid":123456789,"state":"Z","comm":"worker"}]})");
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(*d,
            "ID         : service:web\n"
            "Kind       : service\n"
            "Name       : web\n"
            "PID        : 41\n"
            "PGID       : 41\n"
            "Started    : 2026-12-16T10:00:00Z (uptime 60m)\n"
            "Command    : /bin/web\n"
            "\n"
            "Process group members:\n"
            "  PID     STATE   COMM\n"
            "  41      S       web\n"
            "  123456789Z       worker\n");
  // Without a command and with an empty group, the Command line, the blank line and the member
  // heading are all left out. 61000 ms gives 1m1s.
  Result<std::string> bare = renderProcessDetail(
      R"({"process":{"id":"hook:tests:t","kind":"hook","name":"t","pid":9,"pgid":9,
          "started_at":"x","uptime_ms":61000},"group_members":[]})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(*bare,
            "ID         : hook:tests:t\nKind       : hook\nName       : t\nPID        : 9\n"
            "PGID       : 9\nStarted    : x (uptime 1m1s)\n");
}

}  // namespace
}  // namespace hux::cmd
