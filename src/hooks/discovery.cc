#include "hooks/discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/format.h"
#include "base/paths.h"
#include "base/unique_fd.h"

namespace hux::hooks {

const std::vector<Stage>& AllStages() {
  static const std::vector<Stage> kStages = {Stage(kStagePreInitTests), Stage(kStagePreInit),
                                             Stage(kStageInit),         Stage(kStagePreExecTests),
                                             Stage(kStagePreExec),      Stage(kStageTests),
                                             Stage(kStageHealthcheck)};
  return kStages;
}

std::set<Stage> CIOnlyStages() {
  return {Stage(kStagePreInitTests), Stage(kStagePreExecTests), Stage(kStageTests)};
}

std::set<Stage> SetEnvDeniedStages() { return {Stage(kStageHealthcheck)}; }

const Error& ErrInvalidHookStage() {
  static const Error kErr = NewError("invalid hook stage");
  return kErr;
}
const Error& ErrHookPathOutsideRoot() {
  static const Error kErr = NewError("hook path outside configured root");
  return kErr;
}
const Error& ErrHookPathIsSymlink() {
  static const Error kErr = NewError("hook path is a symbolic link");
  return kErr;
}
const Error& ErrFailedToWalkHookDirectory() {
  static const Error kErr = NewError("failed to walk hook directory");
  return kErr;
}

std::string StageDir(std::string_view root, std::string_view stage) {
  std::string dir(stage);
  dir += ".d";
  return JoinPath(root, dir);
}

namespace internal {

bool IsValidStage(std::string_view stage) {
  for (const Stage& s : AllStages()) {
    if (s == stage) return true;
  }
  return false;
}

namespace {

// Splits a cleaned path into its elements; "/" and "." give none.
std::vector<std::string_view> Elements(std::string_view clean) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string_view::npos) j = clean.size();
    std::string_view e = clean.substr(i, j - i);
    if (!e.empty() && e != ".") out.push_back(e);
    i = j + 1;
  }
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> RelComponents(std::string_view base,
                                                      std::string_view target) {
  // An absolute path is never relative to a relative one, nor the other way.
  if (IsAbsPath(base) != IsAbsPath(target)) return std::nullopt;
  const std::string b = CleanPath(base);
  const std::string t = CleanPath(target);
  const std::vector<std::string_view> be = Elements(b);
  const std::vector<std::string_view> te = Elements(t);
  if (te.size() < be.size() || !std::equal(be.begin(), be.end(), te.begin())) {
    return std::nullopt;
  }
  // After cleaning, ".." elements only lead a relative path; one left over
  // below base climbs out of it ("." does not contain "../x").
  if (te.size() > be.size() && te[be.size()] == "..") return std::nullopt;
  std::vector<std::string> rest;
  rest.reserve(te.size() - be.size());
  for (size_t i = be.size(); i < te.size(); ++i) rest.emplace_back(te[i]);
  return rest;
}

namespace {

// One walk over a stage directory. Every directory is opened relative to its
// parent's descriptor with O_NOFOLLOW and every entry examined with
// AT_SYMLINK_NOFOLLOW, so no link is followed even if the tree changes while
// it is walked.
class HookWalker {
 public:
  HookWalker(const Context& ctx, const std::string& stage_dir) : ctx_(ctx), stage_dir_(stage_dir) {}

