// notify_send: sends one sd_notify-style datagram to $NOTIFY_SOCKET, made of
// the run token line (HUX_TOKEN=$HUX_TOKEN) followed by each argument as a
// line. With --no-token the token line is left out; with --token T it is T.
// Exit status 0 when the datagram was sent, 1 otherwise. Used by tests that
// play a service of notify type "sd-notify".
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') {
    std::fprintf(stderr, "notify_send: NOTIFY_SOCKET not set\n");
    return 1;
  }
  const char* env_token = std::getenv("HUX_TOKEN");
  std::string token = env_token ? env_token : "";
  bool with_token = true;
  std::string body;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-token") == 0) {
      with_token = false;
    } else if (std::strcmp(argv[i], "--token") == 0 && i + 1 < argc) {
      token = argv[++i];
    } else {
      body.append(argv[i]).append("\n");
    }
  }
  std::string datagram = with_token ? "HUX_TOKEN=" + token + "\n" + body : body;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof(addr.sun_path)) return 1;
  std::strcpy(addr.sun_path, path);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  ssize_t n = ::sendto(fd, datagram.data(), datagram.size(), 0,
                       reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  ::close(fd);
  if (n != static_cast<ssize_t>(datagram.size())) {
    std::perror("notify_send: sendto");
    return 1;
  }
  return 0;
}
