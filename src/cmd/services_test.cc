/*
 * Runs the service commands as whole huxctl command lines and compares their output, errors and
 * requests. ServicesTest covers the daemon side: its fixture points HUX_SOCKET at a path in a
 * temporary directory, where a test may start a fake server. OfflineServicesTest covers the unit
 * files: it writes them into a temporary configuration directory and passes that with --config.
 * Layouts are compared character by character, so a changed column width or label in the commands
 * has to be matched here.
 */
#include "cmd/services.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "cmd/errors.h"
#include "cmd/huxd.h"
#include "cmd/huxctl_for_test.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"
#include "support/terminal.h"

namespace hux::cmd {
namespace {

using hux::testing::FakeHTTPServer;

// Sets only the socket path. Without a server on it a command fails to connect, which the error
// cases use; dir_ exists before SetUp runs, so the path is known in time.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("HUX_SOCKET", Sock().c_str(), 1); }
  void TearDown() override { unsetenv("HUX_SOCKET"); }
  std::string Sock() const { return dir_ / "huxd.sock"; }
  hux::testing::TempDir dir_;
};

TEST_F(ServicesTest, ListLiveLayout) {
  FakeHTTPServer server(Sock());
  // The rows probe the column edges. "exactly-14-chr" fills the 14-wide NAME column and gets one
  // extra blank, and the 15-character uptime passes its 12. "idle" has neither pid nor uptime, and
  // the last row has pid 0; both show a blank PID and "-".
  server.Respond(200, R"({"services":[
      {"name":"web","status":"running","pid":4242,"uptime":"1m30s","restarts":2},
      {"name":"exactly-14-chr","status":"running","pid":4243,"uptime":"1m36.207491614s",
       "restarts":0},
      {"name":"idle","status":"stopped","restarts":0},
      {"name":"a-very-long-name","status":"failed","pid":0,"restarts":11,"extra":{"x":1}}]})");
  // The two extra words must change neither the output nor the request.
  Outcome o = Huxctl({"list-services", "--live", "ignored", "words"});
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.out,
            "NAME          STATUS      PID     UPTIME      RESTARTS\n"
            "web           running     4242    1m30s       2\n"
            "exactly-14-chr running     4243    1m36.207491614s 0\n"
            "idle          stopped             -           0\n"
            "a-very-long-name failed              -           11\n");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].method, "GET");
  EXPECT_EQ(server.Requests()[0].target, "/api/v1/services");
}

TEST_F(ServicesTest, LiveDecodeAndTransportErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string answer;  // empty: no daemon
    std::string want;
  };
  // The cases follow the ways a request can fail: no daemon, a body that cannot be decoded, and an
  // error status. Transport failures and refusals carry the command's own prefix, while decoding
  // failures share "failed to parse response: ". With "details" the message ends in that text; the
  // 500 answer has none and ends after the error.
  const Case cases[] = {
      {{"list-services", "--live"}, "", "list services: failed to connect to " + Sock() + ": "},
      {{"show-service", "web", "--live"}, "", "show service: failed to connect to " + Sock()},
      {{"start", "web"}, "", "service start: failed to connect to " + Sock() + ": "},
      {{"list-services", "--live"},
       FakeHTTPServer::Response(200, R"({"services":[{"pid":"1"}]})"),
       "failed to parse response: "},
      {{"show-service", "web", "--live"},
       FakeHTTPServer::Response(200, "not json"),
       "failed to parse response: "},
      {{"stop", "web"},
       FakeHTTPServer::Response(200, R"({"message":5})"),
       "failed to parse response: "},
      {{"show-service", "nope", "--live"},
       FakeHTTPServer::Response(
           404, R"({"error":"Service not found","details":"service not found: nope"})"),
       "show service: API error: Service not found: service not found: nope"},
      {{"start", "web"},
       FakeHTTPServer::Response(
           409, R"({"error":"Service already running","code":409,"details":"web"})"),
       "service start: API error: Service already running: web"},
      {{"restart", "web"},
       FakeHTTPServer::Response(500, R"({"error":"Internal server error"})"),
       "service restart: API error: Internal server error"},
  };
  for (const Case& c : cases) {
    // Lives for one round of the loop, so the next case can take the same socket path or find it
    // without a daemon.
    std::unique_ptr<FakeHTTPServer> server;
    if (!c.answer.empty()) {
      server = std::make_unique<FakeHTTPServer>(Sock());
      server->RespondRaw(c.answer);
    }
    Outcome o = Huxctl(c.args);
    ASSERT_TRUE(o.err) << c.want;
    // rfind with position 0 can match only at the start, so a result of 0 means that the error
    // begins with want. The rest of the text may come from the system and is left open.
    EXPECT_EQ(o.err.Text().rfind(c.want, 0), 0u) << o.err.Text();
    EXPECT_EQ(o.out, "") << c.want;  // a failure prints nothing of its own
  }
}

