// term_record FILE [LINGER_MS]: a service that keeps a record of every
// SIGTERM it receives. It appends "<pid> ready" to FILE once its handler is
// in place and "<pid> TERM" for each SIGTERM, and exits with 0 LINGER_MS
// (default 500) after the first one, so that a second SIGTERM sent close
// behind the first is recorded too.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

int g_fd = -1;
char g_line[64];
size_t g_len = 0;
volatile sig_atomic_t g_terms = 0;

void OnTerm(int) {
  const int saved = errno;
  (void)!write(g_fd, g_line, g_len);
  g_terms = g_terms + 1;
  errno = saved;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: term_record FILE [LINGER_MS]\n");
    return 2;
  }
  const long linger_ms = argc > 2 ? std::atol(argv[2]) : 500;
  g_fd = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (g_fd < 0) {
    std::perror("term_record: open");
    return 1;
  }
  const int pid = static_cast<int>(getpid());
  g_len = static_cast<size_t>(std::snprintf(g_line, sizeof g_line, "%d TERM\n", pid));

  struct sigaction sa = {};
  sa.sa_handler = OnTerm;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, &old);
  sigdelset(&old, SIGTERM);

  char ready[64];
  const int n = std::snprintf(ready, sizeof ready, "%d ready\n", pid);
  (void)!write(g_fd, ready, static_cast<size_t>(n));

  // Waits for the first SIGTERM without a window in which it could be missed.
  while (g_terms == 0) sigsuspend(&old);
  sigprocmask(SIG_SETMASK, &old, nullptr);

  timespec left = {linger_ms / 1000, (linger_ms % 1000) * 1000000};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
  return 0;
}
