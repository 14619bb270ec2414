// The fatal end of a process that runs a process manager takes every process
// group the manager started along, members that left their leader included,
// and a group whose leader has exited (a retired one) too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "base/format.h"
#include "process/manager.h"
#include "process/reaper.h"
#include "process/test_util.h"

namespace hux::process {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

struct Group {
  const char* script;
  size_t members;  // alive once it has settled
};
const Group kGroups[] = {
    {"sleep 1000 & exec sleep 1000", 2},
    {"exec sleep 1000", 1},
    {"sleep 1000 & exit 0", 1},  // retired: the leader is gone
};

// The forked daemon: starts the groups, reports their IDs on report, and
// ends fatally once go is readable.
[[noreturn]] void RunDaemon(int report, int go) {
  InstallFatalHandlers(7);
  std::shared_ptr<Manager> mgr = NewManager();
  if (mgr->Start(Background())) _exit(90);
  std::string ids;
  for (size_t i = 0; i < std::size(kGroups); ++i) {
    SpawnConfig c;
    c.ID = Format("service:s%d", i);
    c.Kind = kKindService;
    c.Command = "/bin/sh";
    c.Args = {"-c", kGroups[i].script};
    c.Env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    Result<ProcessPtr> p = mgr->Spawn(Background(), c);
    if (!p.ok()) _exit(91);
    ids += Format("%d ", (*p)->PGID());
  }
  ids += "\n";
  if (write(report, ids.data(), ids.size()) != static_cast<ssize_t>(ids.size())) _exit(92);
  char b;
  (void)read(go, &b, 1);
  FatalExit("the end under test");
}

TEST(FatalEndTest, KillsEveryGroupTheManagerStarted) {
  int report[2], go[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  const pid_t daemon = fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) RunDaemon(report[1], go[0]);
  close(report[1]);
  close(go[0]);

  std::string line;
  char c;
  while (read(report[0], &c, 1) == 1 && c != '\n') line += c;
  close(report[0]);
  std::vector<int> pgids;
  std::istringstream in(line);
  for (int id; in >> id;) pgids.push_back(id);
  ASSERT_EQ(pgids.size(), std::size(kGroups)) << line;

  // Every member, once each group has settled (the shells have forked and
  // exec'd or exited), followed through a process handle of its own.
  std::vector<int> handles;
  for (size_t i = 0; i < pgids.size(); ++i) {
    std::vector<GroupMember> members;
    EXPECT_TRUE(Eventually(
        [&] {
          members = ListProcessGroupMembers(Context(), pgids[i]);
          size_t sleeping = 0;
          for (const GroupMember& m : members) sleeping += m.Comm == "sleep" ? 1 : 0;
          return sleeping == kGroups[i].members && members.size() == sleeping;
        },
        20s))
        << kGroups[i].script;
    for (const GroupMember& m : members) {
      const int fd = static_cast<int>(syscall(SYS_pidfd_open, m.PID, 0));
      if (fd >= 0) handles.push_back(fd);
    }
  }
  EXPECT_EQ(write(go[1], "x", 1), 1);
  close(go[1]);

  int status = 0;
  ASSERT_EQ(waitpid(daemon, &status, 0), daemon);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  // Each member ends; one that a fault left running is ended by the test.
  std::vector<pollfd> open;
  for (int fd : handles) open.push_back({fd, POLLIN, 0});
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!open.empty() && std::chrono::steady_clock::now() < deadline) {
    if (poll(open.data(), open.size(), 1000) < 0 && errno != EINTR) break;
    std::erase_if(open, [](const pollfd& p) { return p.revents != 0; });
  }
  EXPECT_TRUE(open.empty()) << open.size() << " member(s) still running";
  for (int pgid : pgids) {
    if (!open.empty()) ::kill(-pgid, SIGKILL);
  }
  for (int fd : handles) close(fd);
  // This test is PID 1 of its namespace: the members are its own to collect.
  while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
  for (int pgid : pgids) {
    EXPECT_NE(::kill(-pgid, 0), 0) << pgid;
  }
}

}  // namespace
}  // namespace hux::process
