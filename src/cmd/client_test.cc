/*
 * Checks the client's transport against a fake HTTP server on a Unix socket, and also the choice
 * of socket paths and the escaping of path segments. A transport test sets an answer on the
 * server, sends a request and compares the returned body or error text, and in places the requests
 * the server recorded. An answer stays in force until the next one replaces it, so the order of
 * the steps within a test matters. Environment variables and runDir are shared by the whole
 * process, which is why tests that set them clear them at the end.
 */
#include "cmd/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "base/context.h"
#include "cmd/errors.h"
#include "cmd/huxd.h"
#include "cmd/sockets.h"
#include "support/fake_http_server.h"
#include "support/temp_dir.h"

namespace hux::cmd {
namespace {

using hux::testing::FakeHTTPServer;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so every test has its own directory and no socket
// file left by another.
class ClientTest : public ::testing::Test {
 protected:
  // Only names the path; nothing listens there until a FakeHTTPServer is created on it.
  std::string SocketPath() { return dir_.path() + "/api.sock"; }
  hux::testing::TempDir dir_;
};

TEST_F(ClientTest, RequestsCarryMethodPathHostAndContentType) {
  FakeHTTPServer server(SocketPath());
  server.Respond(200, "{\"ok\":true}\n");
  // doGet and doPost take no client, so the variable is what leads them to the fake server. It
  // must be set before the calls.
  setenv("HUX_SOCKET", SocketPath().c_str(), 1);

  Result<std::string> got = doGet(Background(), "/api/v1/services/a%2Fb?showEnv=true");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, "{\"ok\":true}\n");
  got = doPost(Background(), "/api/v1/services/web/start");
  ASSERT_TRUE(got.ok()) << got.error().Text();

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The escaped slash has to arrive as %2F. Decoded on the way, it would split the service name
  // into two path segments.
  EXPECT_EQ(reqs[0].target, "/api/v1/services/a%2Fb?showEnv=true");
  EXPECT_EQ(reqs[0].Header("Host"), "unix");
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/api/v1/services/web/start");
  // The type is sent even though the POST has no body.
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].body, "");
  unsetenv("HUX_SOCKET");
}

TEST_F(ClientTest, StatusDecidesBetweenBodyAndError) {
  FakeHTTPServer server(SocketPath());
  UnixClient c = newUnixClientForSocket(SocketPath());
  // The "E:" mark lets one comparison cover both outcomes, and a body that happens to read like an
  // error cannot pass for one.
  struct Case {
    std::string answer;
    std::string want;  // the body, or the error text after "E:"
  };
  // The error cases walk through the fallbacks: details "x" is appended after a colon, empty
  // details add nothing, and an "error" that is missing, empty, a number or merely an array
  // element gives the plain status message.
  const Case cases[] = {
      {FakeHTTPServer::Response(200, "hello"), "hello"},
      // A redirect is not followed: it is a result like any other below 400.
      {"HTTP/1.1 301 Moved Permanently\r\nLocation: /elsewhere\r\nContent-Length: 5\r\n\r\nmoved",
       "moved"},
      {FakeHTTPServer::Response(404, R"({"error":"Service not found","code":404,"details":"x"})"),
       "E:API error: Service not found: x"},
      {FakeHTTPServer::Response(409, R"({"error":"Service blocked","details":""})"),
       "E:API error: Service blocked"},
      {FakeHTTPServer::Response(404, "404 page not found\n", "text/plain"),
       "E:request failed with status 404"},
      {FakeHTTPServer::Response(500, R"({"details":"no error member"})"),
       "E:request failed with status 500"},
      {FakeHTTPServer::Response(500, R"({"error":""})"), "E:request failed with status 500"},
      {FakeHTTPServer::Response(400, R"({"error":7})"), "E:request failed with status 400"},
      {FakeHTTPServer::Response(400, R"(["error"])"), "E:request failed with status 400"},
      // A body that ends with the connection, without a length.
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil eof", "until eof"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "abc"},
  };
  for (const Case& k : cases) {
    server.RespondRaw(k.answer);
    // The connection goes to the path held in c; "SOCK" is only a label for messages. The empty
    // content type means that no such header is sent.
    Result<std::string> got = doRequest(Background(), "GET", "/x", c, "SOCK", "");
    std::string text = got.ok() ? *got : "E:" + got.error().Text();
    EXPECT_EQ(text, k.want) << k.answer;
    if (!got.ok()) {
      EXPECT_TRUE(Is(got.error(), ErrAPIError()) || Is(got.error(), ErrRequestFailed()));
    }
  }
  // Every answer came from one request: nothing was followed or retried.
  EXPECT_EQ(server.Requests().size(), std::size(cases));
}

