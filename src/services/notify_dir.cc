#include "services/notify_dir.h"

namespace hux::services {

namespace {

constexpr mode_t kDirMode = 0755;

}  // namespace

const Error& ErrUnsafeNotifyDirectory() {
  static const Error e = NewError("unsafe notify directory");
  return e;
}

Result<HeldDir> PrepareNotifyDirectory(std::string_view run_dir) {
  Result<HeldDir> run = HeldDir::Open(run_dir, /*make=*/true, kDirMode, ErrUnsafeNotifyDirectory());
  if (!run.ok()) return run.error();
  Result<HeldDir> hux = run->OpenOwn("hux", /*make=*/true, kDirMode, ErrUnsafeNotifyDirectory());
  if (!hux.ok()) return hux.error();
  return hux->OpenOwn("notify", /*make=*/true, kDirMode, ErrUnsafeNotifyDirectory());
}

void RemoveNotifyDirectory(std::string_view run_dir) {
  Result<HeldDir> run = HeldDir::Open(run_dir, /*make=*/false, kDirMode);
  if (!run.ok()) return;
  // Through our own directory only: one swapped for a link since would
  // lead into another user's.
  Result<HeldDir> hux = run->OpenOwn("hux", /*make=*/false, kDirMode);
  if (!hux.ok()) return;
  // rmdir removes no directory that still holds anything.
  (void)hux->RemoveDir("notify");
  (void)run->RemoveDir("hux");
}

}  // namespace hux::services
