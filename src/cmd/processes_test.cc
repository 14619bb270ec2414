/*
 * Checks the process commands at two levels. The ProcessCommands tests hand JSON text straight to
 * the formatter and the render functions and compare exact output, with kTable as the shared
 * answer. The LiveProcessesTest cases run whole huxctl command lines against a fake daemon and
 * take the render functions' own output as the expected text. HUX_SOCKET joins the two sides: the
 * fixture exports the path, and a test that wants an answer must start its server on that same
 * path.
 */
#include "cmd/processes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/console.h"
#include "cmd/errors.h"
#include "cmd/huxctl_for_test.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace hux::cmd {
namespace {

// The records cover different shapes: one without a stage, one without a command but with an
// unknown member and very wide numbers, and one whose id stops two characters short of its column.
constexpr const char* kTable = R"({"processes":[
  {"id":"service:web","kind":"service","name":"web","pid":41,"pgid":41,
   "started_at":"2026-12-16T10:00:00Z","uptime_ms":125000,"command":"/bin/web -p 80"},
  {"id":"timer:nightly:run-3","kind":"timer","name":"nightly","stage":"run-1","pid":123456789,
   "pgid":12345678,"started_at":"2026-12-16T12:00:00Z","uptime_ms":999,"unknown":{"a":1}},
  {"id":"hook:pre-start:10-setup.sh","kind":"hook","name":"10-setup.sh","stage":"pre-start",
   "pid":7,"pgid":7,"started_at":"2026-12-16T12:00:01Z","uptime_ms":3723000}]})";

// Milliseconds are cut, not rounded, to whole seconds, so 59999 gives "0m59s". A zero rest of
// seconds is left out, which turns 999 into "0m". Minutes do not roll over into hours: 3723000 ms
// is 3723 s, or 62 * 60 + 3, hence "62m3s".
TEST(ProcessCommands, Uptime) {
  struct Case {
    int64_t ms;
    const char* want;
  } cases[] = {{0, "0m"},      {999, "0m"},      {59999, "0m59s"},  {60000, "1m"},
               {120000, "2m"}, {125000, "2m5s"}, {3723000, "62m3s"}};
  for (const Case& c : cases) EXPECT_EQ(formatUptime(c.ms), c.want) << c.ms;
}

TEST(ProcessCommands, TableRowsAndKindFilter) {
  // The column widths are 28, 10, 14, 8, 8 and 24, with UPTIME unpadded. In the rows below, the
  // pid 123456789 has 9 digits and passes its 8, while the pgid 12345678 fills its 8 exactly; each
  // still gets one blank.
  EXPECT_EQ(processListHeader(),
            "ID                          KIND      NAME          PID     PGID    STARTED        "
            "         UPTIME\n");
  Result<std::string> all = renderProcessRows(kTable, "");
  ASSERT_TRUE(all.ok()) << all.error().Text();
  // A value that fills or passes its column is followed by a blank and
  // pushes the rest of its row to the right.
  EXPECT_EQ(
      *all,
      "service:web                 service   web           41      41      "
      "2026-12-16T10:00:00Z    2m5s\n"
      "timer:nightly:run-3         timer     nightly       123456789 12345678 2026-12-16T12:00:00Z"
      "    0m\n"
      "hook:pre-start:10-setup.sh  hook      10-setup.sh   7       7       "
      "2026-12-16T12:00:01Z    62m3s\n");
  Result<std::string> hooks = renderProcessRows(kTable, "hook");
  ASSERT_TRUE(hooks.ok());
  // The id has 26 characters, so 27 cover it and its first padding blank; the newline count then
  // shows that no other row came along.
  EXPECT_EQ(hooks->substr(0, 27), "hook:pre-start:10-setup.sh ");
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
  EXPECT_EQ(
      *timers,
      R"({"processes":[{"id":"timer:nightly:run-3","kind":"timer","name":"nightly",)"
      R"("stage":"run-1","pid":123456789,"pgid":12345678,"started_at":"2026-12-16T12:00:00Z",)"
      R"("uptime_ms":999}]})"
      "\n");
  Result<std::string> web = renderProcessesJSON(kTable, "service");
  ASSERT_TRUE(web.ok());
  EXPECT_NE(web->find(R"("uptime_ms":125000,"command":"/bin/web -p 80"})"), std::string::npos);
  // No processes, or none of the kind, is an empty list, never null.
  for (const char* body : {R"({"processes":[]})", R"({"processes":null})", "{}"}) {
    EXPECT_EQ(*renderProcessesJSON(body, ""), "{\"processes\":[]}\n") << body;
  }
  EXPECT_EQ(*renderProcessesJSON(kTable, "other"), "{\"processes\":[]}\n");
}

TEST(ProcessCommands, DecodingFailures) {
  // In turn: no text, broken JSON, a string for a number, a fraction for a whole number, and a
  // record that is not an object. Both renderers must refuse each with the same prefix, so one bad
  // record fails the whole answer.
  for (const char* body : {"", "{", R"({"processes":[{"pid":"41"}]})",
                           R"({"processes":[{"uptime_ms":1.5}]})", R"({"processes":[3]})"}) {
    for (bool json : {false, true}) {
      Result<std::string> r = json ? renderProcessesJSON(body, "") : renderProcessRows(body, "");
      ASSERT_FALSE(r.ok()) << body;
      EXPECT_TRUE(r.error().Text().starts_with("failed to parse response: ")) << body;
    }
  }
}