TEST_F(ClientTest, BodyIsCappedAtOneMebibyte) {
  FakeHTTPServer server(SocketPath());
  UnixClient c = newUnixClientForSocket(SocketPath());
  // The two bodies sit on either side of the limit: 1048576 bytes must pass and 1048577 must fail.
  const std::string exact(kMaxResponseBytes, 'a');
  const std::string over(kMaxResponseBytes + 1, 'a');
  const std::string size_msg =
      "failed to read response: response exceeds maximum size: maximum is 1048576 bytes";

  server.Respond(200, exact);
  Result<std::string> got = doRequest(Background(), "GET", "/x", c, "SOCK", "");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->size(), kMaxResponseBytes);

  // By its declared length, without a length, chunked, and with an error
  // status: the cap comes first.
  const std::string answers[] = {
      FakeHTTPServer::Response(200, over),
      "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + over,
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" + over + "\r\n0\r\n\r\n",
      FakeHTTPServer::Response(500, over),
  };
  // The chunk size 100001 is hexadecimal: 16^5 + 1 = 1048577, the length of over. The last answer
  // has status 500, yet must give the size message and not the status one.
  for (const std::string& a : answers) {
    server.RespondRaw(a);
    got = doRequest(Background(), "GET", "/x", c, "SOCK", "");
    // Only the first 60 characters are shown on failure, since each answer is longer than a
    // mebibyte.
    ASSERT_FALSE(got.ok()) << a.substr(0, 60);
    EXPECT_EQ(got.error().Text(), size_msg) << a.substr(0, 60);
    EXPECT_TRUE(Is(got.error(), ErrResponseTooLarge()));
  }
}

