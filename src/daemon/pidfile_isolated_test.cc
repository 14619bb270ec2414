// The pid file of a daemon that is PID 1 (of a PID namespace of its own).
#include <gtest/gtest.h>
#include <unistd.h>

#include "daemon/pidfile.h"
#include "quillet/logger.h"
#include "quillet/writer.h"
#include "support/files.h"

namespace hux::daemon {
namespace {

TEST(PIDFileAsInit, WritesOneAndRecoversItsOwnLeftover) {
  ASSERT_EQ(getpid(), 1);
  char tmpl[] = "/tmp/pidfile-init-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl, path = dir + "/huxd.pid";
  auto w = std::make_shared<quillet::StringWriter>();
  Context ctx = quillet::ContextWithOutput(Background(), w);
  LogPIDStatus(ctx);
  EXPECT_NE(w->Text().find("Running as PID 1 (init process)"), std::string::npos);

  Result<std::unique_ptr<PIDFile>> file = CreatePIDFile(ctx, dir);
  ASSERT_TRUE(file.ok());
  auto read = [&] { return hux::testing::ReadFile(path); };
  EXPECT_EQ(read(), "1\n");
  // A crash leaves the file behind; the restarted container is PID 1 again.
  file->reset();
  Result<std::unique_ptr<PIDFile>> again = CreatePIDFile(ctx, dir);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(read(), "1\n");
  EXPECT_FALSE((*again)->Remove());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace hux::daemon