TEST_F(ServicesTest, ShowLiveLayoutAndEnvironment) {
  FakeHTTPServer server(Sock());
  // The environment has PATH before LANG and lacks the static and system parts. The output must
  // sort the names within a section and still print a section for each missing part.
  server.Respond(200, R"({"name":"web","status":"running","pid":7,"uptime":"5s","restarts":1,
      "start_time":"2026-12-16T12:00:00Z","ready_time":"2026-12-16T12:00:01Z",
      "notify_type":"sd-notify","environment":{"defaults":{"PATH":"/bin","LANG":"C.UTF-8"},
      "hook":{"K":"v"},"combined":{"K":"v","LANG":"C.UTF-8","PATH":"/bin"}}})");
  Outcome o = Huxctl({"show-service", "web", "--live", "--show-env"});
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.out,
            "Name:        web\n"
            "Status:      running\n"
            "PID:         7\n"
            "Uptime:      5s\n"
            "Restarts:    1\n"
            "Start Time:  2026-12-16T12:00:00Z\n"
            "Ready Time:  2026-12-16T12:00:01Z\n"
            "Notify Type: sd-notify\n"
            "\nEnvironment (defaults):\n  LANG=C.UTF-8\n  PATH=/bin\n"
            "\nEnvironment (static):\n  - none -\n"
            "\nEnvironment (system):\n  - none -\n"
            "\nEnvironment (hook):\n  K=v\n"
            "\nEnvironment (combined):\n  K=v\n  LANG=C.UTF-8\n  PATH=/bin\n");

  // Without --show-env: no query, optional lines left out, five empty
  // sections; the name is one escaped path segment.
  server.Respond(200, R"({"name":"a/b","status":"stopped","restarts":0,"notify_type":"none"})");
  // The slash in the name has to reach the server as %2F, checked in the second target below;
  // unescaped it would be read as two path segments.
  o = Huxctl({"show-service", "a/b", "--live"});
  ASSERT_FALSE(o.err) << o.err.Text();
  std::string none;
  for (const char* l : {"defaults", "static", "system", "hook", "combined"}) {
    none += std::string("\nEnvironment (") + l + "):\n  - none -\n";
  }
  EXPECT_EQ(o.out,
            "Name:        a/b\nStatus:      stopped\nRestarts:    0\nNotify Type: none\n" + none);
  // Requests are kept in the order they arrived: the first belongs to --show-env and has the
  // query, the second does not.
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/v1/services/web?showEnv=true");
  EXPECT_EQ(reqs[1].target, "/api/v1/services/a%2Fb");
}

