// Test helper: a small HTTP/1.1 server on a Unix stream socket that records
// every request and answers with whatever the test sets, byte for byte, so
// tests can send bodies of any size, broken answers or no answer at all.
//
// One thread accepts and serves connections one at a time: it reads a
// request head (and a body of Content-Length bytes), records it, writes the
// answer and closes the connection, unless the answer asks to hold it open
// (a stalled peer), in which case it stays open until the server goes.
#pragma once

#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hux::testing {

class FakeHTTPServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first header of this name (any case), or "" when there is none.
    std::string Header(const std::string& name) const {
      for (const auto& [k, v] : headers) {
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
      }
      return "";
    }
    bool HasHeader(const std::string& name) const {
      for (const auto& h : headers) {
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
      }
      return false;
    }
  };

  struct Answer {
    std::string bytes;       // written as they are
    bool hold_open = false;  // keep the connection open after writing
  };
  using Handler = std::function<Answer(const Request&)>;

  // A complete answer with Content-Length and Connection: close.
  static std::string Response(int status, const std::string& body,
                              const std::string& content_type = "application/json") {
    std::string s = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    if (!content_type.empty()) s += "Content-Type: " + content_type + "\r\n";
    s += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return s + body;
  }

  // Listens at path (which must not exist). Answers 200 {} until told else.
  explicit FakeHTTPServer(std::string path) : path_(std::move(path)) {
    handler_ = [](const Request&) { return Answer{Response(200, "{}\n")}; };
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 16) != 0) {
      std::perror("FakeHTTPServer: listen");
      std::abort();
    }
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Loop(); });
  }

  ~FakeHTTPServer() {
    uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    thread_.join();
    for (int fd : held_) close(fd);
    close(listen_fd_);
    close(wake_fd_);
    unlink(path_.c_str());
  }

  FakeHTTPServer(const FakeHTTPServer&) = delete;
  FakeHTTPServer& operator=(const FakeHTTPServer&) = delete;

  const std::string& path() const { return path_; }

  void SetHandler(Handler h) {
    std::lock_guard<std::mutex> l(mu_);
    handler_ = std::move(h);
  }
  // Every request gets this complete answer.
  void Respond(int status, const std::string& body,
               const std::string& content_type = "application/json") {
    RespondRaw(Response(status, body, content_type));
  }
  void RespondRaw(std::string bytes, bool hold_open = false) {
    SetHandler([bytes = std::move(bytes), hold_open](const Request&) {
      return Answer{bytes, hold_open};
    });
  }

  std::vector<Request> Requests() const {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  static std::string Reason(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 301:
        return "Moved Permanently";
      case 400:
        return "Bad Request";
      case 404:
        return "Not Found";
      case 405:
        return "Method Not Allowed";
      case 409:
        return "Conflict";
      case 500:
        return "Internal Server Error";
      case 503:
        return "Service Unavailable";
      default:
        return "Status";
    }
  }

  // Waits until fd is readable; false when the server is asked to stop.
  bool WaitReadable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    while (poll(p, 2, -1) < 0) {
    }
    return (p[1].revents & POLLIN) == 0;
  }

  void Loop() {
    for (;;) {
      if (!WaitReadable(listen_fd_)) return;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (!Serve(fd)) {
        close(fd);
        return;
      }
    }
  }

  // False when the server is asked to stop meanwhile.
  bool Serve(int fd) {
    std::string buf;
    size_t end;
    char chunk[4096];
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!WaitReadable(fd)) return false;
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) {
        close(fd);
        return true;
      }
      buf.append(chunk, static_cast<size_t>(n));
    }
    Request req;
    std::string head = buf.substr(0, end);
    std::string rest = buf.substr(end + 4);
    size_t line_end = head.find("\r\n");
    std::string line = head.substr(0, line_end);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    while (line_end != std::string::npos) {
      size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string h =
          head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string value = h.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      req.headers.emplace_back(h.substr(0, colon), value);
    }
    size_t want = static_cast<size_t>(std::atoll(req.Header("Content-Length").c_str()));
    while (rest.size() < want) {
      if (!WaitReadable(fd)) return false;
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      rest.append(chunk, static_cast<size_t>(n));
    }
    req.body = rest.substr(0, want);
    Handler h;
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_.push_back(req);
      h = handler_;
    }
    Answer a = h(req);
    size_t off = 0;
    while (off < a.bytes.size()) {
      ssize_t n = send(fd, a.bytes.data() + off, a.bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    if (a.hold_open) {
      held_.push_back(fd);
    } else {
      close(fd);
    }
    return true;
  }

  std::string path_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
  std::vector<int> held_;  // only the server thread, then the destructor, touch it
  mutable std::mutex mu_;
  Handler handler_;                // guarded by mu_
  std::vector<Request> requests_;  // guarded by mu_
};

}  // namespace hux::testing
