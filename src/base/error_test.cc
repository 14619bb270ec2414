/*
 * Checks error trees from the outside: they are built with Errorf, SysError and the marker
 * helpers, then searched with Is, IsErrno, the marker tests and As. Sentinels are held in
 * variables because a second error of the same text is a different error. The last test covers
 * Result with a value and with an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/format.h"

namespace hux {
namespace {

TEST(Error, AbsentPrintsNil) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "<nil>");
  EXPECT_EQ(Format("err=%v", none), "err=<nil>");
}

TEST(Error, WrappingKeepsEveryCauseRecognisable) {
  static const Error kSpawnFailed = NewError("process: spawn failed");
  static const Error kReserve = NewError("pid reserved");
  // The tree is outer over both, and both over kSpawnFailed and inner, with kReserve below inner.
  // Finding kReserve from outer therefore takes three steps down.
  Error inner = Errorf("reserve process ID: %w", kReserve);
  Error both = Errorf("%w: %w", kSpawnFailed, inner);
  Error outer = Errorf("start service %q: %w", "web", both);
  EXPECT_EQ(outer.Text(),
            "start service \"web\": process: spawn failed: reserve process ID: pid reserved");
  EXPECT_TRUE(Is(outer, kSpawnFailed));
  EXPECT_TRUE(Is(outer, kReserve));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(outer, NewError("process: spawn failed")));  // identity, not text
  // %v and %s print the text but do not wrap.
  EXPECT_FALSE(Is(Errorf("x: %v", kReserve), kReserve));
}

TEST(Error, ErrnoAndMarkers) {
  Error e = Errorf("signal group: %w", SysError("kill", ESRCH));
  EXPECT_EQ(e.Text(), "signal group: kill: no such process");
  EXPECT_TRUE(IsErrno(e, ESRCH));
  EXPECT_FALSE(IsErrno(e, EPERM));
  // This error has no errno, stored as 0, and that must not count as a match for 0.
  EXPECT_FALSE(IsErrno(NewError("x"), 0));
  EXPECT_EQ(SysError("open /x", ENOENT).Text(), "open /x: no such file or directory");

  Error nf = MarkedError("service not found: web", kMarkerNotFound);
  Error wrapped = Errorf("api: %w", nf);
  EXPECT_TRUE(IsNotFound(wrapped));
  EXPECT_FALSE(IsBlocked(wrapped));
  // The marker goes on a new node with the same text, and is found again below one more wrapping.
  Error blocked = WithMarker(NewError("conditions not met"), kMarkerBlocked);
  EXPECT_EQ(blocked.Text(), "conditions not met");
  EXPECT_TRUE(IsBlocked(Errorf("%w", blocked)));
}

TEST(Error, JoinedErrorsKeepBothParts) {
  static const Error kClose = NewError("close failed");
  static const Error kRemove = NewError("remove failed");
  Error both = JoinedErrors(kClose, kRemove);
  EXPECT_EQ(both.Text(), "close failed\nremove failed");
  EXPECT_TRUE(Is(both, kClose));
  EXPECT_TRUE(Is(both, kRemove));
  // Compares nodes, not texts: with one side absent the other comes back itself, without a new
  // node around it.
  EXPECT_EQ(JoinedErrors(kClose, Error()), kClose);
  EXPECT_EQ(JoinedErrors(Error(), kRemove), kRemove);
  EXPECT_FALSE(JoinedErrors(Error(), Error()));
}

TEST(Error, TypedDetailFoundThroughWrapping) {
  struct ExitInfo {
    int code;
  };
  Error e = Error::Make("exit status 3", {}, 0, 0, ExitInfo{3});
  const ExitInfo* info = As<ExitInfo>(Errorf("hook failed: %w", e));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->code, 3);
  // The lookup goes by exact type, so the int inside ExitInfo is not found as an int.
  EXPECT_EQ(As<int>(e), nullptr);
}

TEST(Result, ValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  // Converts from Error, not from int, so the Result holds the error and no value.
  Result<int> bad = NewError("nope");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "nope");
}

}  // namespace
}  // namespace hux
