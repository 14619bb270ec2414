// AnswerRawRequest: the answer a connection would give to a given sequence of
// bytes, so each case shows the parser's and the router's verdict without a
// socket.
#include <gtest/gtest.h>

#include <string>

#include "http/router.h"
#include "http/server.h"

namespace hux::http {
namespace {

// Answers "<path>|<query x>|<body>" for every path.
std::string Answer(std::string_view bytes) {
  Router r;
  EXPECT_FALSE(r.Handle("/{rest...}", [](Request& req, Response& resp) {
    resp.body = req.path + "|" + req.Query("x").value_or("") + "|" + req.body;
  }));
  return AnswerRawRequest([&](Request& req, Response& resp) { r.Serve(req, resp); }, bytes);
}

std::string StatusOf(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string BodyOf(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

// What varies in a request, its answer's status, and the handler's answer
// for a request that is served ("": not checked).
struct Case {
  std::string part, status, body;
};

// Checks the answer to request(c.part) for every case c.
template <size_t N, class MakeRequest>
void ExpectAnswers(const Case (&cases)[N], MakeRequest request) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    const std::string a = Answer(request(c.part));
    EXPECT_EQ(StatusOf(a), "HTTP/1.1 " + c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(BodyOf(a), c.body);
    }
  }
}

TEST(AnswerRawRequestTest, RequestsCutShortAreMalformed) {
  for (const std::string bytes : {
           "GET /health HTTP/1.1\r\nHost: x",
           "GET /health HTTP/1.1\r\nHost: x\r\n",
           "NSt6locale5",
           "G",
           "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nab",
           "POST /a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab",
       }) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(StatusOf(Answer(bytes)), "HTTP/1.1 400 Bad Request");
  }
}

TEST(AnswerRawRequestTest, TransferEncodingMustEndInChunked) {
  // The parts are the Transfer-Encoding lines.
  const Case cases[] = {
      {"Transfer-Encoding: chunked\r\n", "200 OK", "/a||abc"},
      {"Transfer-Encoding: CHUNKED \r\n", "200 OK", "/a||abc"},
      {"Transfer-Encoding: gzip\r\n", "400 Bad Request", ""},
      {"Transfer-Encoding: identity\r\n", "400 Bad Request", ""},
      {"Transfer-Encoding: chunked, gzip\r\n", "400 Bad Request", ""},
      {"Transfer-Encoding: xchunked\r\n", "400 Bad Request", ""},
      {"Transfer-Encoding: chunked, chunked\r\n", "400 Bad Request", ""},
      {"Transfer-Encoding: chunked;x=1\r\n", "400 Bad Request", ""},
      {"Transfer-Encoding:\r\n", "400 Bad Request", ""},
      {"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "400 Bad Request", ""},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", "400 Bad Request", ""},
      // The framing holds, but the server decodes no coding but chunked.
      {"Transfer-Encoding: gzip, chunked\r\n", "501 Not Implemented", ""},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "501 Not Implemented", ""},
  };
  ExpectAnswers(cases, [](const std::string& codings) {
    return "POST /a HTTP/1.1\r\n" + codings + "\r\n3\r\nabc\r\n0\r\n\r\n";
  });
  // HTTP/1.0 knows no transfer codings.
  EXPECT_EQ(StatusOf(Answer("POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "3\r\nabc\r\n0\r\n\r\n")),
            "HTTP/1.1 400 Bad Request");
}

TEST(AnswerRawRequestTest, AbsoluteFormTargetServesItsPathAndQuery) {
  // The parts are the request targets.
  const Case cases[] = {
      {"http://x/health", "200 OK", "/health||"},
      {"HTTP://x:80/a/b?x=1", "200 OK", "/a/b|1|"},
      {"https://localhost/a%20b?x=%41", "200 OK", "/a b|A|"},
      {"http://x", "200 OK", "/||"},
      {"http://x?x=2", "200 OK", "/|2|"},
      {"http://x/a/../b", "301 Moved Permanently", ""},
      {"ftp://x/health", "400 Bad Request", ""},
      {"x/health", "400 Bad Request", ""},
  };
  ExpectAnswers(cases, [](const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
  });
}

}  // namespace
}  // namespace hux::http