TEST(ProcessCommands, DetailLayout) {
  // An uptime of 3600000 ms is 60 whole minutes and prints as "60m". The record has no stage and
  // so gets no line for it. The second member's 9-digit pid passes its 8-wide column and moves the
  // rest of that row right by two.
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
            "  123456789 Z       worker\n");
  // Without a command its line is left out, and an empty member list drops the heading together
  // with the blank line before it. The start time is printed as received, even "x".
  Result<std::string> bare = renderProcessDetail(
      R"({"process":{"id":"hook:tests:t","kind":"hook","name":"t","pid":9,"pgid":9,
          "started_at":"x","uptime_ms":61000},"group_members":[]})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(*bare,
            "ID         : hook:tests:t\nKind       : hook\nName       : t\nPID        : 9\n"
            "PGID       : 9\nStarted    : x (uptime 1m1s)\n");
}

class LiveProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("HUX_SOCKET", Sock().c_str(), 1); }
  void TearDown() override { unsetenv("HUX_SOCKET"); }
  std::string Sock() const { return dir_ / "huxd.sock"; }
  hux::testing::TempDir dir_;
};

TEST_F(LiveProcessesTest, ListOptions) {
  hux::testing::FakeHTTPServer server(Sock());
  server.Respond(200, kTable);
  Outcome o = Huxctl({"list-processes"});
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.out, processListHeader() + *renderProcessRows(kTable, ""));

  o = Huxctl({"list-processes", "--no-header", "--kind=hook"});
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.out, *renderProcessRows(kTable, "hook"));

  // --json ignores --no-header; a kind without records is an empty list.
  o = Huxctl({"list-processes", "--json", "--kind", "other", "--no-header"});
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.out, "{\"processes\":[]}\n");
  server.Respond(200, R"({"processes":null})");
  EXPECT_EQ(Huxctl({"list-processes", "--json"}).out, "{\"processes\":[]}\n");

  // The daemon is asked for the whole table even with --kind: the target carries no query, so the
  // filter has to run in the client.
  for (const auto& req : server.Requests()) {
    EXPECT_EQ(req.method + " " + req.target, "GET /api/v1/processes");
  }
}

TEST_F(LiveProcessesTest, ListFailureLeavesTheHeader) {
  // No server is started, so the connection fails. The table form has already printed its header
  // by then, while the JSON form prints nothing before it has an answer.
  Outcome o = Huxctl({"list-processes"});
  EXPECT_TRUE(o.err.Text().starts_with("list processes: failed to connect to " + Sock() + ": "))
      << o.err.Text();
  EXPECT_EQ(o.out, processListHeader());
  o = Huxctl({"list-processes", "--json"});
  EXPECT_TRUE(o.err.Text().starts_with("list processes: failed to connect to ")) << o.err.Text();
  EXPECT_EQ(o.out, "");
}

TEST_F(LiveProcessesTest, ShowAndItsExitStatus) {
  const std::string detail =
      R"({"process":{"id":"service:web","kind":"service","name":"web","pid":41,"pgid":41,)"
      R"("started_at":"2026-12-16T10:00:00Z","uptime_ms":125000},"group_members":[]})"
      "\n";
  {
    // The enclosing braces end this server before the table below, whose first case needs a socket
    // with no daemon behind it.
    hux::testing::FakeHTTPServer server(Sock());
    server.Respond(200, detail);
    Outcome o = Huxctl({"show-process", "service:web"});
    ASSERT_FALSE(o.err) << o.err.Text();
    EXPECT_EQ(o.out, *renderProcessDetail(detail));
    // The body as received, then one more newline.
    o = Huxctl({"show-process", "41", "--json"});
    ASSERT_FALSE(o.err) << o.err.Text();
    EXPECT_EQ(o.out, detail + "\n");
    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/api/v1/processes/service:web");
    EXPECT_EQ(reqs[1].target, "/api/v1/processes/41");
  }

  struct Case {
    std::string answer;  // empty: no daemon
    bool hold_open;
    std::string want;
    int status;
  };
  // Status 2 means that no usable answer came; a refusal or an answer that cannot be decoded gives
  // 1. The 404 text joins the JSON members error and details, while the 502 has no JSON to quote
  // and falls back to the status number.
  const Case cases[] = {
      {"", false, "connection failed: failed to connect to " + Sock() + ": ", 2},
      // An answer that breaks off is no usable answer either.
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"process\":", false,
       "connection failed: failed to read response: ", 2},
      {hux::testing::FakeHTTPServer::Response(
           404, R"({"error":"Process not found","details":"no process 1234"})"),
       false, "show process: API error: Process not found: no process 1234", 1},
      {hux::testing::FakeHTTPServer::Response(502, "bad gateway", "text/plain"), false,
       "show process: request failed with status 502", 1},
      {hux::testing::FakeHTTPServer::Response(200, R"({"process":{"pid":"41"}})"), false,
       "failed to parse response: ", 1},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that each server is gone before the next one takes the same
    // socket path.
    std::unique_ptr<hux::testing::FakeHTTPServer> server;
    if (!c.answer.empty()) {
      server = std::make_unique<hux::testing::FakeHTTPServer>(Sock());
      server->RespondRaw(c.answer, c.hold_open);
    }
    Outcome o = Huxctl({"show-process", "1234"});
    EXPECT_TRUE(o.err.Text().starts_with(c.want)) << o.err.Text();
    EXPECT_EQ(o.out, "");
    int status = -1;
    hux::testing::CaptureOutput(false, [&] { status = ReportClientError(o.err); });
    EXPECT_EQ(status, c.status) << o.err.Text();
  }
}

}  // namespace
}  // namespace hux::cmd