  Error Run() {
    // The stage directory itself, examined without following a link.
    if (Error err = CheckContext(stage_dir_)) return err;
    struct stat st;
    if (lstat(stage_dir_.c_str(), &st) != 0) {
      const int e = errno;
      if (e == ENOENT) return Error();  // no stage directory, no hooks
      return Errorf("walk path %s: %w", stage_dir_, SysError("lstat " + stage_dir_, e));
    }
    bool descend = false;
    if (Error err = Judge(stage_dir_, st, &descend)) return err;
    if (!descend) return Error();
    UniqueFd fd(open(stage_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) {
      const int e = errno;
      if (Error err = CheckContext(stage_dir_)) return err;
      if (e == ENOENT) return Error();  // removed since it was examined
      return Errorf("walk path %s: %w", stage_dir_, SysError("open " + stage_dir_, e));
    }
    return WalkDir(fd.Get(), stage_dir_);
  }

  std::vector<std::string> TakeFound() { return std::move(found_); }

 private:
  Error CheckContext(const std::string& path) const {
    if (Error err = ctx_.Err()) {
      return Errorf("check hook discovery context for %s: %w", path, err);
    }
    return Error();
  }

  // Steps 5 to 7 for an entry already examined: links fail the stage,
  // executable regular files are hooks, directories are entered.
  Error Judge(const std::string& path, const struct stat& st, bool* descend) {
    if (S_ISLNK(st.st_mode)) return Errorf("%w: %s", ErrHookPathIsSymlink(), path);
    if (S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) {
      found_.push_back(path);
    }
    *descend = S_ISDIR(st.st_mode);
    return Error();
  }

  // Visits the entries of the open directory dirfd (at path), in lexical order.
  Error WalkDir(int dirfd, const std::string& path) {
    std::vector<std::pair<std::string, unsigned char>> entries;
    if (Error err = ReadNames(dirfd, path, &entries)) {
      if (Error cerr = CheckContext(path)) return cerr;
      return err;
    }
    for (const auto& [name, dtype] : entries) {
      const std::string child = path + "/" + name;
      if (Error err = CheckContext(child)) return err;
      const bool dot = name[0] == '.';
      bool is_dir = dtype == DT_DIR;
      struct stat st;
      bool have_stat = false;
      if (!dot && dtype == DT_UNKNOWN) {
        // The file system does not report types in its directory entries.
        if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return Errorf("lstat hook path %s: %w", child, SysError("lstat " + child, errno));
        }
        have_stat = true;
        is_dir = S_ISDIR(st.st_mode);
      }
      if (dot) continue;  // hidden: a directory with all its contents
      if (is_dir && !name.ends_with(".d")) continue;
      if (!have_stat && fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Errorf("lstat hook path %s: %w", child, SysError("lstat " + child, errno));
      }
      // A directory whose type changed since it was listed is judged by its
      // current type; a directory that now lacks ".d" is still skipped.
      if (S_ISDIR(st.st_mode) && !name.ends_with(".d")) continue;
      bool descend = false;
      if (Error err = Judge(child, st, &descend)) return err;
      if (!descend) continue;
      UniqueFd sub(openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.Valid()) {
        const int e = errno;
        if (Error err = CheckContext(child)) return err;
        return Errorf("walk path %s: %w", child, SysError("open " + child, e));
      }
      if (Error err = WalkDir(sub.Get(), child)) return err;
    }
    return Error();
  }

  // The names in dirfd without "." and "..", sorted (byte order), with the
  // type each entry reports.
  static Error ReadNames(int dirfd, const std::string& path,
                         std::vector<std::pair<std::string, unsigned char>>* out) {
    // fdopendir takes the descriptor it is given; hand it a duplicate so that
    // dirfd stays open for the entries' examination.
    int dup = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return Errorf("walk path %s: %w", path, SysError("open " + path, errno));
    DIR* dir = fdopendir(dup);
    if (dir == nullptr) {
      const int e = errno;
      close(dup);
      return Errorf("walk path %s: %w", path, SysError("open " + path, e));
    }
    for (;;) {
      errno = 0;
      struct dirent* d = readdir(dir);
      if (d == nullptr) {
        const int e = errno;
        closedir(dir);
        if (e != 0) return Errorf("walk path %s: %w", path, SysError("readdirent " + path, e));
        break;
      }
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      out->emplace_back(std::string(name), d->d_type);
    }
    std::sort(out->begin(), out->end());
    return Error();
  }

  const Context& ctx_;
  const std::string& stage_dir_;
  std::vector<std::string> found_;
};

}  // namespace

Result<std::vector<std::string>> FindExecutableFiles(const Context& ctx,
                                                     const std::string& stage_dir) {
  HookWalker walker(ctx, stage_dir);
  if (Error err = walker.Run()) {
    return Errorf("%w: %s: %w", ErrFailedToWalkHookDirectory(), stage_dir, err);
  }
  std::vector<std::string> hooks = walker.TakeFound();
  // Run order is by base name wherever a hook lies in the tree; hooks of the
  // same base name keep the order of the walk.
  std::stable_sort(hooks.begin(), hooks.end(), [](const std::string& a, const std::string& b) {
    return BasePath(a) < BasePath(b);
  });
  return hooks;
}

}  // namespace internal

Result<std::vector<std::string>> DiscoverHooksContext(const Context& ctx,
                                                      std::string_view config_dir,
                                                      std::string_view stage) {
  if (!internal::IsValidStage(stage)) return Errorf("%w: %q", ErrInvalidHookStage(), stage);
  Result<std::string> root = AbsPath(config_dir);
  if (!root.ok()) return Errorf("resolve hook root %s: %w", config_dir, root.error());
  const std::string stage_dir = StageDir(*root, stage);
  if (!internal::IsContainedPath(*root, stage_dir)) {
    return Errorf("%w: %s", ErrHookPathOutsideRoot(), stage_dir);
  }
  return internal::FindExecutableFiles(ctx, stage_dir);
}

}  // namespace hux::hooks