TEST_F(ServicesTest, Actions) {
  FakeHTTPServer server(Sock());
  for (const char* action : {"start", "stop", "restart"}) {
    // The raw string leaves the message open; the action word and the closing quote and brace
    // complete it, giving for example {"success":true,"message":"Service x y start"}.
    server.Respond(200, std::string(R"({"success":true,"message":"Service x y )") + action + "\"}");
    Outcome o = Huxctl({action, "x y"});
    ASSERT_FALSE(o.err) << o.err.Text();
    EXPECT_EQ(o.out, std::string("[OK] Service x y ") + action + "\n");
    // The server is shared by the three rounds, so the newest request is the one to look at.
    const auto req = server.Requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, std::string("/api/v1/services/x%20y/") + action);
    EXPECT_EQ(req.Header("Content-Type"), "application/json");
  }
  // The message is printed whatever success says, and alone when empty.
  server.Respond(200, R"({"success":false})");
  EXPECT_EQ(Huxctl({"stop", "x"}).out, "[OK] \n");
  // Argument checks come from the parser and make no request.
  const size_t before = server.Requests().size();
  EXPECT_EQ(Huxctl({"start"}).err.Text(), "accepts 1 arg(s), received 0");
  EXPECT_EQ(Huxctl({"restart", "a", "b"}).err.Text(), "accepts 1 arg(s), received 2");
  EXPECT_EQ(Huxctl({"show-service"}).err.Text(), "accepts 1 arg(s), received 0");
  EXPECT_EQ(server.Requests().size(), before);
}

// Clears HUX_CONFIG_DIR so that a value from the caller's environment cannot take part; the
// directory then comes from --config alone.
class OfflineServicesTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("HUX_CONFIG_DIR"); }
  // Takes args by value because it appends to them. The option goes after the command name, which
  // also exercises that the root's options are accepted there.
  Outcome RunWithConfig(std::vector<std::string> args) {
    args.push_back("--config");
    args.push_back(dir_.path());
    return Huxctl(args);
  }
  hux::testing::TempDir dir_;
};

TEST_F(OfflineServicesTest, ListStatic) {
  // No services.d: the header alone.
  Outcome o = RunWithConfig({"list-services"});
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(o.out, "NAME          FILE                    STATUS\n");

  // Only names count: nothing is opened, a directory x.yaml is listed, a
  // broken file is listed, other names are left out.
  dir_.Write("services.d/web.yml", "metadata: {name: other}\n");
  // The upper-case extension still counts as YAML, and the content, which is no valid unit, must
  // not matter.
  dir_.Write("services.d/broken.YAML", ":::");
  dir_.Write("services.d/notes.txt", "");
  dir_.Write("services.d/a-rather-long-service-name.yaml", "");
  dir_.Mkdir("services.d/x.yaml");
  // Must stay out of the list: nested.d is not a YAML name itself, and the listing does not go
  // down into directories.
  dir_.Write("services.d/nested.d/deep.yaml", "");
  o = RunWithConfig({"list-services"});
  ASSERT_FALSE(o.err) << o.err.Text();
  // The rows come out sorted by name, not in the order the files were written. The first name has
  // 26 characters and passes its 14-wide column, so the rest of its row moves right.
  EXPECT_EQ(o.out,
            "NAME          FILE                    STATUS\n"
            "a-rather-long-service-name a-rather-long-service-name.yaml configured\n"
            "broken        broken.YAML             configured\n"
            "web           web.yml                 configured\n"
            "x             x.yaml                  configured\n");

  // The configuration directory comes from HUX_CONFIG_DIR too.
  setenv("HUX_CONFIG_DIR", dir_.path().c_str(), 1);
  // o still holds the result of the run with --config, so the same directory must give the same
  // text by either way.
  EXPECT_EQ(Huxctl({"list-services"}).out, o.out);
  // Undone by hand, since this fixture has no TearDown; left set, it would outlast the temporary
  // directory it names.
  unsetenv("HUX_CONFIG_DIR");

  // services.d that cannot be listed.
  hux::testing::TempDir other;
  // A regular file in place of the directory gives ENOTDIR, not ENOENT, so it must not pass as an
  // empty configuration. The IsErrno check also shows that the cause survives the added prefix.
  other.Write("services.d", "a file");
  o = Huxctl({"list-services", "--config", other.path()});
  ASSERT_TRUE(o.err);
  EXPECT_EQ(o.err.Text().rfind("failed to read services directory: ", 0), 0u) << o.err.Text();
  EXPECT_TRUE(IsErrno(o.err, ENOTDIR)) << o.err.Text();
}

