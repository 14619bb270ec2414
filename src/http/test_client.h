// Test helper: a blocking HTTP/1.1 client on a Unix socket that sends raw
// bytes and reads answers by hand, so tests see exactly what went over the
// wire. Every read is bounded (10 s) so that a fault fails a test instead of
// hanging it.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "http/listener.h"

namespace hux::http::testing {

struct WireAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
};

class TestClient {
 public:
  explicit TestClient(const std::string& path) {
    Result<UniqueFd> fd = DialUnix(Background(), path, std::chrono::seconds(5));
    if (!fd) {
      ADD_FAILURE() << "dial " << path << ": " << fd.error().Text();
      return;
    }
    fd_ = std::move(*fd);
  }
  bool ok() const { return fd_.Valid(); }
  int fd() const { return fd_.Get(); }

  bool Send(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd_.Get(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // One answer. head: the request was HEAD (no body follows the headers).
  std::optional<WireAnswer> Read(bool head = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return std::nullopt;
    }
    WireAnswer a;
    const std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t line_end = head_text.find("\r\n");
    const std::string status_line = head_text.substr(0, line_end);
    a.status = std::atoi(status_line.substr(status_line.find(' ') + 1).c_str());
    while (line_end != std::string::npos) {
      const size_t start = line_end + 2;
      line_end = head_text.find("\r\n", start);
      std::string line = head_text.substr(
          start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      a.headers[name] = value;
    }
    if (a.status == 100) return Read(head);  // an interim answer
    const size_t len = head ? 0 : std::strtoul(a.Header("content-length").c_str(), nullptr, 10);
    while (buf_.size() < len) {
      if (!Fill()) return std::nullopt;
    }
    a.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return a;
  }

  std::optional<WireAnswer> Get(const std::string& target) {
    if (!Send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n")) return std::nullopt;
    return Read();
  }

  // True once the server has closed its end (nothing more to read).
  bool WaitClosed() {
    while (Fill()) {
    }
    return closed_;
  }

 private:
  bool Fill() {
    pollfd p{fd_.Get(), POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    char tmp[65536];
    const ssize_t n = ::recv(fd_.Get(), tmp, sizeof tmp, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  UniqueFd fd_;
  std::string buf_;
  bool closed_ = false;
};

}  // namespace hux::http::testing
