// dgram_send PATH TEXT: sends TEXT as one datagram to the Unix datagram
// socket at PATH. Exit status 0 when it was sent, 1 otherwise. Hooks in the
// end-to-end tests use it to speak to the daemon's hook notify socket as a
// real client would.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: dgram_send PATH TEXT\n");
    return 1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof(addr.sun_path)) return 1;
  std::strcpy(addr.sun_path, argv[1]);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 1;
  const size_t len = std::strlen(argv[2]);
  ssize_t n = ::sendto(fd, argv[2], len, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  ::close(fd);
  if (n != static_cast<ssize_t>(len)) {
    std::perror("dgram_send: sendto");
    return 1;
  }
  return 0;
}