TEST_F(OfflineServicesTest, ShowStatic) {
  // Write returns the path of the new file, which is the text expected after "Source File:".
  const std::string full = dir_.Write("services.d/web.yaml", R"(apiVersion: v1
kind: Service
metadata:
  name: web
  description: The web server
spec:
  exec:
    command: /bin/sh
    args: ["-c", "exec sleep 100"]
    workingDir: /srv
    user: www
    group: www
    env:
      B: "2"
      A: "1"
      HUX_TOKEN: never-shown
  lifecycle:
    restart: always
    startTimeout: 1m30s
    stopTimeout: 500ms
    notifyType: sd-notify
    watchdogSec: 2h45m0.5s
)");
  // --show-env without --live is the offline view.
  Outcome o = RunWithConfig({"show-service", "web", "--show-env"});
  ASSERT_FALSE(o.err) << o.err.Text();
  // Args are joined by blanks and lose their quoting. The environment is written B before A and
  // printed sorted, and HUX_TOKEN must not appear at all. Durations keep their units: 500ms stays
  // as it is, and the watchdog's half second prints as 0.5s.
  EXPECT_EQ(o.out,
            "Name:          web\n"
            "Description:   The web server\n"
            "Command:       /bin/sh\n"
            "Args:          -c exec sleep 100\n"
            "Working Dir:   /srv\n"
            "User:          www\n"
            "Group:         www\n"
            "Restart:       always\n"
            "Start Timeout: 1m30s\n"
            "Stop Timeout:  500ms\n"
            "Notify Type:   sd-notify\n"
            "Watchdog:      2h45m0.5s\n"
            "Environment:\n  A=1\n  B=2\n"
            "Source File:   " +
                full + "\n");

  // A minimal file: the defaults, the optional lines left out.
  const std::string min = dir_.Write("services.d/min.yml",
                                     "apiVersion: v1\nkind: Service\nmetadata:\n  name: min\n"
                                     "spec:\n  exec:\n    command: /bin/true\n");
  o = RunWithConfig({"show-service", "min"});
  ASSERT_FALSE(o.err) << o.err.Text();
  // The prefix runs unbroken from Name to Notify Type, so an unwanted Description, Args, User or
  // Group line in between would fail it. Restart, the timeouts and the notify type are not in the
  // file and show the defaults.
  EXPECT_EQ(o.out.rfind("Name:          min\nCommand:       /bin/true\nRestart:       never\n"
                        "Start Timeout: 30s\nStop Timeout:  8s\nNotify Type:   none\n",
                        0),
            0u)
      << o.out;
  EXPECT_NE(o.out.find("Source File:   " + min + "\n"), std::string::npos);
  // With no env in the file, the heading must be gone as well as the entries.
  EXPECT_EQ(o.out.find("Environment:"), std::string::npos);

  struct Case {
    const char* name;
    std::string want;
  };
  dir_.Write("services.d/bad.yaml", "spec: [unclosed\n");
  // Two fail while looking for the file, the first because "a/b" is refused as a name and the
  // second because nothing matches; the last is found and read but does not parse.
  const Case cases[] = {
      {"a/b", "find service config: not found: invalid name \"a/b\""},
      {"nope", "find service config: not found: services.d 'nope'"},
      {"bad", "failed to parse service file: "},
  };
  for (const Case& c : cases) {
    o = RunWithConfig({"show-service", c.name});
    ASSERT_TRUE(o.err) << c.name;
    EXPECT_EQ(o.err.Text().rfind(c.want, 0), 0u) << o.err.Text();
    EXPECT_EQ(o.out, "");
  }
}

}  // namespace
}  // namespace hux::cmd