TEST_F(ClientTest, FailuresBeforeAndAfterTheHead) {
  // This request must come before the server is created: the missing socket file is what yields
  // ENOENT.
  UnixClient c = newUnixClientForSocket(SocketPath());
  // No server: the connect message names the socket and the system's error.
  Result<std::string> got = doRequest(Background(), "GET", "/x", c, SocketPath(), "");
  ASSERT_FALSE(got.ok());
  // rfind with position 0 is a prefix test; the system's wording after it is left open, and the
  // errno is checked separately.
  EXPECT_EQ(got.error().Text().rfind("failed to connect to " + SocketPath() + ": ", 0), 0u)
      << got.error().Text();
  EXPECT_TRUE(IsErrno(got.error(), ENOENT)) << got.error().Text();

  FakeHTTPServer server(SocketPath());
  // Shortened from 30 s so that the stalled exchanges end quickly.
  c.timeout = 200ms;
  // No answer at all: the overall time-out, before the head.
  server.RespondRaw("", /*hold_open=*/true);
  // The server does accept the connection, but as no response head arrives the failure still
  // carries the connect prefix.
  got = doRequest(Background(), "GET", "/x", c, "SOCK", "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "failed to connect to SOCK: context deadline exceeded");

  // The caller's deadline bounds it the same way.
  c.timeout = kRequestTimeout;
  // With the client's own limit back at 30 s, only this 200 ms context can end the request. The
  // server still holds the connection open without an answer.
  auto [ctx, cancel] = WithTimeout(Background(), 200ms);
  got = doRequest(ctx, "GET", "/x", c, "SOCK", "");
  cancel();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "failed to connect to SOCK: context deadline exceeded");

  // The head came, the body stalls.
  c.timeout = 200ms;
  // Ten bytes are promised and three sent. Holding the connection open makes the read wait for the
  // other seven until the time-out.
  server.RespondRaw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", /*hold_open=*/true);
  got = doRequest(Background(), "GET", "/x", c, "SOCK", "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(),
            "failed to read response: read response body: context deadline exceeded");

  // The body breaks off.
  server.RespondRaw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  // The same short body, but now the connection closes after it, so the read fails by its early
  // end. Only the prefix is compared.
  got = doRequest(Background(), "GET", "/x", c, "SOCK", "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text().rfind("failed to read response: read response body: ", 0), 0u)
      << got.error().Text();

  // Not HTTP.
  server.RespondRaw("garbage\r\n\r\n");
  // Without a valid status line there is no head, hence the connect prefix again.
  got = doRequest(Background(), "GET", "/x", c, "SOCK", "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text().rfind("failed to connect to SOCK: ", 0), 0u) << got.error().Text();

  // A path the request line cannot carry is never sent.
  const size_t before = server.Requests().size();
  // The space and the line break would end the target early and turn "X: y" into a header line.
  // The unchanged request count shows that the refusal came before anything reached the server.
  got = doRequest(Background(), "GET", "/a b\r\nX: y", c, "SOCK", "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text().rfind("failed to create request: ", 0), 0u);
  EXPECT_EQ(server.Requests().size(), before);
}

TEST_F(ClientTest, HealthGetHandsBackTheStatus) {
  FakeHTTPServer server(SocketPath());
  setenv("HUX_HEALTH_SOCKET", SocketPath().c_str(), 1);
  server.Respond(503, R"({"status":"unhealthy","reason":"x"})");
  Result<HTTPResponse> got = doHealthGet(Background(), "/health");
  // A 503 counts as success here, whereas doRequest would turn it into an error; the caller gets
  // both the status and the body that explains it.
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->status, 503);
  EXPECT_EQ(got->body, R"({"status":"unhealthy","reason":"x"})");
  EXPECT_EQ(server.Requests().at(0).target, "/health");
  unsetenv("HUX_HEALTH_SOCKET");
}

TEST(Sockets, PathsFromEnvironmentOrRuntimeDirectory) {
  struct Case {
    const char* run_dir_option;
    const char* run_dir_env;  // nullptr: unset
    const char* socket_env;
    std::string want;
  };
  // The rows fix the precedence: the socket variable beats the run directory option, which beats
  // HUX_RUN_DIR, which beats /run. The "/tmp/x/" row also shows that a trailing slash is not
  // doubled.
  const Case cases[] = {
      {"", nullptr, nullptr, "/run/huxd.sock"},
      {"/tmp/x/", nullptr, nullptr, "/tmp/x/huxd.sock"},
      {"", "/env/run", nullptr, "/env/run/huxd.sock"},
      {"/opt", "/env/run", nullptr, "/opt/huxd.sock"},
      {"", "", "", "/run/huxd.sock"},                     // empty counts as unset
      {"/opt", nullptr, "rel/api.sock", "rel/api.sock"},  // used unchanged
  };
  for (const Case& c : cases) {
    // Each pass sets or clears all three inputs, so no row inherits a value from the one before.
    runDir = c.run_dir_option;
    if (c.run_dir_env)
      setenv("HUX_RUN_DIR", c.run_dir_env, 1);
    else
      unsetenv("HUX_RUN_DIR");
    if (c.socket_env)
      setenv("HUX_SOCKET", c.socket_env, 1);
    else
      unsetenv("HUX_SOCKET");
    EXPECT_EQ(getSocketPath(), c.want) << c.run_dir_option << " " << c.want;
  }
  // Both variables are cleared so that the paths below depend on runDir alone.
  unsetenv("HUX_SOCKET");
  unsetenv("HUX_RUN_DIR");
  runDir = "/r";
  EXPECT_EQ(getHealthSocketPath(), "/r/huxd-health.sock");
  EXPECT_EQ(getNotifySocketPath(), "/r/huxd-notify.sock");
  EXPECT_EQ(getCISocketPath(), "/r/huxd-ci.sock");
  // Each socket has its own variable, and it overrides runDir, which is still "/r" here.
  setenv("HUX_CI_SOCKET", "/ci.sock", 1);
  EXPECT_EQ(getCISocketPath(), "/ci.sock");
  unsetenv("HUX_CI_SOCKET");
  runDir.clear();
}

TEST(Client, EscapePathSegment) {
  EXPECT_EQ(escapePathSegment("web-1_a.b~$&+:=@"), "web-1_a.b~$&+:=@");
  // Escaping works on bytes, so the two UTF-8 bytes of é become %C3%A9. A percent sign becomes
  // %25, so a segment must be escaped only once.
  EXPECT_EQ(escapePathSegment("a/b c?d%#é"), "a%2Fb%20c%3Fd%25%23%C3%A9");
  EXPECT_EQ(escapePathSegment(""), "");
}

}  // namespace
}  // namespace hux::cmd
